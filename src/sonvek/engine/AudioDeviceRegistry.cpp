/*
 * Keeps the known audio devices: those the platform or the policy lists, those the policy names, a
 * null output, and those the application registers with a callback. Each entry pairs a 16-bit id,
 * by which users ask for a device, with a descriptor of how to open it. Device lists are gathered
 * without the lock and merged under it, so known entries keep their ids over a refresh. Lookups
 * return a counted reference, an id or a copy, so callers need no lock afterwards.
 */
#include "AudioDeviceRegistry.h"

#include "DeviceIds.h"
#include "Log.h"

namespace
{
    constexpr const char* TAG = "Engine";

    using Descriptor = ConfigurationObjects::AudioDeviceDescriptor;

    void appendPolicyDevices(const std::vector<ConfigurationObjects::AudioRegistryDevice>& devices,
                             std::vector<AudioUtils::_AudioDeviceInfo_t>* records)
    {
        for (const auto& d : devices)
        {
            records->push_back(AudioUtils::recordOfDevice(d, d.hardwareId));
        }
    }

    // The record's _id is what denotes later compares with hardwareId. A registry device keeps
    // that value in hardwareId and a named device in id, hence the separate argument.
    AudioUtils::_AudioDeviceInfo_t recordOf(const ConfigurationObjects::NamedAudioDevice& d)
    {
        return AudioUtils::recordOfDevice(d, d.id);
    }

    // Entry and record are the same device only when all these fields agree. The default flag is
    // left out, since it can change while the device stays the same. A device whose name changes
    // counts as a new one and gets a new id.
    bool denotes(const Descriptor& e, const AudioUtils::_AudioDeviceInfo_t& info, Descriptor::Direction_t direction)
    {
        return e.direction == direction && e.name == info._name && e.manufacturer == info._manufacturer &&
               e.model == info._model && e.hardwareId == info._id && e.serialNumber == info._serialNumber &&
               e.type == info._type && e.extra == info._extra;
    }

    // The platform's list, or the policy's in its place.
    void listDevices(const std::vector<ConfigurationObjects::AudioRegistryDevice>& fromPolicy,
                     AudioUtils::AudioDeviceType_t type, std::vector<AudioUtils::_AudioDeviceInfo_t>* records)
    {
        // A single policy entry replaces the platform's whole list for that direction. The
        // directions are decided separately, so policy inputs can go with platform outputs.
        if (!fromPolicy.empty())
        {
            appendPolicyDevices(fromPolicy, records);
        }
        else
        {
            AudioUtils::getAudioDeviceList(type, records);
        }
    }
}

AudioDeviceRegistry::~AudioDeviceRegistry() = default;

void AudioDeviceRegistry::buildAudioDeviceRegistry(const ConfigurationObjects::EnginePolicy& policy,
                                                   bool clearTheRegistry)
{
    // With audio disabled the registry stays as it is, even if clearing was asked for.
    if (!policy.audio.enabled)
    {
        return;
    }

    std::vector<AudioUtils::_AudioDeviceInfo_t> inputs;
    std::vector<AudioUtils::_AudioDeviceInfo_t> outputs;

    if (policy.audio.hardwareEnabled)
    {
        listDevices(policy.audio.registry.inputs, AudioUtils::adtInput, &inputs);
        listDevices(policy.audio.registry.outputs, AudioUtils::adtOutput, &outputs);
    }
    else
    {
        LOG_I(TAG, "hardware audio disabled");
    }

    // Added with or without hardware audio, so there is an output to open even on a machine that
    // has none. AudioDeviceFactory recognises it by this hardware id.
    AudioUtils::_AudioDeviceInfo_t nullOutput;
    nullOutput._id = NULL_OUTPUT_DEVICE_ID;
    nullOutput._name = NULL_OUTPUT_DEVICE_ID;
    nullOutput._manufacturer = NULL_OUTPUT_DEVICE_MANUFACTURER;
    outputs.push_back(nullOutput);

    // Locked only now, so a slow platform query does not hold up lookups on other threads.
    std::lock_guard<std::mutex> g(_lock);
    // Clearing takes the application's devices out too, and devices found again get new ids
    // because the counter runs on. Without clearing, known devices keep theirs.
    if (clearTheRegistry)
    {
        clearLocked();
    }
    mergeAudioDeviceRegistry(policy, inputs, outputs);
}

