#pragma once

#include "AudioDeviceInventory.h"
#include "ConfigurationObjects.h"
#include "ReferenceCountedObject.h"
#include "RefPtr.h"
#include "SonvekAudioDevice.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The registry of audio devices: what the platform (or the policy) lists, the policy's named
// devices, the null output that plays into nothing, and the devices the application registers.
// Ids are positive int16 values, given out in turn.
// Runs on: any thread, under its own lock; the application registers on its threads while the
// engine builds, reads and resolves on "engineMainQ".
class AudioDeviceRegistry
{
public:
    // The hardware id and name of the virtual output device that plays into nothing.
    static constexpr const char* NULL_OUTPUT_DEVICE_ID = "76964560-4910-4523-9F06-0CA9ADCB7490";
    static constexpr const char* NULL_OUTPUT_DEVICE_MANUFACTURER = "Quillon";

    // One entry; the registry holds one reference on each.
    class RegistryAudioDevice : public ReferenceCountedObject
    {
    public:
        ~RegistryAudioDevice() override = default;

        ConfigurationObjects::AudioDeviceDescriptor _descriptor;
        PFN_SONVEK_AUDIO_DEVICE_CTL _pfnCtl = nullptr;  // the application's callback; null but for ADADs
        int32_t _useCount = 0;
    };

    AudioDeviceRegistry() = default;
    ~AudioDeviceRegistry();

    AudioDeviceRegistry(const AudioDeviceRegistry&) = delete;
    AudioDeviceRegistry& operator=(const AudioDeviceRegistry&) = delete;

    // The platform's devices merged in (or the registry rebuilt when asked); nothing when the
    // policy has audio off.
    void buildAudioDeviceRegistry(const ConfigurationObjects::EnginePolicy& policy, bool clearTheRegistry);
    void clearAudioDeviceRegistry();
    std::string getAudioDevicesJson();

    int16_t audioDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl);
    int16_t audioDeviceUnregister(int16_t deviceId);

    // The entry asked for, else the default of the direction; empty when there is none. The log
    // lines name the factory call of the direction, with `ctx` as their "{%p}".
    RefPtr<RegistryAudioDevice> resolveAudioDevice(int deviceId, bool forInput, const void* ctx);
    // -1 when no device of the direction has that hardware id.
    int32_t findDeviceId(const std::string& hardwareId, ConfigurationObjects::AudioDeviceDescriptor::Direction_t dir);
    // 0 when no output device has that name.
    int findOutputDeviceByName(const char* nm);

private:
    friend class EngineTestAccess;

    // The caller holds _lock.
    void mergeAudioDeviceRegistry(const ConfigurationObjects::EnginePolicy& policy,
                                  const std::vector<AudioUtils::_AudioDeviceInfo_t>& inputs,
                                  const std::vector<AudioUtils::_AudioDeviceInfo_t>& outputs);
    void addRegistryDeviceLocked(const ConfigurationObjects::EnginePolicy& policy,
                                 const AudioUtils::_AudioDeviceInfo_t& info,
                                 ConfigurationObjects::AudioDeviceDescriptor::Direction_t direction);
    void clearLocked();

    std::mutex _lock;                                                    // guards the registry and its counter
    std::map<int16_t, RefPtr<RegistryAudioDevice>> _audioDeviceRegistry; // one reference each
    int32_t _nextEngineAudioDeviceId = 0;
};
