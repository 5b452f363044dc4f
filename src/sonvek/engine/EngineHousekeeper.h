#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

class TaskExecutor;
class TimerManager;

// The housekeeper: a repeating millisecond timer that posts one housekeeping task a period on
// "engineMainQ", where the owner's periodic work runs; and when the next one is due.
// Runs on: "engineMainQ" (start, stop and the task); the timer thread only posts; the next due
// time is read from any thread.
class EngineHousekeeper
{
public:
    // The owner's periodic work, given the tick's monotonic milliseconds.
    typedef std::function<void(uint64_t nowMs)> Work_t;

    EngineHousekeeper(TaskExecutor& mainQueue, TimerManager& timers, Work_t work);

    EngineHousekeeper(const EngineHousekeeper&) = delete;
    EngineHousekeeper& operator=(const EngineHousekeeper&) = delete;

    void startHouseKeeper(int intervalMs);
    void stopHouseKeeper();
    void resetForInitialization();

    // Posts one housekeeping task; any thread.
    void performHousekeeping();
    // Monotonic milliseconds of the next tick at the policy's period; any thread.
    uint64_t getNextHouseKeeperTs(int intervalMs) const;

private:
    static bool houseKeeperTimerCallbackHook(uint64_t hnd, const void* ctx);
    void runHousekeepingTask();

    TaskExecutor& _te;                          // borrowed: "engineMainQ"
    TimerManager& _timers;                      // borrowed: the engine's millisecond timers
    const Work_t _work;
    bool _houseKeeperRunning = false;
    uint64_t _houseKeeperTimer = 0;
    std::atomic<uint64_t> _lastHouseKeeperTs{0};
};
