#pragma once

#include "ConfigurationObjects.h"

namespace Discovery
{
    // A member of a gateway document's object, or null when the value is no object or lacks the key;
    // gateway documents are read leniently, so a missing or mistyped member is the caller's to report.
    inline const ConfigurationObjects::json* gatewayMember(const ConfigurationObjects::json& object, const char* key)
    {
        if (!object.is_object())
            return nullptr;
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
}
