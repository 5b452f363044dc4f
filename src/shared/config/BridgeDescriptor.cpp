/*
 * Converts a bridge, with its id, name, groups and enabled flag, to and from JSON, using clear()
 * as the common starting state for construction and reading.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    Bridge::Bridge()
    {
        clear();
    }

    void Bridge::clear()
    {
        id.clear();
        name.clear();
        groups.clear();
        enabled = true;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Bridge)

    void from_json(const json& j, Bridge& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        getOptional("name", c.name, j, EMPTY_STRING);
        getOptional("groups", c.groups, j);
        // A bridge is on unless the document turns it off, the same default as in clear().
        getOptional("enabled", c.enabled, j, true);
    }

    void to_json(json& j, const Bridge& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["name"] = c.name;
        j["groups"] = c.groups;
        j["enabled"] = c.enabled;
    }
}
