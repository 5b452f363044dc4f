// The bodies of the logging, watchdog, notification and platform change calls that the C API and
// the Java binding both export; each binding's entry points only convert their arguments.

#include "ApiLogging.h"

#include "ConsoleLogger.h"
#include "Engine.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"
#include "TaskExecutor.h"

#include <string>

namespace SonvekApi
{
    int setLogRoute(LogLineConsumer_t consumer)
    {
        // The cast gives null both for a missing logger and for one of another type, so this one
        // test covers the two cases where there is no output hook to set.
        ConsoleLogger* logger = dynamic_cast<ConsoleLogger*>(g_logger);
        if (logger == nullptr)
        {
            return SONVEK_RESULT_OK;
        }
        if (consumer != nullptr)
        {
            // The consumer is stored before the hook goes in, so a line routed at once already
            // finds it when its task runs.
            setLogLineConsumer(consumer);
            logger->setOutputOverrideHook(internalLoggingHook);
        }
        else
        {
            // Only the hook goes. Lines queued earlier read the consumer when their task runs, so
            // they can still reach the host.
            logger->setOutputOverrideHook(nullptr);
        }
        return SONVEK_RESULT_OK;
    }

    int setLogLevel(int level)
    {
        if (!ILogger::isValidIntLevel(level))
        {
            return SONVEK_RESULT_INVALID_PARAMETERS;
        }
        if (g_logger != nullptr)
        {
            g_logger->setMaxLevel(static_cast<ILogger::Level>(level));
        }
        return SONVEK_RESULT_OK;
    }

    int setLogTagExtension(const char* text)
    {
        const std::string ext(text ? text : "");
        if (g_logger != nullptr)
        {
            // Null and empty input are both passed to the logger as null.
            g_logger->setTagExtension(ext.empty() ? nullptr : ext.c_str());
        }
        return SONVEK_RESULT_OK;
    }

    int enableSyslog(int on)
    {
        if (g_logger != nullptr)
        {
            // Stricter than the other switches here: 2 turns syslog off, while enableNotifications
            // and enableWatchdog take any nonzero value as on.
            g_logger->setSyslogEnabled(on == 1);
        }
        return SONVEK_RESULT_OK;
    }

    int enableNotifications(int on)
    {
        g_appAllowsNotifications.store(on != 0);
        return SONVEK_RESULT_OK;
    }

    int logMessage(const char* callName, int level, const char* tag, const char* message)
    {
        if (!initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        ILogger* l = g_logger;
        if (l == nullptr)
        {
            return SONVEK_RESULT_OK;
        }
        const char* t = tag ? tag : "";
        const char* m = message ? message : "";
        // Host text is passed as an argument to "%s" and not as the format, so a message such as
        // "50%d" is logged as written.
        switch (level)
        {
            case 0: l->f(t, "%s", m); break;
            case 1: l->e(t, "%s", m); break;
            case 2: l->w(t, "%s", m); break;
            case 3: l->i(t, "%s", m); break;
            case 4: l->d(t, "%s", m); break;
            // Level 7 with the text hi gives a fatal line reading *UNSUPPORTED LOG LEVEL 7 FOR
            // MESSAGE 'hi'. The call still answers SONVEK_RESULT_OK.
            default: l->f(t, "*UNSUPPORTED LOG LEVEL %d FOR MESSAGE '%s'", level, m); break;
        }
        return SONVEK_RESULT_OK;
    }

    int enableWatchdog(const char* callName, int on)
    {
        if (!initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        LOG_D(TAG, "sonvekEnableWatchdog(%d)", on);
        // The result is that of queueing the call, since the switch itself happens later on the
        // engine's queue. QF_AT_FRONT puts it ahead of waiting work, so a long backlog does not
        // delay it.
        return queueEngineCall(callName, [on](Engine* e) { e->enableWatchdog(on != 0); }, TaskExecutor::QF_AT_FRONT);
    }

    int platformNotifyChanges(const char* callName, const char* jsonChangesArray)
    {
        if (!initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        LOG_D(TAG, "sonvekPlatformNotifyChanges()");
        // The text is copied into the task because the caller's pointer may be gone by the time
        // the task runs.
        return queueEngineCall(callName, [changes = copyOf(jsonChangesArray)](Engine* e) {
            e->platformNotifyChanges(changes.c_str());
        });
    }
}
