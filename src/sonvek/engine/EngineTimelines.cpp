/*
 * Holds the store of recorded group timelines between start and stop, all on the main queue. Start
 * keeps a store only after it has been configured and started. While none is held, allocation
 * gives null, and unloading, housekeeping and stopping do nothing. Housekeeping calls are
 * throttled here by the clock value the caller passes in.
 */
#include "EngineTimelines.h"

#include "ConfigurationObjects.h"
#include "Log.h"
#include "QueueAssert.h"
#include "TimelineManager.h"

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr uint64_t TIMELINE_HOUSEKEEPING_MS = 5000;
}

EngineTimelines::EngineTimelines(TaskExecutor& mainQueue, TaskExecutor& slowIo) : _te(mainQueue), _slowIo(slowIo)
{
}

EngineTimelines::~EngineTimelines() = default;

void EngineTimelines::start(const ConfigurationObjects::EnginePolicyTimelines& policy, sqlite3* database,
                            bool databaseMaintenanceRequired, const char* nodeId,
                            IGroupTimelineEventNotifier* notifier)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (!policy.enabled)
    {
        LOG_I(TAG, "timeline recording has been disabled");
        return;
    }

    std::unique_ptr<TimelineManager> tm(new TimelineManager());
    tm->setIoTe(&_slowIo);
    tm->setThisNodeId(nodeId);
    tm->setGroupTimelineEventNotifier(notifier);
    // A store that fails to configure is freed with the local pointer and never becomes the
    // member.
    if (tm->configure(&policy, database, databaseMaintenanceRequired))
    {
        tm->start();
        _timelineManager = std::move(tm);
    }
}

void EngineTimelines::stop()
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (_timelineManager)
    {
        _timelineManager->stop();
        _timelineManager.reset();
    }
}

Timeline* EngineTimelines::allocateTimeline(const char* groupId, const char* groupName)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (!_timelineManager)
    {
        return nullptr;
    }
    return _timelineManager->allocateTimeline(groupId, groupName);
}

void EngineTimelines::unloadGroupTimeline(const char* groupId)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (_timelineManager)
    {
        _timelineManager->unloadGroupTimeline(groupId);
    }
}

void EngineTimelines::performHousekeeping(uint64_t nowMs)
{
    SV_ASSERT_ON_QUEUE(&_te);
    // The stamp moves only when grooming runs, so skipped calls do not delay it: after a run at
    // 12000, a call at 16999 is skipped and one at 17000 grooms.
    if (_timelineManager && (nowMs - _lastTimelineManagerHousekeeping) >= TIMELINE_HOUSEKEEPING_MS)
    {
        _lastTimelineManagerHousekeeping = nowMs;
        _timelineManager->performHousekeeping();
    }
}
