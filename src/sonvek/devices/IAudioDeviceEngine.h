#pragma once

#include <cstddef>
#include <cstdint>

class AudioInput;
class IAudioCapturedNotification;
class IHighResTimerNotification;
class ReferencedBuffer;
class RtpPayloadManager;
class TaskExecutor;

namespace ConfigurationObjects
{
    class EnginePolicy;
}

// What the audio devices and recordings use of the engine. The engine sits above this library, so
// the devices hold this in its place; the engine implements it.
class IAudioDeviceEngine
{
public:
    virtual ~IAudioDeviceEngine() = default;

    // "engineMainQ": capture processing, mixing, counters, restarts and core-timer ticks run on it.
    virtual TaskExecutor* getEngineTaskExecutor() = 0;

    // The current policy; devices read its audio and internals sections on the engine queue.
    virtual ConfigurationObjects::EnginePolicy* getEnginePolicy() = 0;

    virtual RtpPayloadManager* getRtpPayloadManager() = 0;

    // A pooled copy of the samples (2 bytes each) with one reference for the caller; null when the
    // pool refuses.
    virtual ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t sampleCount) = 0;

    // Registers the target on the input and starts the input for its first target; false when the
    // target was refused.
    virtual bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;

    // Unregisters the target; the input stops (at once or later) when none remains.
    virtual void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;

    // Adds the subscriber once to the shared core timer of that period; its ticks arrive on the
    // engine queue. Ignored while the engine is not started.
    virtual void registerForCoreTimer(IHighResTimerNotification* subscriber, uint64_t periodNanos) = 0;

    virtual void unregisterFromHigResTimer(IHighResTimerNotification* subscriber, uint64_t periodNanos) = 0;

    // Hands an audio-device event (JSON text) to the application through the engine queue.
    virtual void onEngineAudioDeviceEvent(const char* json) = 0;
};
