#include "PlatformChangeList.h"

#include "PlatformServices.h"

#include <nlohmann/json.hpp>

namespace PlatformChangeList
{
    Outcome_t forEachName(const std::string& text, const std::function<void(const std::string&)>& onName)
    {
        const nlohmann::json changes = nlohmann::json::parse(text, nullptr, false);
        if (changes.is_discarded())
        {
            return pclMalformed;
        }
        if (!changes.is_array())
        {
            return pclNotAnArray;
        }
        for (const nlohmann::json& element : changes)
        {
            if (!element.is_string())
            {
                return pclMalformed;
            }
            onName(element.get_ref<const std::string&>());
        }
        return pclHandled;
    }

    void notifyPlatform(const std::string& name)
    {
        // The hook reads C text, so a name holding a NUL would reach it cut short and could pass for
        // one of its own names. No name it knows holds one: such a name is nothing to it.
        if (name.find('\0') != std::string::npos)
        {
            return;
        }
        PlatformOnPlatformChangeNotification(name.c_str());
    }
}
