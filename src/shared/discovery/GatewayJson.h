#pragma once

#include "ConfigJson.h"
#include "ConfigurationObjects.h"
#include "Log.h"
#include "UtilsNet.h"

#include <string>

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

    // Text from a gateway document as it may stand in a log line: quoted, escaped and cut short, so
    // it can neither flood the log nor forge lines in it.
    inline std::string gatewayLogText(const std::string& text)
    {
        constexpr size_t kCap = 64;
        const ConfigurationObjects::json quoted = text.substr(0, kCap);
        std::string out = quoted.dump(-1, ' ', true, ConfigurationObjects::json::error_handler_t::replace);
        if (text.size() > kCap)
            out += "...";
        return out;
    }

    // One side of an entry (its receive or send address and port) becomes a group's socket: a port
    // outside 1 to 65535 or an address that is no IP address would make a group that never works.
    // Says so in a warning naming the entry and the side, and answers false.
    inline bool gatewaySideUsable(const char* tag, const char* entryKind, const std::string& entryName,
                                  const char* side, const std::string& address, int port)
    {
        if (port < 1 || port > 65535)
        {
            LOG_W(tag, "refusing %s %s: its %s port %d is outside 1 to 65535", entryKind,
                  gatewayLogText(entryName).c_str(), side, port);
            return false;
        }
        if (!Utils::isIpAddress(address.c_str()))
        {
            LOG_W(tag, "refusing %s %s: its %s address %s does not parse", entryKind, gatewayLogText(entryName).c_str(),
                  side, gatewayLogText(address).c_str());
            return false;
        }
        return true;
    }
}
