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
    size_t heldBackLogLineCount();
}
