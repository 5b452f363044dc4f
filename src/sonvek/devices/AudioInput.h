#pragma once

#include "AudioEntity.h"
#include "IAcousticEchoCanceller.h"
#include "IAudioCapturedNotification.h"
#include "IEncoder.h"
#include "RefPtr.h"
#include "ReferenceCountedObject.h"
#include "SmartBuffer.h"
#include "Vad.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class IAudioDeviceEngine;
class ReferencedBuffer;

namespace ConfigurationObjects
{
    class EnginePolicyAudio;
}

// Base of every microphone. A concrete device hands captured blocks (engine format) to
// notifyTargets from any thread; the block is copied and processed on the engine queue: echo
// cancelling, voice detection, gain control, then one shared encoder per distinct codec setting
// whose payloads go to every subscriber of that setting. The encoder and target lists have no lock:
// everything but notifyTargets and requestAsyncDeviceRestart runs on the engine queue.
class AudioInput : public AudioEntity, public ReferenceCountedObject
{
public:
    AudioInput();
    ~AudioInput() override;

    virtual void setEngine(IAudioDeviceEngine* engine);
    virtual void setAec(AudioUtils::IAcousticEchoCanceller* aec);
    virtual AudioUtils::IAcousticEchoCanceller* getAec();
    virtual void setVad(AudioUtils::Vad* vad);
    virtual AudioUtils::Vad* getVad();
    virtual bool isAndroid();
    // Returns the number of registered targets over all encoders.
    virtual size_t registerNotificationTarget(IAudioCapturedNotification* target, bool* pRegisteredNew,
                                              bool* pEncounteredError);
    virtual size_t unregisterNotificationTarget(IAudioCapturedNotification* target, bool* pUnregisteredExisting);
    virtual void unregisterAllNotificationTargets();
    virtual ConfigurationObjects::EnginePolicyAudio* getEngineAudioPolicy();

    bool start() override;
    void stop() override;

    // Any thread: copies the block into a pooled buffer and posts its processing.
    void notifyTargets(const int16_t* samples, size_t sampleCount);
    // Any thread: stop and start again on the engine queue while restarts are allowed.
    void requestAsyncDeviceRestart();
    // With desiredChannels 2, each sample doubled into a work area valid until the next call.
    const int16_t* convertInputIfNecessary(int desiredChannels, const int16_t* samples, size_t* sampleCount);

    size_t getRegistrationCount() const { return _registrationCount; }
    size_t getEncoderCount() const { return _encoders.size(); }

protected:
    typedef struct _TargetInfo_t
    {
        IAudioCapturedNotification* _target;    // borrowed
        bool _wantsAudio;
    } TargetInfo_t;

    typedef struct _CachedEncoder_t
    {
        uint32_t _key = 0;
        int32_t _framingSize = 0;
        int32_t _blockCount = 0;
        IEncoder* _encoder = nullptr;           // owned
        std::vector<TargetInfo_t> _targets;
    } CachedEncoder_t;

    // The "notifyTargets" task; takes over the buffer's reference.
    void processCapturedBuffer(RefPtr<ReferencedBuffer> captured);
    static void deleteCachedEncoder(CachedEncoder_t* ce);

    IAudioDeviceEngine* _pEngine = nullptr;                 // borrowed: the engine outlives its devices
    std::vector<CachedEncoder_t*> _encoders;                // owned entries, in creation order
    uint32_t _registrationCount = 0;
    uint8_t _encoderDrainingArea[IEncoder::MAX_PAYLOAD_BYTES];
    AudioUtils::IAcousticEchoCanceller* _aec = nullptr;    // borrowed: the engine holds its reference
    AudioUtils::Vad* _vad = nullptr;                        // borrowed: the engine holds its reference
    RefPtr<ReferencedBuffer> _aecCleanupBuffer;             // reused for every block
    SmartBuffer<short> _monoToStereoBuffer;
};
