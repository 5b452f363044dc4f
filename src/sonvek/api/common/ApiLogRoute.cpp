#include "ApiLogging.h"

#include "ApiEngineLife.h"
#include "NeverDestroyed.h"
#include "SonvekInterface.h"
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

    std::atomic<SonvekApi::LogLineConsumer_t> g_logLineConsumer{nullptr};

    // Guards the held-back lines and the queue the hook hands lines to. The hook runs under the
    // logger's lock, so nothing done while holding this one may log.
    std::mutex g_logRouteLock;
    TaskExecutor* g_logDeliveryQueue = nullptr;
    // Never destroyed: it must outlive the static destructors that may run before the library's exit.
    // Kept in the library's own storage (and emptied by the teardown), so a library unloaded with
    // dlclose leaves no block behind.
    NeverDestroyed<std::vector<_QueuedLoggingEntry_t>> g_heldBackLines;
    std::vector<_QueuedLoggingEntry_t>& g_queuedLogMessages = g_heldBackLines.object;
    uint64_t g_droppedHeldBackLines = 0;

    thread_local int t_routeBypassDepth = 0;

    // Set at the process's exit, never cleared: the host may no longer run its hook.
    std::atomic<bool> g_hostLogDeliveryEnded{false};

    void queueLineLocked(ILogger::Level level, const char* tag, const char* message)
    {
        g_logDeliveryQueue->submit("internalLoggingHook",
                                   [level, t = std::string(tag ? tag : ""), m = std::string(message ? message : "")]() {
                                       if (g_hostLogDeliveryEnded.load())
                                       {
                                           return;
                                       }
                                       SonvekApi::LogLineConsumer_t consumer = g_logLineConsumer.load();
                                       if (consumer != nullptr)
                                       {
                                           SonvekApi::HostCallbackMark mark;
                                           consumer(static_cast<int>(level), t.c_str(), m.c_str());
                                       }
                                   },
                                   TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX);
    }
}

// The host that set a hook sent the lines there and nowhere else: a line the hook can no longer take
// is dropped, never written to a descriptor the host may have given another use (a daemon's data file
// can be its descriptor 2).
void internalLoggingHook(ILogger::Level level, const char* tag, const char* message)
{
    if (t_routeBypassDepth > 0 || g_hostLogDeliveryEnded.load())
    {
        return;
    }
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
    void setLogLineConsumer(LogLineConsumer_t consumer)
    {
        g_logLineConsumer.store(consumer);
    }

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

    void endHostLogDelivery()
    {
        g_hostLogDeliveryEnded.store(true);
    }

    void discardHeldBackLogLines()
    {
        std::lock_guard<std::mutex> g(g_logRouteLock);
        g_queuedLogMessages.clear();
        g_queuedLogMessages.shrink_to_fit();
        g_droppedHeldBackLines = 0;
    }

    LogRouteBypass::LogRouteBypass()
    {
        t_routeBypassDepth++;
    }

    LogRouteBypass::~LogRouteBypass()
    {
        t_routeBypassDepth--;
    }

    size_t heldBackLogLineCount()
    {
        std::lock_guard<std::mutex> g(g_logRouteLock);
        return g_queuedLogMessages.size();
    }
}

extern "C" {

SONVEK_API ILogger* sonvekGetLoggerNative(void)
{
    return g_logger;
}

}
