#include "HostAudioIo.h"

#include "AndroidMicrophone2.h"
#include "AndroidSpeaker2.h"
#include "ApplicationMicrophone.h"
#include "ApplicationSpeaker.h"
#include "AudioDeviceFactory.h"
#include "EnginePools.h"
#include "EngineSettings.h"
#include "PlatformHostServices.h"
#include "ReferencedBuffer.h"
#include "RefPtr.h"
#include "SonvekAudioDevice.h"
#include "TaskExecutor.h"

HostAudioIo::HostAudioIo(TaskExecutor& mainQueue, const EngineSettings& settings, EnginePools& pools,
                         AudioDeviceFactory& devices)
    : _te(mainQueue), _settings(settings), _pools(pools), _devices(devices)
{
}

int16_t HostAudioIo::audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* buffer, size_t samples)
{
    if (buffer == nullptr || samples == 0)
    {
        return SONVEK_AUDIO_DEVICE_RESULT_OK;
    }

    RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(_pools.allocateInputAudioReferencedBuffer(buffer, samples));
    if (!rb)
    {
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    }

    // Only the exact instance is fed: samples meant for one instance never reach another. The task
    // holds the buffer until it has run, or until the queue drops it.
    const bool queued = _te.submit("audioDeviceWriteBuffer", [this, deviceId, instanceId, rb]() {
        ApplicationMicrophone* mic = _devices.applicationMicrophone(deviceId, instanceId);
        if (mic != nullptr)
        {
            mic->readFrom(reinterpret_cast<const int16_t*>(rb->getBuffer()), rb->getSize() / sizeof(int16_t));
        }
    });
    return queued ? SONVEK_AUDIO_DEVICE_RESULT_OK : SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
}

int16_t HostAudioIo::audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t samples)
{
    // The speaker is held by a reference of this read, so a destroy on the engine queue cannot free
    // it under the reader. The read itself waits for the engine queue and holds no lock.
    RefPtr<ApplicationSpeaker> spk = _devices.applicationSpeaker(deviceId, instanceId);
    if (!spk)
    {
        return SONVEK_AUDIO_DEVICE_INVALID_COMBINED_DEVICE_ID_AND_INSTANCE_ID;
    }
    if (buffer == nullptr || samples == 0)
    {
        return 0;
    }
    return static_cast<int16_t>(spk->readInto(buffer, samples));
}

bool HostAudioIo::androidDevicesInUse() const
{
    return _settings.policy().audio.android.engineMode == 1 && PlatformHasHardwareAudio();
}

void HostAudioIo::onWriteAndroidMicrophoneAudio(ReferencedBuffer* rb)
{
    if (rb == nullptr || !androidDevicesInUse())
    {
        return;
    }
    _te.submitAndWait("onWriteAndroidMicrophoneAudio", [this, rb]() {
        AndroidMicrophone2* mic = _devices.androidMicrophone();
        if (mic != nullptr)
        {
            mic->onSamplesCaptured(rb);
        }
    });
}

int16_t HostAudioIo::onReadAndroidSpeakerAudio(int16_t* buffer, size_t samples)
{
    if (buffer == nullptr || !androidDevicesInUse())
    {
        return 0;
    }
    int result = 0;
    _te.submitAndWait("onReadAndroidSpeakerAudio", [this, buffer, samples, &result]() {
        AndroidSpeaker2* spk = _devices.androidSpeaker();
        if (spk != nullptr)
        {
            result = spk->readInto(buffer, samples);
        }
    });
    return static_cast<int16_t>(result);
}
