/*
 * Resets audio and network device descriptions to their defaults, fills them from JSON and renders
 * them as readable summaries; the audio ones can also be turned back into JSON. Each reader clears
 * its object first and then fills it key by key, so the result depends on the document alone. The
 * list type keeps audio descriptors under a single "list" key and hands each entry to the audio
 * writer. A field added to a class belongs in its clear, its reader, its summary and, for audio,
 * its writer.
 */
#include "ConfigJson.h"

#include <cstdio>

namespace ConfigurationObjects
{
    SV_CONFIG_DECLARE_JSON_HOOKS(AudioDeviceDescriptor)
    SV_CONFIG_DECLARE_JSON_HOOKS(ListOfAudioDeviceDescriptor)
    void from_json(const json& j, NetworkDeviceDescriptor& c);

    // ---- AudioDeviceDescriptor --------------------------------------------------------------------

    AudioDeviceDescriptor::AudioDeviceDescriptor() { clear(); }

    // The constructor runs this too, so a reset object and a new one hold the same values.
    void AudioDeviceDescriptor::clear()
    {
        deviceId = 0;
        samplingRate = 0;
        channels = 0;
        direction = dirUnknown;
        boostPercentage = 0;
        isAdad = false;
        name.clear();
        manufacturer.clear();
        model.clear();
        hardwareId.clear();
        serialNumber.clear();
        isDefault = false;
        type.clear();
        extra.clear();
        isPresent = false;
    }

    SV_CONFIG_DEFINE_TEXT_IO(AudioDeviceDescriptor)

    std::string AudioDeviceDescriptor::toString()
    {
        // At most 2047 characters plus the terminating zero fit: snprintf cuts longer text and
        // still terminates it. As extra comes last in the format, it is the first to be cut.
        char buff[2048];
        // Arguments must follow the format's order, in which isPresent comes before extra, the
        // reverse of their order in the reader and writer.
        snprintf(buff, sizeof(buff),
                 "deviceId=%d, samplingRate=%d, channels=%d, direction=%d, boostPercentage=%d, isAdad=%d, "
                 "name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, isDefault=%d, type=%s, "
                 "present=%d, extra=%s",
                 deviceId, samplingRate, channels, static_cast<int>(direction), boostPercentage, isAdad ? 1 : 0,
                 name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(),
                 isDefault ? 1 : 0, type.c_str(), isPresent ? 1 : 0, extra.c_str());
        return buff;
    }

    void from_json(const json& j, AudioDeviceDescriptor& c)
    {
        // Without this reset an object read twice could mix two documents. The fallbacks below
        // repeat the values in clear(), so {"deviceId":3} gives deviceId 3 with channels 0,
        // direction dirUnknown and isPresent false.
        c.clear();
        getOptional("deviceId", c.deviceId, j, 0);
        getOptional("samplingRate", c.samplingRate, j, 0);
        getOptional("channels", c.channels, j, 0);
        getOptional("direction", c.direction, j, AudioDeviceDescriptor::dirUnknown);
        getOptional("boostPercentage", c.boostPercentage, j, 0);
        getOptional("isAdad", c.isAdad, j, false);
        getOptional("name", c.name, j, EMPTY_STRING);
        getOptional("manufacturer", c.manufacturer, j, EMPTY_STRING);
        getOptional("model", c.model, j, EMPTY_STRING);
        getOptional("hardwareId", c.hardwareId, j, EMPTY_STRING);
        getOptional("serialNumber", c.serialNumber, j, EMPTY_STRING);
        getOptional("isDefault", c.isDefault, j, false);
        getOptional("type", c.type, j, EMPTY_STRING);
        getOptional("extra", c.extra, j, EMPTY_STRING);
        getOptional("isPresent", c.isPresent, j, false);
    }

    void to_json(json& j, const AudioDeviceDescriptor& c)
    {
        // Replaces whatever j held, so no key from an earlier use survives.
        j = json::object();
        j["deviceId"] = c.deviceId;
        j["samplingRate"] = c.samplingRate;
        j["channels"] = c.channels;
        j["direction"] = enumValue(c.direction);
        j["boostPercentage"] = c.boostPercentage;
        j["isAdad"] = c.isAdad;
        j["name"] = c.name;
        j["manufacturer"] = c.manufacturer;
        j["model"] = c.model;
        j["hardwareId"] = c.hardwareId;
        j["serialNumber"] = c.serialNumber;
        j["isDefault"] = c.isDefault;
        j["type"] = c.type;
        j["extra"] = c.extra;
        j["isPresent"] = c.isPresent;
    }

    // ---- ListOfAudioDeviceDescriptor --------------------------------------------------------------

    ListOfAudioDeviceDescriptor::ListOfAudioDeviceDescriptor() { clear(); }

    void ListOfAudioDeviceDescriptor::clear()
    {
        list.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(ListOfAudioDeviceDescriptor)

    void from_json(const json& j, ListOfAudioDeviceDescriptor& c)
    {
        c.clear();
        // No fallback is passed for the list, so the clear above is what removes entries held
        // before.
        getOptional("list", c.list, j);
    }

    void to_json(json& j, const ListOfAudioDeviceDescriptor& c)
    {
        j = json::object();
        json& arr = j["list"];
        // Made an array before the loop so that an empty list is written as [] and not as null.
        // arr refers into j, so add no other key to j while it is in use.
        arr = json::array();
        for (const auto& d : c.list)
        {
            // A new value for each pass, because push_back below moves its content away.
            json e;
            to_json(e, d);
            arr.push_back(std::move(e));
        }
    }

    // ---- NetworkDeviceDescriptor ------------------------------------------------------------------

    NetworkDeviceDescriptor::NetworkDeviceDescriptor() { clear(); }

    void NetworkDeviceDescriptor::clear()
    {
        deviceId = 0;
        name.clear();
        manufacturer.clear();
        model.clear();
        hardwareId.clear();
        serialNumber.clear();
        type.clear();
        extra.clear();
    }

    // This type has a reader but no to_json here, so text can be taken in and no matching
    // serialize is defined.
    bool NetworkDeviceDescriptor::deserialize(const char* text)
    {
        return ConfigJson::deserializeObject(*this, text);
    }

    std::string NetworkDeviceDescriptor::toString()
    {
        // The same 2047-character limit applies as for audio. With deviceId 2 and name eth0 the
        // text begins "deviceId=2, name=eth0, manufacturer=".
        char buff[2048];
        snprintf(buff, sizeof(buff),
                 "deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, type=%s, extra=%s",
                 deviceId, name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(),
                 serialNumber.c_str(), type.c_str(), extra.c_str());
        return buff;
    }

    void from_json(const json& j, NetworkDeviceDescriptor& c)
    {
        c.clear();
        getOptional("deviceId", c.deviceId, j, 0);
        getOptional("name", c.name, j, EMPTY_STRING);
        getOptional("manufacturer", c.manufacturer, j, EMPTY_STRING);
        getOptional("model", c.model, j, EMPTY_STRING);
        getOptional("hardwareId", c.hardwareId, j, EMPTY_STRING);
        getOptional("serialNumber", c.serialNumber, j, EMPTY_STRING);
        getOptional("type", c.type, j, EMPTY_STRING);
        getOptional("extra", c.extra, j, EMPTY_STRING);
    }
}