// Application devices stay present: they are there until the application unregisters them,
// whatever the platform reports.
void AudioDeviceRegistry::mergeAudioDeviceRegistry(const ConfigurationObjects::EnginePolicy& policy,
                                                   const std::vector<AudioUtils::_AudioDeviceInfo_t>& inputs,
                                                   const std::vector<AudioUtils::_AudioDeviceInfo_t>& outputs)
{
    // Platform entries count as absent until one of the lists below names them. They are marked
    // and not removed: a headset with id 4 that is unplugged and comes back is id 4 again.
    for (auto& e : _audioDeviceRegistry)
    {
        if (!e.second->_descriptor.isAdad)
        {
            e.second->_descriptor.isPresent = false;
        }
    }

    // Works on the map directly, so the caller must hold _lock. For a known device only presence
    // and the default flag change; its id and format stay.
    auto merge = [this, &policy](const AudioUtils::_AudioDeviceInfo_t& info, Descriptor::Direction_t direction) {
        for (auto& e : _audioDeviceRegistry)
        {
            Descriptor& d = e.second->_descriptor;
            if (denotes(d, info, direction))
            {
                d.isPresent = true;
                d.isDefault = info._isDefault;
                return;
            }
        }
        addRegistryDeviceLocked(policy, info, direction);
    };

    for (const auto& info : inputs)
    {
        merge(info, Descriptor::dirInput);
    }
    // Named devices follow the listed ones. When both describe the same device, the second merge
    // finds the entry of the first, and the named device's default flag is the one that stays.
    for (const auto& d : policy.namedAudioDevices.inputs)
    {
        merge(recordOf(d), Descriptor::dirInput);
    }
    for (const auto& info : outputs)
    {
        merge(info, Descriptor::dirOutput);
    }
    for (const auto& d : policy.namedAudioDevices.outputs)
    {
        merge(recordOf(d), Descriptor::dirOutput);
    }
}

void AudioDeviceRegistry::addRegistryDeviceLocked(const ConfigurationObjects::EnginePolicy& policy,
                                                  const AudioUtils::_AudioDeviceInfo_t& info,
                                                  Descriptor::Direction_t direction)
{
    _nextEngineAudioDeviceId++;
    // The low 16 bits of the counter make the id, so a count of 65537 gives 1.
    const int16_t id = static_cast<int16_t>(_nextEngineAudioDeviceId & 0xffff);

    RefPtr<RegistryAudioDevice> rad(new RegistryAudioDevice());
    Descriptor& d = rad->_descriptor;
    d.deviceId = id;
    d.direction = direction;
    d.name = info._name;
    d.manufacturer = info._manufacturer;
    d.model = info._model;
    d.hardwareId = info._id;
    d.serialNumber = info._serialNumber;
    d.isDefault = info._isDefault;
    d.type = info._type;
    d.extra = info._extra;
    // Platform entries take the engine's internal format, whereas application devices state theirs
    // in their JSON.
    d.samplingRate = policy.audio.internalRate;
    d.channels = policy.audio.internalChannels;
    d.boostPercentage = 0;
    d.isAdad = false;
    d.isPresent = true;

    // An id that wrapped onto a live entry replaces it.
    _audioDeviceRegistry[id] = rad;
}

void AudioDeviceRegistry::clearAudioDeviceRegistry()
{
    std::lock_guard<std::mutex> g(_lock);
    clearLocked();
}

// The caller holds _lock. An entry that someone still references lives on until that reference
// ends, and the id counter is not reset.
void AudioDeviceRegistry::clearLocked()
{
    _audioDeviceRegistry.clear();
}

// Descriptors are copied under the lock and turned into text after it is released, which keeps the
// locked part short.
std::string AudioDeviceRegistry::getAudioDevicesJson()
{
    ConfigurationObjects::ListOfAudioDeviceDescriptor list;
    {
        std::lock_guard<std::mutex> g(_lock);
        for (const auto& e : _audioDeviceRegistry)
        {
            list.list.push_back(e.second->_descriptor);
        }
    }
    return list.serialize(-1);
}

// What can be refused without looking at the registry is checked before the lock is taken. The
// answer is either the new id or one of the error codes.
int16_t AudioDeviceRegistry::audioDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl)
{
    // The callback is the only way to the device: an entry without one would fail later, when a
    // group opens the device.
    if (pfnCtl == nullptr)
    {
        LOG_E(TAG, "audio device registration without a control callback");
        return SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }

    Descriptor d;
    if (jsonConfiguration == nullptr || !d.deserialize(jsonConfiguration))
    {
        LOG_E(TAG, "cannot parse audio device descriptor JSON configuration");
        return SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }
    // Only these two rates pass: 44100 is refused, not rounded to a rate that fits.
    if (d.samplingRate != 8000 && d.samplingRate != 16000)
    {
        LOG_E(TAG, "audio device descriptor has an invalid sampling rate");
        return SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }
    if (d.channels != 1 && d.channels != 2)
    {
        LOG_E(TAG, "audio device descriptor has an invalid channel count");
        return SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }
    // resolveAudioDevice compares directions for equality, so an entry with another value could
    // never be opened.
    if (d.direction != Descriptor::dirInput && d.direction != Descriptor::dirOutput)
    {
        LOG_E(TAG, "audio device descriptor has an invalid direction");
        return SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION;
    }

    std::lock_guard<std::mutex> g(_lock);
    // A platform device may replace an entry after the counter wraps, but a registration asks for
    // an id that is free and fails when a negative answer says there is none.
    const int32_t candidate = DeviceIds::nextFree(_audioDeviceRegistry, _nextEngineAudioDeviceId);
    if (candidate < 0)
    {
        LOG_E(TAG, "no audio device id left");
        return SONVEK_AUDIO_DEVICE_GENERAL_ERROR;
    }
    // The counter moves on to the id just chosen, so both kinds of device draw from one sequence.
    _nextEngineAudioDeviceId = candidate;
    const int16_t id = static_cast<int16_t>(candidate);

    RefPtr<RegistryAudioDevice> rad(new RegistryAudioDevice());
    rad->_descriptor = d;
    // Set after the copy, so an id or an isAdad value in the application's JSON has no effect.
    rad->_descriptor.deviceId = id;
    rad->_descriptor.isAdad = true;
    rad->_pfnCtl = pfnCtl;
    rad->_useCount = 0;

    LOG_D(TAG, "audioDeviceRegister returning an id of %d", id);

    _audioDeviceRegistry[id] = rad;
    return id;
}

