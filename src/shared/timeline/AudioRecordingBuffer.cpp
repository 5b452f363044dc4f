/*
 * Collects 16-bit samples in one heap block: write() asks growLocked() for room, then shifts out
 * the oldest samples if there is still too little. growLocked() lets go of the lock while it asks
 * the quota manager, so both methods test the state again afterwards. The sampling rate has to be
 * set before the first write() or fixSize(), because a rate of 0 yields no memory. finalize() ends
 * writing, and unload() trades the samples for their count and returns the quota.
 */
#include "AudioRecordingBuffer.h"

#include <algorithm>
#include <cstring>

#include "IQuotaManager.h"
#include "Log.h"

namespace
{
    constexpr const char* TAG = "AudioRecordingBuffer";
    constexpr size_t GROWTH_SECONDS = 5;
}

AudioRecordingBuffer::~AudioRecordingBuffer()
{
    // A hold still set would make unload() return early and leak both the samples and their quota.
    _deferUnload = false;
    unload();
}

double AudioRecordingBuffer::getMs() const
{
    size_t count = getCount();
    // 96000 samples at 48000 Hz in 2 channels give 96000 / 48000 / 2 * 1000 = 1000 ms.
    return static_cast<double>(count) / _samplingRate / _channels * 1000.0;
}

// The guard must hold _lock on entry and holds it again on return. A refusal is not reported:
// write() measures the room afresh. One call adds at most one step, even when count needs more.
void AudioRecordingBuffer::growLocked(size_t count, std::unique_lock<std::recursive_mutex>& guard)
{
    size_t room = _allocatedCount - _usedCount;
    if (_fixedSize || room >= count)
    {
        return;
    }

    // At 16000 Hz a step is 80000 samples, which asks the quota for 160000 bytes.
    size_t toGrow = GROWTH_SECONDS * static_cast<size_t>(std::max(_samplingRate, 0));
    if (_maxMemBytes != 0)
    {
        // The limit is in bytes, the counts in samples. With 200000 bytes the limit is 100000
        // samples, so at 80000 allocated a step of 80000 is cut to 20000.
        size_t limit = _maxMemBytes / 2;
        if (_allocatedCount + toGrow > limit)
        {
            if (_allocatedCount >= limit)
            {
                LOG_W(TAG, "{%p} %s/%d alloc=%zu - cannot grow because of event-level limit", static_cast<void*>(this),
                      __func__, __LINE__, _allocatedCount);
                return;
            }
            LOG_W(TAG, "{%p} %s/%d alloc=%zu - toGrow resized", static_cast<void*>(this), __func__, __LINE__,
                  _allocatedCount);
            toGrow = limit - _allocatedCount;
        }
    }
    if (toGrow == 0)
    {
        return;
    }

    if (_quotaManager != nullptr)
    {
        // The quota manager's lock is never taken while this buffer's lock is held.
        IQuotaManager* qm = _quotaManager;
        guard.unlock();
        size_t granted = qm->allocateQuotaBytes(toGrow * 2);
        // Another thread may have written, finalized or unloaded in the gap, so nothing read
        // before it can be relied on.
        guard.lock();
        if (granted == 0)
        {
            LOG_W(TAG, "{%p} %s/%d alloc=%zu - cannot grow because quota manager disallowed it",
                  static_cast<void*>(this), __func__, __LINE__, _allocatedCount);
            return;
        }
        if (!_inMemory)
        {
            // Unloaded while the lock was released: nothing will hold these bytes.
            guard.unlock();
            qm->releaseQuotaBytes(granted);
            guard.lock();
            return;
        }
        // The whole grant is recorded before any further return, so unload() gives it all back
        // even if the buffer does not grow. A grant of 7 bytes adds 3 samples but is held as 7.
        _quotaBytesHeld += granted;
        toGrow = granted / 2;
        if (_finalized)
        {
            return;
        }
    }
    if (toGrow == 0)
    {
        return;
    }

    size_t newCount = _allocatedCount + toGrow;
    int16_t* grown = new int16_t[newCount];
    if (_usedCount > 0)
    {
        std::memcpy(grown, _buffer, _usedCount * sizeof(int16_t));
    }
    delete[] _buffer;
    _buffer = grown;
    _allocatedCount = newCount;
}

