/*
 * Builds and refreshes the table of audio devices, then reports it as JSON. Device records come
 * from the policy or, where the policy lists none for a direction, from the platform, and a null
 * output is added to them. The records are merged into the existing entries so that a device seen
 * again keeps its id, while one no longer reported stays listed as not present. Refresh and query
 * both run on the engine's task queue, and the registry lock guards the table against callers that
 * touch it from other threads.
 */
#include "Engine.h"

#include "ILogger.h"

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

    // Named devices carry their identifier in id where registry devices use hardwareId, so it is
    // passed separately in both conversions.
    AudioUtils::_AudioDeviceInfo_t recordOf(const ConfigurationObjects::NamedAudioDevice& d)
    {
        return AudioUtils::recordOfDevice(d, d.id);
    }

    // Identity is the direction plus the descriptive fields. Presence and default state are left
    // out because they may change between refreshes; a difference in any compared field makes it a
    // new device with a new id.
    bool denotes(const Descriptor& e, const AudioUtils::_AudioDeviceInfo_t& info, Descriptor::Direction_t direction)
    {
        return e.direction == direction && e.name == info._name && e.manufacturer == info._manufacturer &&
               e.model == info._model && e.hardwareId == info._id && e.serialNumber == info._serialNumber &&
               e.type == info._type && e.extra == info._extra;
    }
}

void Engine::buildAudioDeviceRegistry(bool clearTheRegistry)
{
    if (!_policy.audio.enabled)
    {
        return;
    }

    std::vector<AudioUtils::_AudioDeviceInfo_t> inputs;
    std::vector<AudioUtils::_AudioDeviceInfo_t> outputs;

    if (_policy.audio.hardwareEnabled)
    {
        // Inputs and outputs are decided separately: a policy that lists only inputs still gets
        // its outputs from the platform.
        if (!_policy.audio.registry.inputs.empty())
        {
            appendPolicyDevices(_policy.audio.registry.inputs, &inputs);
        }
        else
        {
            AudioUtils::getAudioDeviceList(AudioUtils::adtInput, &inputs);
        }

        if (!_policy.audio.registry.outputs.empty())
        {
            appendPolicyDevices(_policy.audio.registry.outputs, &outputs);
        }
        else
        {
            AudioUtils::getAudioDeviceList(AudioUtils::adtOutput, &outputs);
        }
    }
    else
    {
        if (g_logger) g_logger->i(TAG, "hardware audio disabled");
    }

    // Added outside the hardware check, so this output is offered even when hardware audio is
    // disabled.
    AudioUtils::_AudioDeviceInfo_t nullOutput;
    nullOutput._id = NULL_OUTPUT_DEVICE_ID;
    nullOutput._name = NULL_OUTPUT_DEVICE_ID;
    nullOutput._manufacturer = NULL_OUTPUT_DEVICE_MANUFACTURER;
    outputs.push_back(nullOutput);

    // Taken only after the device lists are gathered, so other users of the registry don't wait
    // for the platform's enumeration.
    std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
    if (clearTheRegistry)
    {
        // This drops application-registered devices too, whereas a merge alone keeps them.
        clearAudioDeviceRegistry();
    }
    mergeAudioDeviceRegistry(&inputs, &outputs);
}

// Application devices stay present: they are there until the application unregisters them,
// whatever the platform reports.
void Engine::mergeAudioDeviceRegistry(std::vector<AudioUtils::_AudioDeviceInfo_t>* inputs,
                                      std::vector<AudioUtils::_AudioDeviceInfo_t>* outputs)
{
    for (auto& e : _audioDeviceRegistry)
    {
        if (!e.second->_descriptor.isAdad)
        {
            e.second->_descriptor.isPresent = false;
        }
    }

    // The first matching entry is updated in place and keeps its deviceId: a headset with id 5
    // that disappears and returns with the same fields is 5 again.
    auto merge = [this](const AudioUtils::_AudioDeviceInfo_t& info, Descriptor::Direction_t direction) {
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
        // Reached only after the loop has ended, since adding may erase and insert map entries.
        addRegistryDeviceLocked(info, direction);
    };

    for (const auto& info : *inputs)
    {
        merge(info, Descriptor::dirInput);
    }
    for (const auto& d : _policy.namedAudioDevices.inputs)
    {
        merge(recordOf(d), Descriptor::dirInput);
    }
    for (const auto& info : *outputs)
    {
        merge(info, Descriptor::dirOutput);
    }
    for (const auto& d : _policy.namedAudioDevices.outputs)
    {
        merge(recordOf(d), Descriptor::dirOutput);
    }
}

// The caller must hold the registry lock.
void Engine::addRegistryDeviceLocked(const AudioUtils::_AudioDeviceInfo_t& info, Descriptor::Direction_t direction)
{
    _nextEngineAudioDeviceId++;
    // Only the low 16 bits form the id, so a counter of 65537 gives id 1.
    const int16_t id = static_cast<int16_t>(_nextEngineAudioDeviceId & 0xffff);

    RegistryAudioDevice* rad = new RegistryAudioDevice();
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
    // Rate and channel count come from the policy's internal format, not from the device record.
    d.samplingRate = _policy.audio.internalRate;
    d.channels = _policy.audio.internalChannels;
    d.boostPercentage = 0;
    d.isAdad = false;
    d.isPresent = true;

    // An id that wrapped onto a live entry replaces it.
    auto old = _audioDeviceRegistry.find(id);
    if (old != _audioDeviceRegistry.end())
    {
        old->second->__release_a_reference();
        _audioDeviceRegistry.erase(old);
    }

    rad->__add_a_reference();
    _audioDeviceRegistry[id] = rad;
}

// Gives back the reference the map took for each entry. The id counter is not reset, so devices
// added afterwards continue the numbering.
void Engine::clearAudioDeviceRegistry()
{
    for (auto& e : _audioDeviceRegistry)
    {
        e.second->__release_a_reference();
    }
    _audioDeviceRegistry.clear();
}

void Engine::refreshAudioDevices()
{
    _te->submit(
        "refreshAudioDevices",
        [this]() {
            if (g_logger) g_logger->d(TAG, "refreshAudioDevices");
            buildAudioDeviceRegistry(false);
            std::string json;
            {
                std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
                _internal_getAudioDevicesJson(&json);
            }
            // Called after the lock's scope has closed, so the notification runs without this
            // function holding the registry lock.
            onEngineAudioDevicesRefreshed(json.c_str());
        },
        0, 0, -1);
}

void Engine::getAudioDevicesJson(std::string* jsonString)
{
    if (g_logger) g_logger->d(TAG, "{%p} getAudioDevicesJson", this);

    std::string tmp;
    // Waiting is what makes capturing the local tmp by reference valid. If the task does not run,
    // the caller's string is set to empty.
    _te->submitAndWait(
        "getAudioDevicesJson",
        [this, &tmp]() {
            std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
            _internal_getAudioDevicesJson(&tmp);
        },
        0, 0, -1);

    if (jsonString != nullptr)
    {
        *jsonString = tmp;
    }
}

void Engine::_internal_getAudioDevicesJson(std::string* result)
{
    ConfigurationObjects::ListOfAudioDeviceDescriptor list;
    for (const auto& e : _audioDeviceRegistry)
    {
        list.list.push_back(e.second->_descriptor);
    }
    *result = list.serialize(-1);
}
