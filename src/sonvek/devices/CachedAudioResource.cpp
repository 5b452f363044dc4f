/*
 * Reads a 16-bit audio file whole into one sample buffer and can then rewrite that buffer in
 * another rate and channel count. A caller loads first, with load() for a WAVE file or loadRaw()
 * for headerless data, and calls ensureFormatMatches() afterwards, because the conversion works
 * from the rate, channels and count that loading stored. Those three fields describe the buffer's
 * contents, so a successful load or conversion replaces them along with it.
 */
#include "CachedAudioResource.h"

#include "AudioUtils.h"
#include "Log.h"
#include "Resampler.h"
#include "RiffUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
    const char* const TAG = "CachedAudioResource";

    // The converter takes one or two channels, and a rate below this is no audio format.
    bool isConvertibleFormat(int sampleRate, int channels)
    {
        return sampleRate >= 1000 && (channels == 1 || channels == 2);
    }

    // Lets a unique_ptr close the file on whichever path leaves the function, so the early failure
    // returns in loadRaw() need no fclose() of their own.
    struct FileCloser
    {
        void operator()(FILE* fp) const
        {
            if (fp != nullptr)
            {
                fclose(fp);
            }
        }
    };
}

bool CachedAudioResource::load(const char* fn)
{
    int channels = 0;
    int sampleRate = 0;
    int16_t* samples = nullptr;
    size_t count = 0;
    if (!RiffUtils::readPcm16BitWaveFile(fn, &channels, &sampleRate, &samples, &count, nullptr, nullptr, false,
                                         nullptr, nullptr))
    {
        // The pointer starts as null, so this is harmless when the read failed before allocating.
        // The fields have not been touched yet, and a failed load keeps what was held before.
        delete[] samples;
        return false;
    }
    _channels = channels;
    _sampleRate = sampleRate;
    _sampleCount = count;
    if (samples != nullptr)
    {
        _sampleBuffer.lockTo(samples, count);
    }
    else
    {
        _sampleBuffer.clear();
    }
    return true;
}

bool CachedAudioResource::isWaveContainer(const char* fn)
{
    std::unique_ptr<FILE, FileCloser> fp(fopen(fn, "rb"));
    unsigned char head[12] = {};
    // The open is tested first, so fread() never gets a null file. A file shorter than 12 bytes is
    // no container, and bytes 4 to 7, the size field, are not compared.
    return fp && fread(head, 1, sizeof(head), fp.get()) == sizeof(head) && std::memcmp(head, "RIFF", 4) == 0 &&
           std::memcmp(head + 8, "WAVE", 4) == 0;
}

bool CachedAudioResource::loadRaw(const char* fn, int sampleRate, int channels)
{
    _sampleRate = sampleRate;
    _channels = channels;

    std::unique_ptr<FILE, FileCloser> fp(fopen(fn, "rb"));
    if (!fp)
    {
        LOG_E(TAG, "cannot open file '%s'", fn);
        return false;
    }
    if (fseek(fp.get(), 0, SEEK_END) != 0)
    {
        LOG_E(TAG, "fseek(SEEK_END) failed for file '%s'", fn);
        return false;
    }
    long size = ftell(fp.get());
    if (size <= 0)
    {
        LOG_E(TAG, "ftell() failed or returned 0 for file '%s'", fn);
        return false;
    }
    // Two bytes make one sample and an odd last byte is dropped: 5 bytes give 2 samples, while a
    // 1-byte file gives 0 and is refused below.
    _sampleCount = static_cast<size_t>(size) / 2;
    if (fseek(fp.get(), 0, SEEK_SET) != 0)
    {
        LOG_E(TAG, "fseek(SEEK_SET) failed for file '%s'", fn);
        return false;
    }
    if (_sampleCount == 0)
    {
        LOG_E(TAG, "no samples in file '%s'", fn);
        return false;
    }

    _sampleBuffer.clear();
    _sampleBuffer.reserveSize(_sampleCount);
    std::memset(_sampleBuffer.getBuffer(), 0, _sampleCount * sizeof(int16_t));
    if (fread(_sampleBuffer.getBuffer(), sizeof(int16_t), _sampleCount, fp.get()) != _sampleCount)
    {
        LOG_E(TAG, "cannot read from file '%s'", fn);
        _sampleBuffer.clear();
        _sampleCount = 0;
        return false;
    }
    _sampleBuffer.setUsed(_sampleCount);
    return true;
}

bool CachedAudioResource::ensureFormatMatches(int sampleRate, int channels)
{
    if (sampleRate == _sampleRate && channels == _channels)
    {
        return true;
    }
    LOG_W(TAG, "CachedAudioResource has incurred a performance hit by resampling source audio file");

    // The file's own format is outside input: refuse what the converter cannot take rather than
    // divide by it.
    if (!isConvertibleFormat(_sampleRate, _channels) || !isConvertibleFormat(sampleRate, channels) ||
        _sampleBuffer.getBuffer() == nullptr)
    {
        LOG_E(TAG, "cannot convert %d Hz / %d channels to %d Hz / %d channels", _sampleRate, _channels,
              sampleRate, channels);
        return false;
    }

    // The count covers all channels, hence the division by both rate and channels, and the
    // fraction of a millisecond is cut off. At 8000 Hz mono, 12345 samples last 1543.125 ms, so ms
    // is 1543 and samplesToUse becomes 12344; the last sample is left out.
    size_t ms = static_cast<size_t>(static_cast<float>(_sampleCount) / static_cast<float>(_sampleRate) /
                                    static_cast<float>(_channels) * 1000.0f);
    size_t samplesToUse = static_cast<size_t>(_sampleRate) * ms * static_cast<size_t>(_channels) / 1000;
    // Single-precision arithmetic can round the duration up, so the result is capped at the
    // samples really held.
    samplesToUse = std::min(samplesToUse, _sampleCount);
    size_t expected = AudioUtils::getBufferSamplesCountFor(sampleRate, channels, ms);
    if (expected == 0)
    {
        return false;
    }

    // Owned here until release() below, so the return for an empty result frees it and leaves the
    // held samples as they were.
    std::unique_ptr<int16_t[]> converted(new int16_t[expected + 1]);
    size_t produced = 0;
    {
        AudioUtils::Resampler resampler(_sampleRate, _channels, sampleRate, channels);
        produced = resampler.process(_sampleBuffer.getBuffer(), samplesToUse, converted.get(), expected);
    }
    if (produced == 0)
    {
        return false;
    }
    _sampleBuffer.lockTo(converted.release(), produced);
    _sampleCount = produced;
    _sampleRate = sampleRate;
    _channels = channels;
    return true;
}
