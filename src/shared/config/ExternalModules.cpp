/*
 * Reads and writes the JSON settings of external modules and RTP map entries, and reads codec
 * descriptors through deserialize(). The first two go through clear(), from_json and to_json, with
 * clear() setting the defaults. A module's free-form configuration is emptied in place with its
 * JSON kind kept, and that kind later decides whether the key is written.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    namespace
    {
        // Empties a value but keeps its kind, so a module configured with an object stays one.
        void emptyKeepingKind(json& v)
        {
            // An object {"a":1} becomes {} and an unsigned 7 becomes an unsigned 0. The cast to
            // uint64_t matters, as a plain 0 would turn the value into a signed number.
            switch (v.type())
            {
            case json::value_t::object: v = json::object(); break;
            case json::value_t::array: v = json::array(); break;
            case json::value_t::string: v = ""; break;
            case json::value_t::boolean: v = false; break;
            case json::value_t::number_integer: v = static_cast<int64_t>(0); break;
            case json::value_t::number_unsigned: v = static_cast<uint64_t>(0); break;
            case json::value_t::number_float: v = 0.0; break;
            default: v = nullptr; break;
            }
        }

        void emptyConfiguration(JsonValue& cfg)
        {
            if (!cfg.isNull())
                emptyKeepingKind(cfg.json());
        }
    }

    // ---- ExternalModule ---------------------------------------------------------------------------

    ExternalModule::ExternalModule()
    {
        clear();
    }

    void ExternalModule::clear()
    {
        name.clear();
        file.clear();
        emptyConfiguration(configuration);
    }

    SV_CONFIG_DEFINE_TEXT_IO(ExternalModule)

    void from_json(const json& j, ExternalModule& c)
    {
        // The configuration keeps its kind here, so a text without that key leaves a former object
        // as {} and not as null.
        c.clear();
        getOptional("name", c.name, j, EMPTY_STRING);
        getOptional("file", c.file, j, EMPTY_STRING);
        if (const json* v = findKey(j, "configuration"))
            from_json(*v, c.configuration);
    }

    void to_json(json& j, const ExternalModule& c)
    {
        j = json::object();
        j["name"] = c.name;
        j["file"] = c.file;
        const json& cfg = c.configuration.json();
        // empty() is true for null, {} and [] but false for strings, numbers and booleans: a
        // cleared object is left out, while a cleared string is written as "".
        if (!cfg.empty())
            to_json(j["configuration"], c.configuration);
    }

    // ---- ExternalCodecDescriptor ------------------------------------------------------------------

    ExternalCodecDescriptor::ExternalCodecDescriptor()
    {
        rtpPayloadType = -1;
        samplingRate = -1;
        channels = -1;
        rtpTsMultiplier = 0;
    }

    bool ExternalCodecDescriptor::deserialize(const char* text)
    {
        json j;
        // Parsing comes before any assignment, so on failure the members keep their values.
        if (!ConfigJson::parseDocument(text, j))
            return false;
        getOptional("rtpPayloadType", rtpPayloadType, j, -1);
        getOptional("samplingRate", samplingRate, j, -1);
        getOptional("channels", channels, j, -1);
        getOptional("rtpTsMultiplier", rtpTsMultiplier, j, -1);
        return true;
    }

    // ---- RtpMapEntry ------------------------------------------------------------------------------

    RtpMapEntry::RtpMapEntry()
    {
        clear();
    }

    void RtpMapEntry::clear()
    {
        name.clear();
        sonvekType = -1;
        // RTP payload types run from 0 to 127, so -1 cannot be taken for a real one, as 0 could.
        rtpPayloadType = -1;
    }

    SV_CONFIG_DEFINE_TEXT_IO(RtpMapEntry)

    void from_json(const json& j, RtpMapEntry& c)
    {
        c.clear();
        getOptional("name", c.name, j, EMPTY_STRING);
        getOptional("sonvekType", c.sonvekType, j, -1);
        getOptional("rtpPayloadType", c.rtpPayloadType, j, -1);
    }

    void to_json(json& j, const RtpMapEntry& c)
    {
        j = json::object();
        j["name"] = c.name;
        j["sonvekType"] = c.sonvekType;
        j["rtpPayloadType"] = c.rtpPayloadType;
    }
}
