#pragma once

#include <cstdint>
#include <memory>

class IGroupTimelineEventNotifier;
class TaskExecutor;
class Timeline;
class TimelineManager;
struct sqlite3;

namespace ConfigurationObjects
{
    class EnginePolicyTimelines;
}

// The recorded timelines of the groups: the timeline store that the engine runs while it is started
// with timelines on, its groups' timelines and its periodic grooming.
// Runs on: "engineMainQ"; the store does its file and database work on "slowIo".
class EngineTimelines
{
public:
    EngineTimelines(TaskExecutor& mainQueue, TaskExecutor& slowIo);
    ~EngineTimelines();

    EngineTimelines(const EngineTimelines&) = delete;
    EngineTimelines& operator=(const EngineTimelines&) = delete;

    // A store is kept only when it configures; without one the groups record nothing.
    void start(const ConfigurationObjects::EnginePolicyTimelines& policy, sqlite3* database,
               bool databaseMaintenanceRequired, const char* nodeId, IGroupTimelineEventNotifier* notifier);
    void stop();

    // Null when no store runs; otherwise one reference for the caller.
    Timeline* allocateTimeline(const char* groupId, const char* groupName);
    void unloadGroupTimeline(const char* groupId);
    // The housekeeper's call; the store grooms every five seconds.
    void performHousekeeping(uint64_t nowMs);

private:
    TaskExecutor& _te;                                  // borrowed: "engineMainQ"
    TaskExecutor& _slowIo;                              // borrowed: "slowIo"
    std::unique_ptr<TimelineManager> _timelineManager;  // owned while started with timelines on
    uint64_t _lastTimelineManagerHousekeeping = 0;
};
