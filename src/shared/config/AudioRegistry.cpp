/*
 * Converts audio device descriptions and the input and output lists that hold them to and from
 * JSON. Two device forms exist, a registry entry and a named device, each with a matching pair of
 * lists. For every type, clear() defines the empty state; the constructor and from_json both start
 * from it, so a freshly built object and one read from an empty document agree. A new field
 * therefore has to be added to clear(), from_json and to_json together.
 */
#include "ConfigJson.h"

#include <cstdio>

namespace ConfigurationObjects
{
    // ---- AudioRegistryDevice ----------------------------------------------------------------------

    AudioRegistryDevice::AudioRegistryDevice()
    {
        clear();
    }

    // Also run by the constructor, which is what gives isDefault a defined value before anything
    // is read.
    void AudioRegistryDevice::clear()
    {
        hardwareId.clear();
        isDefault = false;
        name.clear();
        manufacturer.clear();
        model.clear();
        serialNumber.clear();
        type.clear();
        extra.clear();
    }

    // Builds one line of text for people to read, not JSON; serialising goes through to_json.
    std::string AudioRegistryDevice::toString()
    {
        char buf[2048];
        // snprintf never writes past the buffer and always ends the text, so a description longer
        // than 2047 characters is cut there.
        snprintf(buf, sizeof(buf),
                 "hardwareId=%s, isDefault=%d, name=%s, manufacturer=%s, model=%s, serialNumber=%s, type=%s, extra=%s",
                 hardwareId.c_str(), isDefault ? 1 : 0, name.c_str(), manufacturer.c_str(), model.c_str(),
                 serialNumber.c_str(), type.c_str(), extra.c_str());
        return buf;
    }

    SV_CONFIG_DEFINE_TEXT_IO(AudioRegistryDevice)

    void from_json(const json& j, AudioRegistryDevice& c)
    {
        // Clearing first keeps values from an earlier read out of an object that is used again.
        c.clear();
        getOptional("hardwareId", c.hardwareId, j, EMPTY_STRING);
        // A device counts as default only when the document says so, which matches clear().
        getOptional("isDefault", c.isDefault, j, false);
        getOptional("name", c.name, j, EMPTY_STRING);
        getOptional("manufacturer", c.manufacturer, j, EMPTY_STRING);
        getOptional("model", c.model, j, EMPTY_STRING);
        getOptional("serialNumber", c.serialNumber, j, EMPTY_STRING);
        getOptional("type", c.type, j, EMPTY_STRING);
        getOptional("extra", c.extra, j, EMPTY_STRING);
    }

    void to_json(json& j, const AudioRegistryDevice& c)
    {
        // Replaces whatever the target held. Every key is then written, including empty ones, so
        // readers see a fixed set of keys.
        j = json::object();
        j["hardwareId"] = c.hardwareId;
        j["isDefault"] = c.isDefault;
        j["name"] = c.name;
        j["manufacturer"] = c.manufacturer;
        j["model"] = c.model;
        j["serialNumber"] = c.serialNumber;
        j["type"] = c.type;
        j["extra"] = c.extra;
    }

    // ---- AudioRegistry ----------------------------------------------------------------------------

    AudioRegistry::AudioRegistry()
    {
        clear();
    }

    // Empties both lists, so a registry that is read again does not add to its earlier devices.
    void AudioRegistry::clear()
    {
        inputs.clear();
        outputs.clear();
    }

    std::string AudioRegistry::toString()
    {
        return std::string();
    }

    SV_CONFIG_DEFINE_TEXT_IO(AudioRegistry)

    void from_json(const json& j, AudioRegistry& c)
    {
        c.clear();
        // No default is passed for the lists: a missing key leaves them empty because of the
        // clear() above.
        getOptional("inputs", c.inputs, j);
        getOptional("outputs", c.outputs, j);
    }

    void to_json(json& j, const AudioRegistry& c)
    {
        j = json::object();
        // Each element is converted by the to_json of its own type, and an empty list is still
        // written under its key.
        j["inputs"] = c.inputs;
        j["outputs"] = c.outputs;
    }

    // ---- NamedAudioDevice -------------------------------------------------------------------------

    NamedAudioDevice::NamedAudioDevice()
    {
        clear();
    }

    // Holds the same kind of details as AudioRegistryDevice, but the identifier is called id here
    // and hardwareId there.
    void NamedAudioDevice::clear()
    {
        name.clear();
        manufacturer.clear();
        model.clear();
        id.clear();
        serialNumber.clear();
        type.clear();
        extra.clear();
        isDefault = false;
    }

    SV_CONFIG_DEFINE_TEXT_IO(NamedAudioDevice)

    void from_json(const json& j, NamedAudioDevice& c)
    {
        c.clear();
        getOptional("name", c.name, j, EMPTY_STRING);
        getOptional("manufacturer", c.manufacturer, j, EMPTY_STRING);
        getOptional("model", c.model, j, EMPTY_STRING);
        // The key is "id", so a document written for AudioRegistryDevice, which uses "hardwareId",
        // would leave this field empty.
        getOptional("id", c.id, j, EMPTY_STRING);
        getOptional("serialNumber", c.serialNumber, j, EMPTY_STRING);
        getOptional("type", c.type, j, EMPTY_STRING);
        getOptional("extra", c.extra, j, EMPTY_STRING);
        getOptional("isDefault", c.isDefault, j, false);
    }

    // The key names must stay equal to those in from_json, or a written device would not read back
    // the same.
    void to_json(json& j, const NamedAudioDevice& c)
    {
        j = json::object();
        j["name"] = c.name;
        j["manufacturer"] = c.manufacturer;
        j["model"] = c.model;
        j["id"] = c.id;
        j["serialNumber"] = c.serialNumber;
        j["type"] = c.type;
        j["extra"] = c.extra;
        j["isDefault"] = c.isDefault;
    }

    // ---- EnginePolicyNamedAudioDevices ------------------------------------------------------------

    EnginePolicyNamedAudioDevices::EnginePolicyNamedAudioDevices()
    {
        clear();
    }

    // Same shape as AudioRegistry, with inputs and outputs kept apart.
    void EnginePolicyNamedAudioDevices::clear()
    {
        inputs.clear();
        outputs.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(EnginePolicyNamedAudioDevices)

    void from_json(const json& j, EnginePolicyNamedAudioDevices& c)
    {
        // Reading replaces the whole policy: a document that gives only "inputs" leaves outputs
        // empty rather than keeping the earlier ones.
        c.clear();
        getOptional("inputs", c.inputs, j);
        getOptional("outputs", c.outputs, j);
    }

    void to_json(json& j, const EnginePolicyNamedAudioDevices& c)
    {
        j = json::object();
        j["inputs"] = c.inputs;
        j["outputs"] = c.outputs;
    }
}
