#pragma once

#include "AudioInput.h"
#include "CachedAudioResource.h"
#include "IHighResTimerNotification.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

// A microphone that plays an audio file (16-bit WAVE, or raw samples in the engine format) into the
// capture path frame by frame on the engine's 10 ms core timer, once, a number of extra times or
// for ever. The file is loaded on the thread "fileMicrophone"; start, stop and ticks run on the
// engine queue.
class FileMicrophone : public AudioInput, public IHighResTimerNotification
{
public:
    static constexpr uint64_t CORE_TIMER_NANOS = 10000000;

    FileMicrophone() = default;
    ~FileMicrophone() override;

    void setFileName(const char* fn) { _fn = fn != nullptr ? fn : ""; }
    // A negative count plays until stopped; r plays the file r + 1 times.
    void setRepeatCount(int count)
    {
        if (count < 0)
        {
            _repeatForever = true;
        }
        else
        {
            _repeatsLeft = count;
        }
    }

    bool start() override;
    void stop() override;
    void pause() override {}
    void resume() override {}
    void mute() override {}
    void unmute() override {}

    void onHighResTimerPreTick(uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t intervalNanos, uint64_t tickCount) override;
    void onHighResTimerPostTick(uint64_t, uint64_t) override {}
    void onAddHighResTimerReference() override;
    void onReleaseHighResTimerReference() override;

    void reader();

private:
    void notify(IAudioEntityNotification::NotificationEvent_t event);
    void stopSteps();

    std::thread _readerThread;
    std::atomic<bool> _running{false};
    std::string _fn;
    uint32_t _ticksPerFrame = 0;
    uint32_t _ticksToGoBeforeNotification = 0;
    uint32_t _samplesPerFrame = 0;
    uint32_t _samplesPlayed = 0;
    int32_t _repeatsLeft = 0;
    bool _repeatForever = false;
    CachedAudioResource _car;
};
