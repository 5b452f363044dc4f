#include "ApiLogging.h"

#include "ApiCallGuard.h"
#include "ConsoleLogger.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include <string>

extern "C" {

SONVEK_API int sonvekSetLoggingOutputOverride(const PFN_SONVEK_LOG_HOOK pfnHook)
{
    try
    {
        ConsoleLogger* logger = dynamic_cast<ConsoleLogger*>(g_logger);
        if (logger == nullptr)
        {
            return SONVEK_RESULT_OK;
        }
        if (pfnHook != nullptr)
        {
            SonvekApi::setLogLineConsumer(pfnHook);
            logger->setOutputOverrideHook(internalLoggingHook);
        }
        else
        {
            logger->setOutputOverrideHook(nullptr);
        }
        return SONVEK_RESULT_OK;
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
        if (!ILogger::isValidIntLevel(int1))
        {
            return SONVEK_RESULT_INVALID_PARAMETERS;
        }
        if (g_logger != nullptr)
        {
            g_logger->setMaxLevel(static_cast<ILogger::Level>(int1));
        }
        return SONVEK_RESULT_OK;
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
        std::string ext(str1 ? str1 : "");
        if (g_logger != nullptr)
        {
            g_logger->setTagExtension(ext.empty() ? nullptr : ext.c_str());
        }
        return SONVEK_RESULT_OK;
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
        if (g_logger != nullptr)
        {
            g_logger->setSyslogEnabled(int1 == 1);
        }
        return SONVEK_RESULT_OK;
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekEnableSyslog");
    }
}

SONVEK_API int sonvekLogMsg(int int1, const char* str1, const char* str2)
{
    try
    {
        if (!SonvekApi::initializationCheck("sonvekLogMsg"))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        ILogger* l = g_logger;
        if (l == nullptr)
        {
            return SONVEK_RESULT_OK;
        }
        const char* tag = str1 ? str1 : "";
        const char* msg = str2 ? str2 : "";
        switch (int1)
        {
            case 0: l->f(tag, "%s", msg); break;
            case 1: l->e(tag, "%s", msg); break;
            case 2: l->w(tag, "%s", msg); break;
            case 3: l->i(tag, "%s", msg); break;
            case 4: l->d(tag, "%s", msg); break;
            default: l->f(tag, "*UNSUPPORTED LOG LEVEL %d FOR MESSAGE '%s'", int1, msg); break;
        }
        return SONVEK_RESULT_OK;
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekLogMsg");
    }
}

}
