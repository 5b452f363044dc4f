#pragma once

#include "AudioOutput.h"
#include "IAudioSource.h"
#include "IHighResTimerNotification.h"
#include "RefPtr.h"

#include <atomic>

// The speaker handed out for a platform output device: it mixes 100 ms of engine audio per tick of
// the engine's 100 ms core timer and queues it on the platform speaker behind it (its actual
// output, in pull mode), which plays from that queue on its own audio thread. A platform speaker
// that stays faulted is restarted from here.
class AbstractedSpeaker : public AudioOutput, public IHighResTimerNotification, public IAudioSource
{
public:
    static constexpr uint64_t CORE_TIMER_NANOS = 100000000;
    static constexpr size_t POLLING_FRAME_SAMPLES = 3200;
    // A fault older than this gets a restart of the actual output.
    static constexpr uint64_t FAULT_RESTART_MS = 500;

    AbstractedSpeaker() = default;
    ~AbstractedSpeaker() override;

    // The caller hands over one reference, which this speaker releases when it is destroyed.
    void setActualOutput(AudioOutput* output) { _actualOutput = RefPtr<AudioOutput>::adopt(output); }
    AudioOutput* getActualOutput() { return _actualOutput.get(); }

    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(ssize_t, void*, void*) override {}

    void onHighResTimerPreTick(uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t intervalNanos, uint64_t tickCount) override;
    void onHighResTimerPostTick(uint64_t, uint64_t) override {}
    void onAddHighResTimerReference() override {}
    void onReleaseHighResTimerReference() override {}

    // As a source of the actual output it only keeps that output started; it delivers nothing.
    void getSourceAudioTraits(bool*, int*, int*, int*) override {}
    size_t pollSourceAudio(int16_t*, size_t, bool) override { return 0; }

private:
    void leaveTimer();

    std::atomic<bool> _running{false};
    RefPtr<AudioOutput> _actualOutput;
    int16_t _pollingFrame[POLLING_FRAME_SAMPLES];
    uint32_t _pollingFrameSamplesPerTick = 0;
};
