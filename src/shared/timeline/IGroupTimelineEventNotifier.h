#pragma once

// Receives what the timeline store has to tell about a group's recorded events. The store always
// passes null as the third argument; implementations copy the texts and return at once, as they
// may be called from any thread.
class IGroupTimelineEventNotifier
{
public:
    virtual ~IGroupTimelineEventNotifier() = default;

    virtual void onGroupTimelineEventStarted(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventUpdated(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineEventEnded(const char* groupId, const char* eventJson, const char* extra) = 0;
    virtual void onGroupTimelineGroomed(const char* groupId, const char* json, const char* extra) = 0;
};
