#pragma once

#include "IHighResTimerNotification.h"

#include <cstdint>

class EngineEvents;
class EngineTimers;
class GroupRegistry;
class TaskExecutor;

// Group-by-group PCM power levels: while any group is tracked this part subscribes to the shared
// 100 ms core timer and reports every tracked group's captured and played power on each tick.
// Runs on: "engineMainQ"; the requests are posted from any thread, the ticks arrive on the queue.
class GroupPcmPower : public IHighResTimerNotification
{
public:
    static constexpr uint64_t PCM_POWER_REPORT_PERIOD_NANOS = 100000000;

    GroupPcmPower(TaskExecutor& mainQueue, GroupRegistry& groups, EngineTimers& timers, EngineEvents& events);

    GroupPcmPower(const GroupPcmPower&) = delete;
    GroupPcmPower& operator=(const GroupPcmPower&) = delete;

    void beginGroupPcmPowerTracking(const char* pszId);
    void endGroupPcmPowerTracking(const char* pszId);
    // A group left the registry with its trackers: an engine left with nothing to measure would
    // otherwise report "[]" every 100 ms until it stops.
    void onPcmPowerTrackedGroupRemoved();

    void onHighResTimerPreTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
    void onHighResTimerTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
    void onHighResTimerPostTick(uint64_t durationNanos, uint64_t ticksSoFar) override;
    // The engine owns this part: the timers' references need not keep it.
    void onAddHighResTimerReference() override;
    void onReleaseHighResTimerReference() override;

private:
    bool isAnyGroupPcmPowerTracked();
    void produceGroupPcmPowerLevelReport();

    TaskExecutor& _te;          // borrowed: "engineMainQ"
    GroupRegistry& _groups;     // borrowed: parts of the same engine
    EngineTimers& _timers;
    EngineEvents& _events;
};
