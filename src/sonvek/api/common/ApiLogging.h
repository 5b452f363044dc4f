#pragma once

#include "ILogger.h"

#include <cstddef>
#include <cstdint>

class TaskExecutor;

// The output override the logger calls under its lock: queues the line on "apiNotificationQ", or
// holds it back while that queue does not exist.
void internalLoggingHook(ILogger::Level level, const char* tag, const char* message);

namespace SonvekApi
{
    // Held-back lines are bounded like the logger's own queue; the rest are counted.
    constexpr size_t MAX_HELD_BACK_LOG_LINES = 8192;

    // The binding's delivery of one routed line to its host, on "apiNotificationQ". A line goes to
    // the consumer that is set when its task runs; none set, it is dropped.
    typedef void (*LogLineConsumer_t)(int level, const char* tag, const char* message);
    void setLogLineConsumer(LogLineConsumer_t consumer);

    // From now on lines go to this queue; the held-back ones are queued first, in order. Answers
    // how many were dropped for the bound.
    uint64_t openLogDelivery(TaskExecutor* notificationQueue);
    // Lines are held back again (the queue is about to stop).
    void closeLogDelivery();
    void discardHeldBackLogLines();
    // The process is ending: the host's log hook is called no more, and every line, those already
    // queued for it too, is dropped.
    void endHostLogDelivery();
    size_t heldBackLogLineCount();

    // While one is alive on a thread, that thread's lines stay out of the route and are dropped. A
    // binding's delivery wraps its own lookup of the host's log method in one: a failed lookup logs
    // an error, and that line routed back to the same failing delivery would never end.
    class LogRouteBypass
    {
    public:
        LogRouteBypass();
        ~LogRouteBypass();
        LogRouteBypass(const LogRouteBypass&) = delete;
        LogRouteBypass& operator=(const LogRouteBypass&) = delete;
    };

    // The settings both bindings give their hosts. Each answers SONVEK_RESULT_OK unless it says
    // otherwise; without a process logger they change nothing.
    // Installs the route with this consumer (null: removes the route, the consumer stays).
    int setLogRoute(LogLineConsumer_t consumer);
    // SONVEK_RESULT_INVALID_PARAMETERS for a level outside fatal (0) to debug (4).
    int setLogLevel(int level);
    int setLogTagExtension(const char* text);
    // Only 1 switches syslog on.
    int enableSyslog(int on);
    int enableNotifications(int on);
    // One host line at the level it names, its text verbatim; an unknown level gives a fatal line
    // saying so. SONVEK_RESULT_NOT_INITIALIZED before the library is initialised.
    int logMessage(const char* callName, int level, const char* tag, const char* message);
    // Queued: the watchdog switch runs ahead of every call already waiting.
    int enableWatchdog(const char* callName, int on);
    int platformNotifyChanges(const char* callName, const char* jsonChangesArray);
}
