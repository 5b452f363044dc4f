#pragma once

#include "Fvad.h"
#include "ReferenceCountedObject.h"
#include "SmartBuffer.h"
#include "Stopwatch.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace AudioUtils
{
    // Voice activity of captured blocks. Each block is classified on its own frames; inVoice() adds
    // the hang time after the last voiced block. Blocks come in the engine's format (interleaved
    // when stereo) and are mixed down to mono and cut into 10 ms frames for the detector.
    class Vad : public ReferenceCountedObject
    {
    public:
        typedef enum
        {
            vamDefault = 0,
            vamLowBitRate = 1,
            vamAggressive = 2,
            vamVeryAggressive = 3
        } AggressiveMode_t;

        typedef enum
        {
            vrUnknown = 0,
            vrError = 1,
            vrActiveVoiceDetected = 2,
            vrNonActiveVoiceDetected = 3
        } VadResult_t;

        static constexpr uint64_t DEFAULT_HANG_TIMER_MS = 15000;

        Vad();
        ~Vad() override;

        // channels is the layout of the blocks given to process (1, or 2 for interleaved stereo).
        void initialize(int samplingRate, AggressiveMode_t mode, int channels);
        VadResult_t process(const int16_t* samples, size_t sampleCount);
        void reset();
        bool inVoice();
        void setHangTimerMs(uint64_t ms);
        void lock();
        void unlock();

    private:
        void expireHang();
        void applySettings();

        Fvad* _fvadInstance = nullptr;              // owned
        std::recursive_mutex _lock;                 // guards every member
        uint64_t _hangTimerMs = DEFAULT_HANG_TIMER_MS;
        bool _inVoice = false;
        Utils::Stopwatch _hangTimer;
        int _samplingRate = 8000;
        int _channels = 1;
        int _mode = vamDefault;
        SmartBuffer<int16_t> _monoWorkArea;
    };
}
