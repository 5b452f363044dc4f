/*
 * Selects by class name which operations have their configuration text logged: apiLogArguments
 * asks shouldLogArgumentsForClass first, which answers no while GlobalVars is absent or its list
 * is empty.
 */
#include "ApiArgumentLogging.h"

#include "ConfigurationObjects.h"
#include "GlobalVars.h"
#include "Log.h"

#include <cctype>
#include <string>

bool shouldLogArgumentsForClass(const char* className)
{
    if (g_globalVars == nullptr)
    {
        return false;
    }
    const std::string& list = g_globalVars->classesForLogArg;
    if (list.empty())
    {
        return false;
    }
    if (list == "[*]")
    {
        return true;
    }
    if (className == nullptr)
    {
        return false;
    }
    // The brackets make the match cover a whole name. Only the key is upper-cased, so list entries
    // must already be in upper case: "Bridge" becomes "[BRIDGE]", which is found in
    // "[GROUP][BRIDGE]".
    std::string key = "[";
    key += className;
    key += "]";
    for (char& c : key)
    {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return list.find(key) != std::string::npos;
}

void apiLogArguments(const char* funcName, const char* className, const char* configString)
{
    if (!shouldLogArgumentsForClass(className))
    {
        return;
    }
    // Documents can carry private keys inline: only the redacted rendering is ever written (and only
    // made when the line is).
    LOG_D("LogArg", "func[%s], cls[%s], cfg[%s]", funcName ? funcName : "null", className ? className : "null",
          (configString != nullptr) ? ConfigurationObjects::redactSecrets(configString).c_str() : "null");
}
