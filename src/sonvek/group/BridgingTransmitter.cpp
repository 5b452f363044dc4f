/*
 * Evens out one bridged talker's audio between irregular writes and fixed-size reads, and ends its
 * encoder. The ring keeps a read position and a fill count and derives the write position from
 * them, so full and empty cannot be confused.
 */
#include "BridgingTransmitter.h"

#include "IEncoder.h"
#include "Log.h"

#include <algorithm>
#include <cstring>

namespace
{
    const char* TAG = "Group";
}

_BridgingTransmitter_t::_BridgingTransmitter_t() = default;

_BridgingTransmitter_t::~_BridgingTransmitter_t()
{
    stopEncoder();
}

void _BridgingTransmitter_t::stopEncoder()
{
    if (_encoder != nullptr)
    {
        _encoder->stop();
        _encoder.reset();
    }
}

void _BridgingTransmitter_t::writeSamples(const int16_t* samples, size_t count)
{
    std::lock_guard<std::mutex> g(_pcmBufferLock);
    const size_t cap = _pcmBuffer.size();
    // Nothing here sizes the ring; until it has a size, samples are dropped, and the modulo below
    // never divides by 0.
    if (cap == 0 || samples == nullptr || count == 0)
    {
        return;
    }
    if (count > cap)
    {
        samples += count - cap;
        count = cap;
    }
    // With room for 8000, 7900 held and 320 coming, the oldest 220 go and the ring ends exactly
    // full.
    if (count > cap - _pcmReadable)
    {
        const size_t drop = count - (cap - _pcmReadable);
        _pcmReadIdx = (_pcmReadIdx + drop) % cap;
        _pcmReadable -= drop;
    }
    size_t writeIdx = (_pcmReadIdx + _pcmReadable) % cap;
    const size_t first = std::min(count, cap - writeIdx);
    std::memcpy(_pcmBuffer.data() + writeIdx, samples, first * sizeof(int16_t));
    std::memcpy(_pcmBuffer.data(), samples + first, (count - first) * sizeof(int16_t));
    _pcmReadable += count;
}

bool _BridgingTransmitter_t::readSamplesNoLock(int16_t* dst, size_t count)
{
    const size_t cap = _pcmBuffer.size();
    if (cap == 0 || count == 0 || _pcmReadable < count)
    {
        return false;
    }
    const size_t first = std::min(count, cap - _pcmReadIdx);
    std::memcpy(dst, _pcmBuffer.data() + _pcmReadIdx, first * sizeof(int16_t));
    std::memcpy(dst + first, _pcmBuffer.data(), (count - first) * sizeof(int16_t));
    _pcmReadIdx = (_pcmReadIdx + count) % cap;
    _pcmReadable -= count;
    return true;
}

bool _BridgingTransmitter_t::takeBlock(int16_t* dst, size_t n, bool withLogs)
{
    std::lock_guard<std::mutex> g(_pcmBufferLock);
    // With n at 160, blocks start at 480 samples and go on until fewer than 160 remain. That rest
    // is kept, and reading waits for 480 again.
    if (!_bufferIsReleased && _pcmReadable >= 3 * n)
    {
        _bufferIsReleased = true;
        if (withLogs)
        {
            LOG_D(TAG, "releasing buffer %p", static_cast<void*>(this));
        }
    }
    else if (_bufferIsReleased && _pcmReadable < n)
    {
        _bufferIsReleased = false;
        if (withLogs)
        {
            LOG_D(TAG, "holding buffer %p", static_cast<void*>(this));
        }
    }
    return _bufferIsReleased && readSamplesNoLock(dst, n);
}
