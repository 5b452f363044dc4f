#pragma once

#include "Fvad.h"

#include <cstddef>
#include <cstdint>

namespace AudioUtils
{
    // Opens on audio (an RMS level, or voice from the detector at 8000 Hz mono) and closes on the
    // first block without it once the hang time since opening has passed.
    class AudioGate
    {
    public:
        AudioGate(bool useVad, uint32_t detectionLevel, uint32_t undetectionLevel, uint32_t hangMs);
        virtual ~AudioGate();

        AudioGate(const AudioGate&) = delete;
        AudioGate& operator=(const AudioGate&) = delete;

        bool process(const int16_t* samples, size_t sampleCount);
        bool inAudio() const { return _inAudio; }
        void restart();

        static constexpr int VAD_RATE = 8000;
        static constexpr int VAD_MODE = 3;
        static constexpr size_t VAD_FRAME_SAMPLES = 80;

    private:
        typedef enum
        {
            clNeither,
            clDetected,
            clUndetected
        } Class_t;

        Class_t classify(const int16_t* samples, size_t sampleCount);
        void resetDetector();

        uint64_t _hangTimerMs = 0;
        uint32_t _detectionLevel = 0;
        uint32_t _undetectionLevel = 0;
        bool _inAudio = false;
        Fvad* _fvadInstance = nullptr;          // owned
        uint64_t _inAudioExpiresAt = 0;
    };
}
