// Application-defined audio devices (registration, the host's write and read calls) and the host's
// push and pull of the Java-layer Android devices.

#include "Engine.h"

#include "AndroidMicrophone2.h"
#include "AndroidSpeaker2.h"
#include "ApplicationMicrophone.h"
#include "ApplicationSpeaker.h"
#include "ILogger.h"
#include "PlatformHostServices.h"
#include "ReferencedBuffer.h"
#include "RefPtr.h"

// The current Java-layer Android devices; read and written on "engineMainQ" only.
AndroidMicrophone2* g_androidMic = nullptr;
AndroidSpeaker2* g_androidSpk = nullptr;

namespace
{
    constexpr const char* TAG = "Engine";
    using Descriptor = ConfigurationObjects::AudioDeviceDescriptor;
}

uint64_t Engine::entityKey(uint64_t baseId, int deviceId, int instanceId)
{
    // The base id sits above both 16-bit ids, so a file microphone's key never meets a device's.
    return (baseId << 32) | (static_cast<uint64_t>(static_cast<uint16_t>(deviceId)) << 16) |
           static_cast<uint64_t>(static_cast<uint16_t>(instanceId));
}

int16_t Engine::audioDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl)
{
    // The callback is the only way to the device: an entry without one would fail later, when a
    // group opens the device.
    if (pfnCtl == nullptr)
    {
        if (g_logger) g_logger->e(TAG, "audio device registration without a control callback");
        return SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }

    Descriptor d;
    if (jsonConfiguration == nullptr || !d.deserialize(jsonConfiguration))
    {
        if (g_logger) g_logger->e(TAG, "cannot parse audio device descriptor JSON configuration");
        return SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }
    if (d.samplingRate != 8000 && d.samplingRate != 16000)
    {
        if (g_logger) g_logger->e(TAG, "audio device descriptor has an invalid sampling rate");
        return SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }
    if (d.channels != 1 && d.channels != 2)
    {
        if (g_logger) g_logger->e(TAG, "audio device descriptor has an invalid channel count");
        return SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }
    if (d.direction != Descriptor::dirInput && d.direction != Descriptor::dirOutput)
    {
        if (g_logger) g_logger->e(TAG, "audio device descriptor has an invalid direction");
        return SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }

    std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);

    // Ids are positive int16 values: a counter past the int16 range starts again at 1, and a
    // full registry refuses rather than loop.
    int32_t candidate = _nextEngineAudioDeviceId;
    for (int tries = 0;; tries++)
    {
        if (tries > 32767)
        {
            if (g_logger) g_logger->e(TAG, "no audio device id left");
            return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
        }
        candidate = (candidate < 0 || candidate >= 32767) ? 1 : candidate + 1;
        if (_audioDeviceRegistry.find(static_cast<int16_t>(candidate)) == _audioDeviceRegistry.end())
        {
            break;
        }
    }
    _nextEngineAudioDeviceId = candidate;
    const int16_t id = static_cast<int16_t>(candidate);

    RegistryAudioDevice* rad = new RegistryAudioDevice();
    rad->_descriptor = d;
    rad->_descriptor.deviceId = id;
    rad->_descriptor.isAdad = true;
    rad->_pfnCtl = pfnCtl;
    rad->_useCount = 0;

    if (g_logger) g_logger->d(TAG, "audioDeviceRegister returning an id of %d", id);

    rad->__add_a_reference();
    _audioDeviceRegistry[id] = rad;
    return id;
}

int16_t Engine::audioDeviceUnregister(int16_t deviceId)
{
    std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
    auto it = _audioDeviceRegistry.find(deviceId);
    if (it == _audioDeviceRegistry.end())
    {
        return SONVEK_AUDIO_DEVICE_RESULT_OK;
    }
    if (!it->second->_descriptor.isAdad)
    {
        if (g_logger) g_logger->e(TAG, "audioDeviceUnregister attempted to unregister a non-adad device %d", deviceId);
        return SONVEK_AUDIO_DEVICE_RESULT_OK;
    }
    it->second->__release_a_reference();
    _audioDeviceRegistry.erase(it);
    return SONVEK_AUDIO_DEVICE_RESULT_OK;
}

