#pragma once

#include "IAcousticEchoCanceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

namespace AudioUtils
{
    // Echo cancelling with the SpeexDSP canceller (frames of 160 samples, a filter of 1600) followed
    // by its preprocessor with the library's defaults.
    class SpeexAec : public IAcousticEchoCanceller
    {
    public:
        SpeexAec() = default;
        ~SpeexAec() override;

        void initialize(int samplingRate, int speakerTailMs, bool withCng, AggressiveMode_t am) override;
        void bufferFarEnd(const int16_t* samples, size_t sampleCount) override;
        void process(const int16_t* nearendNoisy, const int16_t* nearendClean, size_t sampleCount) override;
        void cleanup() override;
        void reinit() override;

        static constexpr int FILTER_LENGTH = 1600;

    private:
        void passThrough(const int16_t* nearend, size_t sampleCount);

        SpeexEchoState* _es = nullptr;              // owned
        SpeexPreprocessState* _pps = nullptr;       // owned
    };
}