void AudioRecordingBuffer::write(const int16_t* samples, size_t count)
{
    std::unique_lock<std::recursive_mutex> guard(_lock);

    if (!_inMemory)
    {
        return;
    }
    if (_finalized)
    {
        LOG_W(TAG, "attempt to write to an already-finalized audio recording");
        return;
    }
    if (_fixedSize && _allocatedCount == 0)
    {
        if (!_warningAboutFixedSizeAlreadyShown)
        {
            LOG_W(TAG, "fixed-size buffer has no size - not saving recording");
            _warningAboutFixedSizeAlreadyShown = true;
        }
        return;
    }
    if (samples == nullptr || count == 0)
    {
        return;
    }

    growLocked(count, guard);
    // growLocked() may have released the lock, so the tests made above no longer prove anything.
    if (!_inMemory || _finalized)
    {
        return;
    }

    size_t room = _allocatedCount - _usedCount;
    if (room < count)
    {
        size_t toThrowAway = count - room;
        // With 100 allocated and 90 used, a write of 150 lacks 140, more than the whole buffer: it
        // is dropped and the old samples stay.
        if (toThrowAway > _allocatedCount)
        {
            LOG_W(TAG,
                  "buffer too small for write - abandoning, _allocatedCount=%zu, _usedCount=%zu, samplesToThrowAway=%zu",
                  _allocatedCount, _usedCount, toThrowAway);
            return;
        }

        _overflowed = true;
        // With 100 allocated and 90 used, a write of 30 lacks 20: the oldest 20 go, 70 remain and
        // the new 30 fit exactly.
        size_t discard = std::min(toThrowAway, _usedCount);
        if (discard > 0)
        {
            std::memmove(_buffer, _buffer + discard, (_usedCount - discard) * sizeof(int16_t));
            _usedCount -= discard;
        }
        room = _allocatedCount - _usedCount;
        // Reached when emptying the buffer was not enough. With 100 allocated and 50 used, a write
        // of 120 discards all 50, then skips its own first 20 samples to keep the newest 100.
        if (count > room)
        {
            samples += count - room;
            count = room;
        }
    }

    if (count > 0)
    {
        std::memcpy(_buffer + _usedCount, samples, count * sizeof(int16_t));
        _usedCount += count;
    }
}

void AudioRecordingBuffer::fixSize(size_t ms)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_inMemory)
    {
        return;
    }

    // From here on growLocked() returns at once, so the size set below is final and earlier
    // samples are gone.
    _fixedSize = true;
    delete[] _buffer;
    _buffer = nullptr;

    // 500 ms at 16000 Hz in 2 channels is 500 * 16 * 2 = 16000 samples. A result of 0 makes
    // write() warn once and save nothing.
    size_t count = ms * static_cast<size_t>(std::max(_samplingRate, 0) / 1000) * static_cast<size_t>(std::max(_channels, 0));
    if (_quotaManager != nullptr && count > 0)
    {
        // Called on a new buffer that no other thread sees yet, so the lock may stay held.
        size_t granted = _quotaManager->allocateQuotaBytes(count * 2);
        _quotaBytesHeld += granted;
        count = granted / 2;
    }

    _allocatedCount = count;
    _usedCount = 0;
    _overflowed = false;
    if (count > 0)
    {
        _buffer = new int16_t[count];
    }
}

void AudioRecordingBuffer::finalize()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (_inMemory && !_finalized)
    {
        _finalized = true;
    }
}

void AudioRecordingBuffer::unload()
{
    std::unique_lock<std::recursive_mutex> guard(_lock);
    // Clearing the hold does not unload by itself; unload() has to be called again afterwards.
    if (_deferUnload || !_inMemory)
    {
        return;
    }

    _inMemory = false;
    delete[] _buffer;
    _buffer = nullptr;
    // Must be saved before _usedCount is cleared: getCount() answers from it now that _inMemory is
    // false.
    _offlineSampleCount = _usedCount;
    _allocatedCount = 0;
    _usedCount = 0;
    _overflowed = false;

    // Taken and zeroed under the lock, then released outside it, so the same bytes are not given
    // back twice.
    size_t held = _quotaBytesHeld;
    _quotaBytesHeld = 0;
    if (held > 0 && _quotaManager != nullptr)
    {
        IQuotaManager* qm = _quotaManager;
        guard.unlock();
        qm->releaseQuotaBytes(held);
        guard.lock();
    }
}
