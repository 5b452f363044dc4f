/*
 * Exports the logging controls with C linkage: where output goes, its level, a tag extension,
 * syslog, and a way for the host to write a message of its own. Each call forwards to the API
 * layer and turns an exception into a result through failedCall. Neither the hook nor the level is
 * checked or remembered here.
 */
#include "ApiLogging.h"

#include "ApiCallGuard.h"
#include "ConsoleLogger.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

extern "C" {

SONVEK_API int sonvekSetLoggingOutputOverride(const PFN_SONVEK_LOG_HOOK pfnHook)
{
    try
    {
        return SonvekApi::setLogRoute(pfnHook);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetLoggingOutputOverride");
    }
}

SONVEK_API int sonvekSetLogLevel(int int1)
{
    try
    {
        return SonvekApi::setLogLevel(int1);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetLogLevel");
    }
}

SONVEK_API int sonvekSetLogTagExtension(const char* str1)
{
    try
    {
        return SonvekApi::setLogTagExtension(str1);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetLogTagExtension");
    }
}

SONVEK_API int sonvekEnableSyslog(int int1)
{
    try
    {
        return SonvekApi::enableSyslog(int1);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekEnableSyslog");
    }
}

// The only call here that also hands its own name to the API layer.
SONVEK_API int sonvekLogMsg(int int1, const char* str1, const char* str2)
{
    try
    {
        return SonvekApi::logMessage("sonvekLogMsg", int1, str1, str2);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekLogMsg");
    }
}

}
