/*
 * Switches PCM power measuring on and off for single groups and turns each core timer tick into
 * one JSON report for the host. The groups hold the tracking state themselves; the timer follows
 * them, so begin, end and a group's removal each ask the registry whether a tracked group remains.
 * With groups a and b, beginning a registers the timer, beginning b leaves it as it is, and it is
 * unregistered only when the second of them ends.
 */
#include "GroupPcmPower.h"

#include "EngineEvents.h"
#include "EngineText.h"
#include "EngineTimers.h"
#include "Group.h"
#include "GroupRegistry.h"
#include "Log.h"
#include "QueueAssert.h"

#include <nlohmann/json.hpp>

using EngineText::copyOf;

namespace
{
    constexpr const char* TAG = "Engine";
}

GroupPcmPower::GroupPcmPower(TaskExecutor& mainQueue, GroupRegistry& groups, EngineTimers& timers, EngineEvents& events)
    : _te(mainQueue), _groups(groups), _timers(timers), _events(events)
{
}

// No count is kept: the answer is read from the groups each time, so a tracked group that leaves
// the registry needs no correction here.
bool GroupPcmPower::isAnyGroupPcmPowerTracked()
{
    for (const auto& entry : _groups.entries())
    {
        if (entry.second.group->isPcmPowerTracked())
        {
            return true;
        }
    }
    return false;
}

void GroupPcmPower::beginGroupPcmPowerTracking(const char* pszId)
{
    _te.submit("beginGroupPcmPowerTracking", [this, id = copyOf(pszId)]() {
        Group* group = _groups.find(id.c_str());
        if (group == nullptr)
        {
            LOG_W(TAG, "beginGroupPcmPowerTracking/group '%s' not found", id.c_str());
            return;
        }
        LOG_D(TAG, "beginGroupPcmPowerTracking/starting pcm power tracking on group '%s'", id.c_str());
        // Asked before this group's own trackers go on; asked later, it would find this very group
        // and the timer would never be registered. A repeated begin finds true and registers
        // nothing more.
        const bool alreadyTracking = isAnyGroupPcmPowerTracked();
        group->trackInputPcmPower(true);
        group->trackOutputPcmPower(true);
        if (!alreadyTracking)
        {
            LOG_D(TAG, "beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer");
            _timers.registerForCoreTimer(this, PCM_POWER_REPORT_PERIOD_NANOS);
        }
    });
}

void GroupPcmPower::endGroupPcmPowerTracking(const char* pszId)
{
    _te.submit("endGroupPcmPowerTracking", [this, id = copyOf(pszId)]() {
        Group* group = _groups.find(id.c_str());
        if (group == nullptr)
        {
            LOG_W(TAG, "endGroupPcmPowerTracking/group '%s' not found", id.c_str());
            return;
        }
        LOG_D(TAG, "endGroupPcmPowerTracking/ending pcm power tracking on group '%s'", id.c_str());
        group->trackInputPcmPower(false);
        group->trackOutputPcmPower(false);
        // Asked after the trackers are off, so that this group no longer counts itself.
        if (!isAnyGroupPcmPowerTracked())
        {
            LOG_D(TAG, "endGroupPcmPowerTracking/no more pcm power tracking, stopping timer");
            _timers.unregisterFromHigResTimer(this, PCM_POWER_REPORT_PERIOD_NANOS);
        }
    });
}

// The group must already be out of the registry, since one still in the table would count as
// tracked and keep the timer running.
void GroupPcmPower::onPcmPowerTrackedGroupRemoved()
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (!isAnyGroupPcmPowerTracked())
    {
        LOG_D(TAG, "deleteGroup/no more pcm power tracking, stopping timer");
        _timers.unregisterFromHigResTimer(this, PCM_POWER_REPORT_PERIOD_NANOS);
    }
}

void GroupPcmPower::produceGroupPcmPowerLevelReport()
{
    nlohmann::json report = nlohmann::json::array();
    for (const auto& entry : _groups.entries())
    {
        Group* group = entry.second.group.get();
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
    // The text is a temporary that lives only until this call returns.
    _events.onEngineGroupByGroupPcmPowerLevels(report.dump().c_str());
}

void GroupPcmPower::onHighResTimerPreTick(uint64_t, uint64_t)
{
}

void GroupPcmPower::onHighResTimerTick(uint64_t, uint64_t)
{
    SV_ASSERT_ON_QUEUE(&_te);
    produceGroupPcmPowerLevelReport();
}

void GroupPcmPower::onHighResTimerPostTick(uint64_t, uint64_t)
{
}

void GroupPcmPower::onAddHighResTimerReference()
{
}

void GroupPcmPower::onReleaseHighResTimerReference()
{
}
