#pragma once

#include <functional>
#include <string>

// The host's platform change list: a JSON array of change names. The engine's task walks it; reading
// it here lets it be exercised without an engine.
namespace PlatformChangeList
{
    typedef enum
    {
        pclHandled = 0,
        pclNotAnArray = 1,
        // Not JSON, or an element that is not a string; the names before it have been handed on.
        pclMalformed = 2
    } Outcome_t;

    // Hands each name to onName in array order and stops at the first element that is not a string.
    Outcome_t forEachName(const std::string& text, const std::function<void(const std::string&)>& onName);

    // The platform hook's share of one name; the hook acts only on a name that is wholly its own.
    void notifyPlatform(const std::string& name);
}
