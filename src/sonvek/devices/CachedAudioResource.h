#pragma once

#include "ReferenceCountedObject.h"
#include "SmartBuffer.h"

#include <cstddef>
#include <cstdint>

// The samples of an audio file in memory with their rate and channel count, converted at most once
// to the format its user needs. Loaded and converted by one thread before others read it; no lock.
class CachedAudioResource : public ReferenceCountedObject
{
public:
    CachedAudioResource() = default;
    ~CachedAudioResource() override = default;

    // A 16-bit PCM WAVE file.
    bool load(const char* fn);
    // A headerless file of 16-bit samples in the machine's byte order.
    bool loadRaw(const char* fn, int sampleRate, int channels);
    // True when the file opens with a RIFF/WAVE header, whatever its sample format.
    static bool isWaveContainer(const char* fn);
    // Converts whole milliseconds of the held samples; false (nothing changed) when it cannot.
    bool ensureFormatMatches(int sampleRate, int channels);

    int getChannels() const { return _channels; }
    int getSampleRate() const { return _sampleRate; }
    size_t getSampleCount() const { return _sampleCount; }
    const int16_t* getSamples() const { return _sampleBuffer.getBuffer(); }

private:
    int32_t _channels = 0;
    int32_t _sampleRate = 0;
    SmartBuffer<int16_t> _sampleBuffer;
    size_t _sampleCount = 0;
};
