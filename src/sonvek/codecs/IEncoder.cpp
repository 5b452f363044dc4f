#include "IEncoder.h"

IEncoder::IEncoder()
{
    _inputWorkArea.reserveSize(INITIAL_CACHE_SAMPLES - 1);
}

IEncoder::~IEncoder() = default;

bool IEncoder::start()
{
    prepareConverter(getImplementationSamplingRate(), getImplementationChannels());
    return true;
}

void IEncoder::prepareConverter(int codecRate, int codecChannels)
{
    if (_resampler != nullptr)
    {
        return;
    }
    if (codecRate == static_cast<int>(_engineSamplingRate) && codecChannels == static_cast<int>(_engineChannels))
    {
        return;
    }
    createResampler(static_cast<int>(_engineSamplingRate), static_cast<int>(_engineChannels), codecRate, codecChannels);
}

void IEncoder::reset()
{
    if (_inputWorkArea.isLocked())
    {
        return;
    }
    _inputWorkArea.rewind();
    _codecQueue.rewind();
}

void IEncoder::feed(const int16_t* pInput, size_t inputSize, AudioUtils::Vad::VadResult_t)
{
    if (pInput != nullptr && inputSize > 0)
    {
        _inputWorkArea.append(pInput, inputSize);
    }
}

void IEncoder::setFramingMs(uint16_t ms)
{
    _framingMs = ms;
    setMsPerBuffer(ms);
}

uint16_t IEncoder::getFramingMs()
{
    return _framingMs;
}

void IEncoder::setBlockCount(uint16_t count)
{
    _blockCount = count;
}

uint16_t IEncoder::getBlockCount()
{
    return _blockCount;
}

void IEncoder::setRtpTsMultiplier(uint16_t multiplier)
{
    _rtpTsMultiplier = multiplier;
}

uint16_t IEncoder::getRtpTsMultiplier()
{
    return _rtpTsMultiplier;
}

void IEncoder::shiftCache(size_t usedSamples)
{
    _inputWorkArea.shift(usedSamples);
}

size_t IEncoder::inputSamplesPerPacket(int engineRate, int engineChannels, unsigned framingMs)
{
    if (engineRate <= 0 || engineChannels <= 0)
    {
        return 0;
    }
    return static_cast<size_t>(engineRate / 100) * static_cast<size_t>(engineChannels) * (framingMs / 10);
}

size_t IEncoder::codecSamplesPerPacket(unsigned framingMs, int codecChannels, int codecRate)
{
    if (codecRate <= 0 || codecChannels <= 0)
    {
        return 0;
    }
    return (framingMs / 10) * static_cast<size_t>(codecChannels) * static_cast<size_t>(codecRate / 100);
}

size_t IEncoder::inputSamplesPerPacket()
{
    return inputSamplesPerPacket(static_cast<int>(_engineSamplingRate), static_cast<int>(_engineChannels), _framingMs);
}

size_t IEncoder::codecSamplesPerPacket()
{
    return codecSamplesPerPacket(_framingMs, getImplementationChannels(), getImplementationSamplingRate());
}

const int16_t* IEncoder::nextPacketSamples(size_t inputSamples, size_t codecSamples)
{
    if (inputSamples == 0 || codecSamples == 0)
    {
        return nullptr;
    }
    if (_resampler == nullptr)
    {
        return _inputWorkArea.getUsed() >= inputSamples ? _inputWorkArea.getBuffer() : nullptr;
    }

    // A packet's worth of input at a time, each sample once; the converter's filter delay and the
    // rounding of its ratio only change how full the queue is. Bounded by what is cached, so a
    // locked cache (which shifting leaves alone) cannot be converted twice.
    size_t pieces = _inputWorkArea.isLocked() ? 0 : _inputWorkArea.getUsed() / inputSamples;
    while (_codecQueue.getUsed() < codecSamples && pieces-- > 0)
    {
        // Generous room: a converter that is owed output from earlier pieces may return more than
        // one packet's worth, and what does not fit would be lost.
        size_t room = 2 * codecSamples + 64;
        _codecQueue.reserveSize(_codecQueue.getUsed() + room);
        size_t n = _resampler->process(_inputWorkArea.getBuffer(), inputSamples,
                                       _codecQueue.getBuffer() + _codecQueue.getUsed(), room);
        _codecQueue.notifyWritten(n);
        shiftCache(inputSamples);
    }
    return _codecQueue.getUsed() >= codecSamples ? _codecQueue.getBuffer() : nullptr;
}

void IEncoder::consumePacketSamples(size_t inputSamples, size_t codecSamples)
{
    if (_resampler == nullptr)
    {
        shiftCache(inputSamples);
    }
    else
    {
        _codecQueue.shift(codecSamples);
    }
}
