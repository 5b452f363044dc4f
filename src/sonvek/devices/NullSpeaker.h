#pragma once

#include "AudioOutput.h"
#include "IHighResTimerNotification.h"

#include <atomic>
#include <vector>

// The speaker of the virtual output device: it mixes 100 ms of engine audio on every tick of the
// engine's 100 ms core timer and throws the mix away, so talkers are still drained, metered, dumped
// and fed to the echo canceller without being played.
class NullSpeaker : public AudioOutput, public IHighResTimerNotification
{
public:
    static constexpr uint64_t CORE_TIMER_NANOS = 100000000;

    NullSpeaker() = default;
    ~NullSpeaker() override;

    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(ssize_t, void*, void*) override {}

    void onHighResTimerPreTick(uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t intervalNanos, uint64_t tickCount) override;
    void onHighResTimerPostTick(uint64_t, uint64_t) override {}
    void onAddHighResTimerReference() override;
    void onReleaseHighResTimerReference() override;

private:
    std::atomic<bool> _running{false};
    std::vector<int16_t> _block;        // one tick of engine audio, sized at start
};
