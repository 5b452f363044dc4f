/*
 * Gives an identity's four text fields empty defaults and moves them to and from JSON under
 * matching keys; from_json clears first, so a reused object keeps no field from an earlier read,
 * and to_json writes empty fields too.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    Identity::Identity()
    {
        clear();
    }

    void Identity::clear()
    {
        nodeId.clear();
        userId.clear();
        displayName.clear();
        avatar.clear();
    }

    void Identity::initForDocumenting()
    {
    }

    SV_CONFIG_DEFINE_TEXT_IO(Identity)

    void from_json(const json& j, Identity& c)
    {
        c.clear();
        getOptional("nodeId", c.nodeId, j, EMPTY_STRING);
        getOptional("userId", c.userId, j, EMPTY_STRING);
        getOptional("displayName", c.displayName, j, EMPTY_STRING);
        getOptional("avatar", c.avatar, j, EMPTY_STRING);
    }

    void to_json(json& j, const Identity& c)
    {
        j = json::object();
        j["nodeId"] = c.nodeId;
        j["userId"] = c.userId;
        j["displayName"] = c.displayName;
        j["avatar"] = c.avatar;
    }
}
