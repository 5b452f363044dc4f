// The group's answers to report requests and the application's own timeline events. Everything here
// runs on the engine queue, where the receive and transmit work also writes the counters.

#include "Group.h"

#include "IGroupEngine.h"
#include "ILogger.h"
#include "Timeline.h"
#include "TimelineEvent.h"

namespace
{
    const char* TAG = "Group";
}

void Group::generateTimelineReport(const char* pszJsonParams)
{
    if (_timeline == nullptr)
    {
        _pEngine->onGroupTimelineReportFailed(_id.c_str(), nullptr);
        return;
    }
    std::string report = _timeline->query(pszJsonParams);
    _pEngine->onGroupTimelineReport(_id.c_str(), report.c_str(), nullptr);
}

void Group::generateHealthReport()
{
    _healthReport.id = _id;
    _pEngine->onGroupHealthReport(_id.c_str(), _healthReport.serializeWrapped(-1).c_str(), nullptr);
}

void Group::generateStatsReport()
{
    ConfigurationObjects::GroupStats stats;
    stats.id = _id;
    stats.rxTraffic = _rxTraffic;
    stats.txTraffic = _txTraffic;
    _pEngine->onGroupStatsReport(_id.c_str(), stats.serializeWrapped(-1).c_str(), nullptr);
}

void Group::addTimelineEvent(const char* pszParams, const uint8_t* blobData, size_t blobSize)
{
    if (g_logger) g_logger->d(TAG, "addTimelineEvent");
    if (_timeline == nullptr)
    {
        return;
    }

    TimelineEvent* ev = _timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etUser, TimelineEvent::atJson,
                                                 ConfigurationObjects::TimelineEvent::dNone, 0);
    if (ev == nullptr)
    {
        return;
    }
    // The timeline's own reference goes when the commit hands the event back; ours keeps it to the end.
    ev->__add_a_reference();
    ev->setJsonAttachment(pszParams);
    if (blobData != nullptr && blobSize > 0)
    {
        ev->setBlobAttachment(blobData, blobSize);
        ev->markDirty();
    }
    ev->commit();
    ev->__release_a_reference();
}

void Group::updateTimelineEvent(const char*, const uint8_t*, size_t)
{
    if (g_logger) g_logger->e(TAG, "updateTimelineEvent is not supported at this time");
}

void Group::deleteTimelineEvent(const char*)
{
    // The text is the one operators already search their logs for.
    if (g_logger) g_logger->e(TAG, "deleteimelineEvent is not supported at this time");
}