int16_t Engine::audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* buffer, size_t samples)
{
    if (buffer == nullptr || samples == 0)
    {
        return SONVEK_AUDIO_DEVICE_RESULT_OK;
    }

    ReferencedBuffer* rb = allocateInputAudioReferencedBuffer(buffer, samples);
    if (rb == nullptr)
    {
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    }

    // Only the exact instance is fed: samples meant for one instance never reach another.
    const uint64_t key = entityKey(0, deviceId, instanceId);
    const bool queued = _te->submit(
        "audioDeviceWriteBuffer",
        [this, key, rb]() {
            AudioInput* ai = nullptr;
            {
                std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
                auto it = _audioInputs.find(key);
                if (it != _audioInputs.end())
                {
                    ai = it->second;
                }
            }
            ApplicationMicrophone* mic = dynamic_cast<ApplicationMicrophone*>(ai);
            if (mic != nullptr)
            {
                mic->readFrom(reinterpret_cast<const int16_t*>(rb->getBuffer()), rb->getSize() / sizeof(int16_t));
            }
            rb->__release_a_reference();
        },
        0, 0, -1);

    if (!queued)
    {
        rb->__release_a_reference();
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    }
    return SONVEK_AUDIO_DEVICE_RESULT_OK;
}

int16_t Engine::audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t samples)
{
    // The speaker is found under the lock that guards the table and held by a reference of this
    // read, so a destroy on the engine queue cannot free it under the reader. The read itself
    // waits for the engine queue and must not hold the lock.
    RefPtr<ApplicationSpeaker> spk;
    {
        std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
        auto it = _audioOutputs.find(entityKey(0, deviceId, instanceId));
        if (it != _audioOutputs.end())
        {
            spk = RefPtr<ApplicationSpeaker>(dynamic_cast<ApplicationSpeaker*>(it->second));
        }
    }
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

AudioOutput* Engine::getSpeaker(int16_t deviceId, int16_t instanceId)
{
    std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
    auto it = _audioOutputs.find(entityKey(0, deviceId, instanceId));
    return (it != _audioOutputs.end()) ? it->second : nullptr;
}

AudioInput* Engine::getMicrophone(int16_t deviceId, int16_t instanceId)
{
    std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
    auto it = _audioInputs.find(entityKey(0, deviceId, instanceId));
    if (it != _audioInputs.end())
    {
        return it->second;
    }
    if (deviceId != 0)
    {
        for (auto& e : _audioInputs)
        {
            if (e.second != nullptr && e.second->getDeviceId() == deviceId)
            {
                return e.second;
            }
        }
    }
    return nullptr;
}

void Engine::onWriteAndroidMicrophoneAudio(ReferencedBuffer* rb)
{
    if (rb == nullptr || _policy.audio.android.engineMode != 1 || !PlatformHasHardwareAudio())
    {
        return;
    }
    _te->submitAndWait(
        "onWriteAndroidMicrophoneAudio",
        [rb]() {
            if (g_androidMic != nullptr)
            {
                g_androidMic->onSamplesCaptured(rb);
            }
        },
        0, 0, -1);
}

int16_t Engine::onReadAndroidSpeakerAudio(int16_t* buffer, size_t samples)
{
    int result = 0;
    if (buffer == nullptr || _policy.audio.android.engineMode != 1 || !PlatformHasHardwareAudio())
    {
        return 0;
    }
    _te->submitAndWait(
        "onReadAndroidSpeakerAudio",
        [buffer, samples, &result]() {
            if (g_androidSpk != nullptr)
            {
                result = g_androidSpk->readInto(buffer, samples);
            }
        },
        0, 0, -1);
    return static_cast<int16_t>(result);
}
