#include "ApiLogging.h"

#include "SonvekInterface.h"

extern "C" {

SONVEK_API int sonvekSetLoggingOutputOverride(const PFN_SONVEK_LOG_HOOK pfnHook)
{
    return SonvekApi::setLogRoute(pfnHook);
}

SONVEK_API int sonvekSetLogLevel(int int1)
{
    return SonvekApi::setLogLevel(int1);
}

SONVEK_API int sonvekSetLogTagExtension(const char* str1)
{
    return SonvekApi::setLogTagExtension(str1);
}

SONVEK_API int sonvekEnableSyslog(int int1)
{
    return SonvekApi::enableSyslog(int1);
}

SONVEK_API int sonvekLogMsg(int int1, const char* str1, const char* str2)
{
    return SonvekApi::logMessage("sonvekLogMsg", int1, str1, str2);
}

}
