#pragma once

#include "ConfigurationObjects.h"
#include "RefPtr.h"

#include <cstddef>
#include <cstdint>

class GroupContext;
class Timeline;
class TimelineEvent;

// Runs on: engineMainQ. The group's timeline, when its configuration records one and the engine
// keeps timelines: the audio events its transmissions and talkers are recorded in, the answers to
// timeline report requests, and the application's own events.
class GroupTimeline
{
public:
    explicit GroupTimeline(GroupContext& ctx);
    ~GroupTimeline();

    GroupTimeline(const GroupTimeline&) = delete;
    GroupTimeline& operator=(const GroupTimeline&) = delete;

    // Asks the engine for the group's timeline when the configuration records one.
    void open();
    Timeline* get() const { return _timeline.get(); }

    // A new audio event listed in the timeline, or null without a timeline. The timeline holds the
    // event's only reference until it is committed or abandoned: a holder adds its own.
    TimelineEvent* allocateAudioEvent(ConfigurationObjects::TimelineEvent::Direction_t direction);

    void generateTimelineReport(const char* pszJsonParams);
    // The bytes are the caller's; the event keeps its own copy.
    void addTimelineEvent(const char* pszParams, const uint8_t* blobData, size_t blobSize);
    void updateTimelineEvent(const char* pszParams, const uint8_t* blobData, size_t blobSize);
    void deleteTimelineEvent(const char* pszParams);

private:
    GroupContext& _ctx;
    RefPtr<Timeline> _timeline;     // counted: the engine's timeline manager holds another
};
