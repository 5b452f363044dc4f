#include "ApiLogging.h"

#include "ConsoleLogger.h"
#include "SonvekApiGlobals.h"
#include "TaskExecutor.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace
{
    struct _QueuedLoggingEntry_t
    {
        ILogger::Level level;
        std::string tag;
        std::string message;
    };

    std::atomic<PFN_SONVEK_LOG_HOOK> g_loggingHook{nullptr};

    // Guards the held-back lines and the queue the hook hands lines to. The hook runs under the
    // logger's lock, so nothing done while holding this one may log.
    std::mutex g_logRouteLock;
    TaskExecutor* g_logDeliveryQueue = nullptr;
    // Never freed: it must outlive the static destructors that may run before the library's exit.
    std::vector<_QueuedLoggingEntry_t>& g_queuedLogMessages = *new std::vector<_QueuedLoggingEntry_t>();
    uint64_t g_droppedHeldBackLines = 0;

    void queueLineLocked(ILogger::Level level, const char* tag, const char* message)
    {
        g_logDeliveryQueue->submit("internalLoggingHook",
                                   [level, t = std::string(tag ? tag : ""), m = std::string(message ? message : "")]() {
                                       PFN_SONVEK_LOG_HOOK hook = g_loggingHook.load();
                                       if (hook != nullptr)
                                       {
                                           hook(static_cast<int>(level), t.c_str(), m.c_str());
                                       }
                                   },
                                   TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
    }
}

void internalLoggingHook(ILogger::Level level, const char* tag, const char* message)
{
    std::lock_guard<std::mutex> g(g_logRouteLock);
    if (g_logDeliveryQueue != nullptr)
    {
        queueLineLocked(level, tag, message);
        return;
    }
    if (g_queuedLogMessages.size() >= SonvekApi::MAX_HELD_BACK_LOG_LINES)
    {
        g_droppedHeldBackLines++;
        return;
    }
    g_queuedLogMessages.push_back({level, tag ? tag : "", message ? message : ""});
}

namespace SonvekApi
{
    uint64_t openLogDelivery(TaskExecutor* notificationQueue)
    {
        std::lock_guard<std::mutex> g(g_logRouteLock);
        g_logDeliveryQueue = notificationQueue;
        for (const _QueuedLoggingEntry_t& e : g_queuedLogMessages)
        {
            queueLineLocked(e.level, e.tag.c_str(), e.message.c_str());
        }
        g_queuedLogMessages.clear();
        g_queuedLogMessages.shrink_to_fit();
        uint64_t dropped = g_droppedHeldBackLines;
        g_droppedHeldBackLines = 0;
        return dropped;
    }

    void closeLogDelivery()
    {
        std::lock_guard<std::mutex> g(g_logRouteLock);
        g_logDeliveryQueue = nullptr;
    }

    void discardHeldBackLogLines()
    {
        std::lock_guard<std::mutex> g(g_logRouteLock);
        g_queuedLogMessages.clear();
        g_queuedLogMessages.shrink_to_fit();
        g_droppedHeldBackLines = 0;
    }

    size_t heldBackLogLineCount()
    {
        std::lock_guard<std::mutex> g(g_logRouteLock);
        return g_queuedLogMessages.size();
    }
}

extern "C" {

SONVEK_API int sonvekSetLoggingOutputOverride(const PFN_SONVEK_LOG_HOOK pfnHook)
{
    ConsoleLogger* logger = dynamic_cast<ConsoleLogger*>(g_logger);
    if (logger == nullptr)
    {
        return SONVEK_RESULT_OK;
    }
    if (pfnHook != nullptr)
    {
        g_loggingHook.store(pfnHook);
        logger->setOutputOverrideHook(internalLoggingHook);
    }
    else
    {
        logger->setOutputOverrideHook(nullptr);
    }
    return SONVEK_RESULT_OK;
}

SONVEK_API int sonvekSetLogLevel(int int1)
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

SONVEK_API int sonvekSetLogTagExtension(const char* str1)
{
    std::string ext(str1 ? str1 : "");
    if (g_logger != nullptr)
    {
        g_logger->setTagExtension(ext.empty() ? nullptr : ext.c_str());
    }
    return SONVEK_RESULT_OK;
}

SONVEK_API int sonvekEnableSyslog(int int1)
{
    if (g_logger != nullptr)
    {
        g_logger->setSyslogEnabled(int1 == 1);
    }
    return SONVEK_RESULT_OK;
}

SONVEK_API int sonvekLogMsg(int int1, const char* str1, const char* str2)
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

SONVEK_API ILogger* sonvekGetLoggerNative(void)
{
    return g_logger;
}

}
