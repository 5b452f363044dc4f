#pragma once

#include "AudioEntity.h"
#include "IAcousticEchoCanceller.h"
#include "IAudioSource.h"
#include "ReferenceCountedObject.h"
#include "SmartBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/types.h>
#include <vector>

class IAudioDeviceEngine;

namespace ConfigurationObjects
{
    class EnginePolicyAudio;
}

// Base of every speaker and the mixer of the voices heard through it. The concrete device asks for
// a block with pollIntoV2; the mix is made on the engine queue (or, in pull mode, served at once from
// the pull queue that another mixer fills) and handed back through onAudioPolled. The source list
// has no lock: registration, mixing, housekeeping, start and stop all run on the engine queue.
class AudioOutput : public AudioEntity, public ReferenceCountedObject
{
public:
    // Without sources for longer than this, housekeeping stops the device.
    static constexpr uint64_t INACTIVITY_STOP_MS = 5000;

    AudioOutput();
    ~AudioOutput() override;

    virtual void performHousekeeping();
    virtual void setEngine(IAudioDeviceEngine* engine);
    virtual IAudioDeviceEngine* getEngine();
    virtual void setAec(AudioUtils::IAcousticEchoCanceller* aec);
    virtual AudioUtils::IAcousticEchoCanceller* getAec();
    virtual void registerSource(IAudioSource* source);
    virtual void unregisterSource(IAudioSource* source);
    virtual void unregisterAllSources();
    virtual bool setVolumePercentage(int leftPercentage, int rightPercentage);
    virtual void setPairedInputDeviceTransmitting(bool transmitting);
    // The completion of every pollIntoV2: samples valid in the device's buffer and its two context
    // values, unchanged.
    virtual void onAudioPolled(ssize_t samples, void* ctx1, void* ctx2);
    virtual bool startDevice() = 0;
    virtual void stopDevice() = 0;
    virtual bool restartDevice();
    virtual int getQueuedSampleCount();
    virtual int getQueuedMs();
    virtual ConfigurationObjects::EnginePolicyAudio* getEngineAudioPolicy();
    // The device's buffer must stay valid until onAudioPolled is called for it.
    virtual void pollIntoV2(int16_t* pSamples, size_t samplesNeeded, void* ctx1, void* ctx2);
    // The mix itself, on the engine queue; always reports the full request.
    virtual ssize_t direct_pollIntoV2(int16_t* pSamples, size_t samplesNeeded, void* ctx1, void* ctx2);

    bool start() override;
    void stop() override;
    void mute() override;
    void unmute() override;

    void setPullFromQueue(bool pull) { _pullFromQueue.store(pull); }
    bool getPullFromQueue() { return _pullFromQueue.load(); }
    size_t pullSamples(int16_t* pDest, size_t maxSamples);
    void clearPullBuffer();
    // At most half a second is kept: the oldest samples give way.
    void addSamples(const int16_t* samples, size_t count);
    void internalStop();
    void requestAsyncDeviceRestart();
    void onBufferSubmitted(size_t samples);
    void onBufferReturned(size_t samples);
    void setQueuedSampleCount(int samples);
    void _internal_setQueuedSampleCount(int samples);

    size_t getSourceCount() const { return _sources.size(); }
    size_t getPullBufferSampleCount();
    uint64_t getStartedTs() const { return _tsStarted; }

protected:
    // A posted block request that the queue dropped unrun (a stop withdrew it): nobody mixed into the
    // device's buffer. A device whose caller waits for the block wakes it here.
    virtual void onAudioPollDiscarded(void* ctx1, void* ctx2);

    enum class CounterOp_t
    {
        set,
        add,
        subtract
    };
    void postCounterTask(const char* name, CounterOp_t op, int samples);

    IAudioDeviceEngine* _pEngine = nullptr;                 // borrowed: the engine outlives its devices
    std::vector<IAudioSource*> _sources;                    // borrowed, in registration order
    bool _pairedInputIsTransmitting = false;
    uint64_t _tsStarted = 0;
    uint64_t _tsWhenLastSourceRemoved = 0;
    AudioUtils::IAcousticEchoCanceller* _aec = nullptr;    // borrowed: the engine holds its reference
    SmartBuffer<short> _specialHandlingBuffer;
    std::atomic<int32_t> _queuedSampleCount{0};             // written by engine-queue tasks only
    std::atomic<int32_t> _queuedMs{0};
    std::atomic<bool> _pullFromQueue{false};
    std::vector<int16_t> _pullBuffer;
    std::mutex _pullBufferMutex;                            // guards _pullBuffer
    uint32_t _pullBufferMaxSamples = 0;
};
