/*
 * Carries discovery results across the JSON boundary, with a different reach for each type. A
 * discovered service is both read and written, a discovered group is only written, and a talkgroup
 * asset has just its reset here. Addresses are nested objects whose own functions do the reading,
 * writing and clearing.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    SV_CONFIG_DECLARE_JSON_HOOKS(PlatformDiscoveredService)
    void to_json(json& j, const SonvekDiscoveredGroup& c);

    // ---- PlatformDiscoveredService ----------------------------------------------------------------

    PlatformDiscoveredService::PlatformDiscoveredService()
    {
        clear();
    }

    // Resets the nested address through its own clear, so its defaults are decided in its class
    // and not here.
    void PlatformDiscoveredService::clear()
    {
        id.clear();
        type.clear();
        name.clear();
        address.clear();
        uri.clear();
        configurationVersion = 0;
    }

    SV_CONFIG_DEFINE_TEXT_IO(PlatformDiscoveredService)

    void from_json(const json& j, PlatformDiscoveredService& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        getOptional("type", c.type, j, EMPTY_STRING);
        getOptional("name", c.name, j, EMPTY_STRING);
        // The address is an object within the object, so it goes through getNested and not through
        // a fallback value like the plain fields.
        getNested("address", c.address, j);
        getOptional("uri", c.uri, j, EMPTY_STRING);
        getOptional("configurationVersion", c.configurationVersion, j, 0);
    }

    void to_json(json& j, const PlatformDiscoveredService& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["type"] = c.type;
        j["name"] = c.name;
        // j["address"] creates the key, and the call then fills that new value in place, with no
        // temporary.
        to_json(j["address"], c.address);
        j["uri"] = c.uri;
        j["configurationVersion"] = c.configurationVersion;
    }

    // ---- SonvekDiscoveredGroup --------------------------------------------------------------------

    SonvekDiscoveredGroup::SonvekDiscoveredGroup()
    {
        clear();
    }

    void SonvekDiscoveredGroup::clear()
    {
        id.clear();
        type = 0;
        rx.clear();
        tx.clear();
    }

    std::string SonvekDiscoveredGroup::serialize(int indent) const
    {
        return ConfigJson::serializeObject(*this, indent);
    }

    // Both address keys are written even when rx or tx has just been cleared, so a consumer finds
    // the same four keys for each group.
    void to_json(json& j, const SonvekDiscoveredGroup& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["type"] = c.type;
        to_json(j["rx"], c.rx);
        to_json(j["tx"], c.tx);
    }

    // ---- TalkgroupAsset ---------------------------------------------------------------------------

    TalkgroupAsset::TalkgroupAsset()
    {
        clear();
    }

    void TalkgroupAsset::clear()
    {
        nodeId.clear();
        group.clear();
    }
}
