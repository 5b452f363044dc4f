/*
 * Takes the group's timeline from the engine once, in open(), and passes event allocation, report
 * queries and the application's events through it. A group may well have no timeline: allocation
 * then returns null, a report request is answered with the failure notice, and an application
 * event is dropped. The methods that use the timeline assert the group's queue, so it needs no
 * lock.
 */
#include "GroupTimeline.h"

#include "GroupContext.h"
#include "IGroupEngine.h"
#include "Log.h"
#include "QueueAssert.h"
#include "Timeline.h"
#include "TimelineEvent.h"

#include <algorithm>

namespace
{
    const char* TAG = "Group";
}

GroupTimeline::GroupTimeline(GroupContext& ctx) : _ctx(ctx)
{
}

GroupTimeline::~GroupTimeline() = default;

void GroupTimeline::open()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (!_ctx.configuration().timeline.enabled)
    {
        return;
    }
    // adopt takes over the reference that comes with the returned pointer; the plain constructor
    // used in addTimelineEvent adds one instead.
    _timeline = RefPtr<Timeline>::adopt(
        _ctx.engine()->allocateTimeline(_ctx.id().c_str(), _ctx.configuration().name.c_str()));
    if (!_timeline)
    {
        LOG_W(TAG, "configure: timeline recording enabled but no timeline object available (likely disabled in engine policy)");
    }
}

TimelineEvent* GroupTimeline::allocateAudioEvent(ConfigurationObjects::TimelineEvent::Direction_t direction)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (!_timeline)
    {
        return nullptr;
    }
    // A negative limit counts as 0. The cast comes before the multiplication because 3000 MB is
    // 3,000,000,000 bytes, more than a 32-bit int holds.
    const size_t maxBytes =
        static_cast<size_t>(std::max(0, _ctx.engine()->getEnginePolicy()->timelines.maxAudioEventMemMb)) * 1000000;
    // With recordAudio off the transmission is still listed, as an event that carries JSON only.
    return _timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio,
                                    _ctx.configuration().timeline.recordAudio ? TimelineEvent::atAudio
                                                                              : TimelineEvent::atJson,
                                    direction, maxBytes);
}

void GroupTimeline::generateTimelineReport(const char* pszJsonParams)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (!_timeline)
    {
        _ctx.engine()->onGroupTimelineReportFailed(_ctx.id().c_str(), nullptr);
        return;
    }
    std::string report = _timeline->query(pszJsonParams);
    _ctx.engine()->onGroupTimelineReport(_ctx.id().c_str(), report.c_str(), nullptr);
}

void GroupTimeline::addTimelineEvent(const char* pszParams, const uint8_t* blobData, size_t blobSize)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    LOG_D(TAG, "addTimelineEvent");
    if (!_timeline)
    {
        return;
    }

    // The timeline's own reference goes when the commit hands the event back; ours keeps it to the end.
    RefPtr<TimelineEvent> ev(_timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etUser,
                                                      TimelineEvent::atJson,
                                                      ConfigurationObjects::TimelineEvent::dNone, 0));
    if (!ev)
    {
        return;
    }
    ev->setJsonAttachment(pszParams);
    // The blob is optional: a null pointer or a zero size leaves an event with its JSON alone.
    if (blobData != nullptr && blobSize > 0)
    {
        ev->setBlobAttachment(blobData, blobSize);
        ev->markDirty();
    }
    ev->commit();
}

void GroupTimeline::updateTimelineEvent(const char*, const uint8_t*, size_t)
{
    LOG_E(TAG, "updateTimelineEvent is not supported at this time");
}

void GroupTimeline::deleteTimelineEvent(const char*)
{
    // The text is the one operators already search their logs for.
    LOG_E(TAG, "deleteimelineEvent is not supported at this time");
}
