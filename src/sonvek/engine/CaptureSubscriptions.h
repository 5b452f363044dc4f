#pragma once

#include "RefPtr.h"

#include <cstdint>
#include <list>
#include <mutex>

class AudioInput;
class EngineSettings;
class IAudioCapturedNotification;
class TaskExecutor;

// Capture targets of the microphones: the first target starts an input, and an input without
// targets is stopped at once or, when the policy asks for it, after a grace period in which a new
// target keeps it running.
// Runs on: "engineMainQ" (subscriptions, the housekeeper's check and the stop of all).
class CaptureSubscriptions
{
public:
    CaptureSubscriptions(TaskExecutor& mainQueue, const EngineSettings& settings);
    ~CaptureSubscriptions();

    CaptureSubscriptions(const CaptureSubscriptions&) = delete;
    CaptureSubscriptions& operator=(const CaptureSubscriptions&) = delete;

    bool subscribeToAudioInput(AudioInput* pInput, IAudioCapturedNotification* target);
    void unsubscribeFromAudioInput(AudioInput* pInput, IAudioCapturedNotification* target);
    // The housekeeper's check: stops every queued microphone whose time has come.
    void checkOnDelayedAudioInputs(uint64_t nowMs);
    void stopAllDelayedAudioInputs();

private:
    struct _DelayedAudioInputStop_t
    {
        RefPtr<AudioInput> ai;
        uint64_t ts = 0;
    };

    void addDelayedAudioInput(const char* src, AudioInput* ai);
    void cancelDelayedStop(AudioInput* ai);

    TaskExecutor& _te;                          // borrowed: "engineMainQ"
    const EngineSettings& _settings;            // borrowed: a part of the same engine
    std::mutex _delayedAudioInputsLock;         // guards _audioInputsQueuedForStop
    std::list<_DelayedAudioInputStop_t> _audioInputsQueuedForStop;  // one reference each
};