int16_t AudioDeviceRegistry::audioDeviceUnregister(int16_t deviceId)
{
    // Declared outside the locked block: if this is the last reference, the entry is destroyed
    // after the lock is released.
    RefPtr<RegistryAudioDevice> gone;
    {
        std::lock_guard<std::mutex> g(_lock);
        auto it = _audioDeviceRegistry.find(deviceId);
        // An unknown id is no error, so unregistering twice answers OK both times. A platform
        // device is left in place with a log line and the same answer.
        if (it == _audioDeviceRegistry.end())
        {
            return SONVEK_AUDIO_DEVICE_RESULT_OK;
        }
        if (!it->second->_descriptor.isAdad)
        {
            LOG_E(TAG, "audioDeviceUnregister attempted to unregister a non-adad device %d", deviceId);
            return SONVEK_AUDIO_DEVICE_RESULT_OK;
        }
        gone = std::move(it->second);
        _audioDeviceRegistry.erase(it);
    }
    return SONVEK_AUDIO_DEVICE_RESULT_OK;
}

// The requested id wins if it exists and has the wanted direction; otherwise the default entry of
// that direction is used, and 0 goes straight to it. The result is empty when no default is
// marked. The reference keeps the entry alive even if it is unregistered right after the lock is
// released.
RefPtr<AudioDeviceRegistry::RegistryAudioDevice> AudioDeviceRegistry::resolveAudioDevice(int deviceId, bool forInput,
                                                                                         const void* ctx)
{
    const char* fn = forInput ? "createAudioInput" : "createAudioOutput";
    const Descriptor::Direction_t wanted = forInput ? Descriptor::dirInput : Descriptor::dirOutput;

    std::lock_guard<std::mutex> g(_lock);
    if (deviceId != 0)
    {
        auto it = _audioDeviceRegistry.find(static_cast<int16_t>(deviceId));
        // The lookup uses the id cut to 16 bits, and the second condition turns away numbers that
        // did not fit: 65541 is cut to 5 and would otherwise open device 5.
        if (it != _audioDeviceRegistry.end() && static_cast<int16_t>(deviceId) == deviceId)
        {
            LOG_D(TAG, "{%p} %s using requested device id %d", ctx, fn, deviceId);
            if (it->second->_descriptor.direction == wanted)
            {
                return it->second;
            }
            if (forInput)
            {
                LOG_E(TAG, "{%p} deviceId %d passed to createAudioInput is not an input device, trying default", ctx,
                      deviceId);
            }
            else
            {
                LOG_E(TAG, "{%p} deviceId %d passed to createAudioOutput is not an output device, trying default",
                      ctx, deviceId);
            }
        }
        else
        {
            LOG_E(TAG, "{%p} %s could not find device id of %d in the registry, trying default", ctx, fn, deviceId);
        }
    }

    // If several entries are marked as default, the first in the map's order is taken.
    for (auto& e : _audioDeviceRegistry)
    {
        if (e.second->_descriptor.direction == wanted && e.second->_descriptor.isDefault)
        {
            LOG_D(TAG, "{%p} %s defaulting to device id %d", ctx, fn, e.first);
            return e.second;
        }
    }

    LOG_E(TAG, "{%p} %s could not find a device id of %d in the registry", ctx, fn, deviceId);
    return RefPtr<RegistryAudioDevice>();
}

// Direction is part of the match, so an input and an output with the same hardware id stay apart.
// The first match wins, and -1 means there is none.
int32_t AudioDeviceRegistry::findDeviceId(const std::string& hardwareId, Descriptor::Direction_t dir)
{
    std::lock_guard<std::mutex> g(_lock);
    for (const auto& entry : _audioDeviceRegistry)
    {
        const Descriptor& d = entry.second->_descriptor;
        if (d.direction == dir && d.hardwareId == hardwareId)
        {
            return static_cast<int32_t>(d.deviceId);
        }
    }
    return -1;
}

// Answers 0 when no output has this name, which createAudioOutputByName treats as not found.
// Inputs with the same name are passed over.
int AudioDeviceRegistry::findOutputDeviceByName(const char* nm)
{
    std::lock_guard<std::mutex> g(_lock);
    for (auto& e : _audioDeviceRegistry)
    {
        // The null test must come first, because comparing a std::string with a null pointer is
        // undefined.
        if (nm != nullptr && e.second->_descriptor.direction == Descriptor::dirOutput && e.second->_descriptor.name == nm)
        {
            return e.first;
        }
    }
    return 0;
}
