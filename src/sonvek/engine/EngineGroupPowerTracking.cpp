// Group-by-group PCM power levels: while any group is tracked the engine subscribes itself to the
// shared 100 ms core timer and reports every tracked group's captured and played power on each tick.

#include "Engine.h"

#include "Group.h"
#include "ILogger.h"

#include <nlohmann/json.hpp>

#include <string>

namespace
{
    const char* TAG = "Engine";

    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }
}

#define SV_SUBMIT(NAME, ...) _te->submit(NAME, __VA_ARGS__, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX)

// Decides both when the timer starts and when it stops. It ends at the first tracked group, and an
// empty table gives false.
bool Engine::isAnyGroupPcmPowerTracked()
{
    for (const auto& entry : _groupsById)
    {
        if (entry.second->isPcmPowerTracked())
        {
            return true;
        }
    }
    return false;
}

void Engine::beginGroupPcmPowerTracking(const char* pszId)
{
    SV_SUBMIT("beginGroupPcmPowerTracking", [this, id = copyOf(pszId)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "beginGroupPcmPowerTracking/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "beginGroupPcmPowerTracking/starting pcm power tracking on group '%s'", id.c_str());
        // Must be read before this group's tracking is switched on, or the group would count
        // itself and the timer would not start. With groups A and B, beginning A finds none
        // tracked and starts the timer, and beginning B leaves it running.
        const bool alreadyTracking = isAnyGroupPcmPowerTracked();
        group->trackInputPcmPower(true);
        group->trackOutputPcmPower(true);
        if (!alreadyTracking)
        {
            if (g_logger) g_logger->d(TAG, "beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer");
            registerForCoreTimer(static_cast<IHighResTimerNotification*>(this), PCM_POWER_REPORT_PERIOD_NANOS);
        }
    });
}

void Engine::endGroupPcmPowerTracking(const char* pszId)
{
    SV_SUBMIT("endGroupPcmPowerTracking", [this, id = copyOf(pszId)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "endGroupPcmPowerTracking/group '%s' not found", id.c_str());
            return;
        }
        if (g_logger) g_logger->d(TAG, "endGroupPcmPowerTracking/ending pcm power tracking on group '%s'", id.c_str());
        group->trackInputPcmPower(false);
        group->trackOutputPcmPower(false);
        // Asked after this group's tracking is off, so that it no longer counts. With A and B
        // tracked, ending A keeps the timer for B, and ending B stops it.
        if (!isAnyGroupPcmPowerTracked())
        {
            if (g_logger) g_logger->d(TAG, "endGroupPcmPowerTracking/no more pcm power tracking, stopping timer");
            unregisterFromHigResTimer(static_cast<IHighResTimerNotification*>(this), PCM_POWER_REPORT_PERIOD_NANOS);
        }
    });
}

// Runs when a group leaves the table: its trackers go with it, and an engine left with nothing to
// measure would otherwise report "[]" every 100 ms until it stops.
void Engine::onPcmPowerTrackedGroupRemoved()
{
    // The group must already be out of the table when this is called; otherwise it could still
    // count as tracked and keep the timer running.
    if (!isAnyGroupPcmPowerTracked())
    {
        if (g_logger) g_logger->d(TAG, "deleteGroup/no more pcm power tracking, stopping timer");
        unregisterFromHigResTimer(static_cast<IHighResTimerNotification*>(this), PCM_POWER_REPORT_PERIOD_NANOS);
    }
}

void Engine::produceGroupPcmPowerLevelReport()
{
    // Starting from an array gives a list even when no group is tracked: the report is then "[]"
    // and not null. Each tracked group adds one object with its id and two levels, in the order of
    // the table.
    nlohmann::json report = nlohmann::json::array();
    for (const auto& entry : _groupsById)
    {
        Group* group = entry.second;
        if (!group->isPcmPowerTracked())
        {
            continue;
        }
        nlohmann::json item = nlohmann::json::object();
        item["id"] = entry.first;
        item["in"] = group->getInputPcmPower();
        item["out"] = group->getOutputPcmPower();
        report.push_back(item);
    }
    // The dumped text is a temporary that lives until this call returns, which is enough because
    // the event copies it into its own task.
    onEngineGroupByGroupPcmPowerLevels(report.dump().c_str());
}

void Engine::onHighResTimerPreTick(uint64_t, uint64_t)
{
}

// The tick's two values are not used: the report holds the levels as they are read during this
// call.
void Engine::onHighResTimerTick(uint64_t, uint64_t)
{
    produceGroupPcmPowerLevelReport();
}

void Engine::onHighResTimerPostTick(uint64_t, uint64_t)
{
}

// Both reference hooks are empty, so being registered with the timer does not keep the engine
// alive. Its registration has to be withdrawn before the engine goes.
void Engine::onAddHighResTimerReference()
{
}

void Engine::onReleaseHighResTimerReference()
{
}
