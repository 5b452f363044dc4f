#pragma once

#include "SonvekSemaphore.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Any number of one-shot and repeating millisecond timers served by one thread, "timerManager".
// Callbacks run on that thread without the lock held, so they may set, cancel or restart timers;
// they should stay short and post real work to a task queue. The thread sleeps until the nearest
// expiry; what the callbacks of one pass post through TaskBatch reaches each queue as one task.
class TimerManager
{
public:
    typedef bool (*CALLBACK_FN)(uint64_t id, const void* ctx);

    struct TimerEvent
    {
        uint64_t id;
        CALLBACK_FN fn;
        const void* ctx;
        uint64_t ms;
        uint64_t expiresAt;             // monotonic milliseconds
        bool repeat;
        bool aligned;                   // expires on the multiples of ms of the monotonic clock
    };

    TimerManager() = default;
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;
    virtual ~TimerManager();

    // Timers set before start are kept and served once the thread runs.
    void start();
    // Ends the thread and frees every timer; a later start begins with none, ids keep counting.
    void stop();

    uint64_t setTimer(CALLBACK_FN fn, const void* ctx, uint64_t ms, bool repeat);
    // A repeating timer that expires on the multiples of ms of the monotonic millisecond clock (the
    // first within ms from now; one that fell behind skips what it missed): every such timer of one
    // period fires in the same pass, so many users of one period wake the thread, and the queue
    // they post to, once per period between them.
    uint64_t setAlignedTimer(CALLBACK_FN fn, const void* ctx, uint64_t ms);
    void cancelTimer(uint64_t id);
    void restartTimer(uint64_t id);

private:
    static constexpr uint64_t IDLE_SLEEP_MS = 600000;

    void timerThread();
    void determineCurrentSleepTime();
    void clearTimers();
    void clearTrash();
    static uint64_t getNowMs();
    static uint64_t nextAlignedExpiry(uint64_t now, uint64_t ms);

    std::atomic<bool> _running{false};
    std::thread _threadHandle;
    std::map<uint64_t, TimerEvent*> _timers;    // owned
    std::mutex _lock;                   // guards _timers, _id, _currentSleepTime and _trash
    uint64_t _id = 0;
    SonvekSemaphore _wakeUpSem;
    uint64_t _currentSleepTime = IDLE_SLEEP_MS;
    // Removed from _timers but possibly still collected by the pass in progress; freed by the
    // timer thread after the pass.
    std::vector<TimerEvent*> _trash;    // owned
};
