#pragma once

#include "SmartBuffer.h"

#include <cstddef>
#include <cstdint>

namespace AudioUtils
{
    // Automatic gain control over 16-bit PCM, mono or interleaved stereo, one library instance per
    // channel. Audio is processed in whole frames of 10 ms (80 samples per channel at 8000 Hz, 160 at
    // any other rate), so output lags input by up to one frame. No lock: its owner calls it from one
    // queue.
    class Agc
    {
    public:
        typedef enum
        {
            unchanged = 0,
            adaptiveAnalog = 1,
            adaptiveDigital = 2,
            fixedGain = 3
        } AgcMode_t;

        Agc() = default;
        virtual ~Agc();

        Agc(const Agc&) = delete;
        Agc& operator=(const Agc&) = delete;

        // May be called again to start over with other settings.
        bool initialize(int samplingRate, int channels, AgcMode_t mode, int minLevel, int maxLevel,
                        int compressionGainDb, bool limiterEnable, int targetLevelDbfs);

        // count samples, interleaved when stereo (then even).
        void feed(const int16_t* samples, size_t count);

        // Processed samples copied to dst, at most sampleCount.
        size_t extract(int16_t* dst, size_t sampleCount);

    private:
        void freeInstances();

        void* _underlyingInstanceFirst = nullptr;       // owned
        void* _underlyingInstanceSecond = nullptr;      // owned; stereo only
        SmartBuffer<int16_t> _inputBufferFirst;
        SmartBuffer<int16_t> _inputBufferSecond;
        int32_t _channels = 0;
        uint32_t _samplesPerFrame = 0;
        SmartBuffer<int16_t> _outputBuffer;
        SmartBuffer<int16_t> _stereoConversionWorkArea;
    };
}
