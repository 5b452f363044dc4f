#pragma once

#include "HighResolutionTimer.h"
#include "TimerManager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class IHighResTimerNotification;
class TaskExecutor;

// The engine's timers: the shared high-resolution core timers, one per period, whose ticks reach
// every subscriber of the period on "engineMainQ" in pre-tick, tick, post-tick order; and the
// millisecond timer manager the housekeeper and the talkers' expiry checks use.
// Runs on: any thread for (un)registration, also from inside a tick; ticks are delivered on
// "engineMainQ". Registration is refused while the timers are not enabled (engine not started).
class EngineTimers
{
public:
    explicit EngineTimers(TaskExecutor& mainQueue);
    ~EngineTimers();

    EngineTimers(const EngineTimers&) = delete;
    EngineTimers& operator=(const EngineTimers&) = delete;

    // The engine's start and stop. Disabling stops no timer: clearAll does.
    void enable();
    void disable();

    void registerForCoreTimer(IHighResTimerNotification* fn, uint64_t durationNanos);
    void unregisterFromHigResTimer(IHighResTimerNotification* fn, uint64_t durationNanos);
    // Stops every core timer and gives back the registry's reference on each subscriber.
    void clearAll();

    TimerManager& timerManager() { return _timerManager; }

    // How many periods have a timer, and how many subscribers one period has.
    size_t coreTimerCount();
    size_t coreTimerSubscribers(uint64_t durationNanos);

private:
    struct _TimerRegistrantTracker_t
    {
        IHighResTimerNotification* _notificationFn = nullptr;   // borrowed; one reference taken through it
        uint64_t _ticksSoFar = 0;
    };

    struct _TimerTracker_t
    {
        bool _running = false;
        HighResolutionTimer _timer;
        std::vector<_TimerRegistrantTracker_t> _registrants;    // in registration order
    };

    static bool highResTimerCallbackHook(const void* ctx, uint64_t durationNanos);
    void notifyHighResTimerRegistrants(uint64_t durationNanos);
    void startTimer(uint64_t durationNanos);
    void deleteTracker(std::unique_ptr<_TimerTracker_t> tracker, uint64_t durationNanos);
    bool isRegisteredForCoreTimer(const _TimerTracker_t* tracker, uint64_t durationNanos,
                                  IHighResTimerNotification* fn);
    void deliverCoreTimerCycle(uint64_t durationNanos);

    TaskExecutor& _te;                              // borrowed: "engineMainQ", owned by the engine's queues
    std::atomic<bool> _enabled{false};              // read by the tick threads without a lock
    TimerManager _timerManager;
    std::recursive_mutex _timersWithALockMutex;     // guards _timersWithALock and every tracker in it
    std::unordered_map<uint64_t, std::unique_ptr<_TimerTracker_t>> _timersWithALock;
};
