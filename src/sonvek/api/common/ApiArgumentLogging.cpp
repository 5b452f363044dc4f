#include "ApiArgumentLogging.h"

#include "ConfigurationObjects.h"
#include "GlobalVars.h"
#include "ILogger.h"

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
    if (!shouldLogArgumentsForClass(className) || g_logger == nullptr)
    {
        return;
    }
    // Documents can carry private keys inline: only the redacted rendering is ever written.
    std::string cfg = (configString != nullptr) ? ConfigurationObjects::redactSecrets(configString) : "null";
    g_logger->d("LogArg", "func[%s], cls[%s], cfg[%s]", funcName ? funcName : "null", className ? className : "null",
                cfg.c_str());
}
