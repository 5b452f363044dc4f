#pragma once

#include "SmartBuffer.h"

#include <samplerate.h>

#include <cstddef>
#include <cstdint>

namespace AudioUtils
{
    // Converts 16-bit PCM between two (rate, channels) formats of 1 or 2 channels. The converter runs
    // on one channel: stereo input is mixed down first and stereo output is the mono result doubled.
    // Its filter state carries over between blocks of one stream; input it does not consume is
    // dropped. Only a change of rate needs the library's converter, so none is built without one.
    class Resampler
    {
    public:
        // converterType: a libsamplerate converter type; a cheaper one keeps a smaller state.
        Resampler(int inputRate, int inputChannels, int outputRate, int outputChannels,
                  int converterType = SRC_SINC_BEST_QUALITY);
        virtual ~Resampler();

        Resampler(const Resampler&) = delete;
        Resampler& operator=(const Resampler&) = delete;

        // Samples written to output, never more than maxOutputSampleCount; 0 when nothing came out
        // or the converter failed.
        size_t process(const int16_t* input, size_t inputSampleCount, int16_t* output, size_t maxOutputSampleCount);

        int getInputRate() const { return _inputRate; }
        int getInputChannels() const { return _inputChannels; }
        int getOutputRate() const { return _outputRate; }
        int getOutputChannels() const { return _outputChannels; }

    private:
        size_t processSameRate(const int16_t* input, size_t inputSampleCount, int16_t* output,
                               size_t maxOutputSampleCount);

        float _ratio = 0.0f;
        SRC_STATE* _state = nullptr;            // owned
        SRC_DATA _data{};
        int32_t _inputRate = 0;
        int32_t _inputChannels = 0;
        int32_t _outputChannels = 0;
        int32_t _outputRate = 0;
        SmartBuffer<float> _inputFloats;
        SmartBuffer<float> _outputFloats;
    };
}
