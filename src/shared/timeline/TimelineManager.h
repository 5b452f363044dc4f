#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ConfigurationObjectsPolicy.h"
#include "IQuotaManager.h"
#include "RefPtr.h"
#include "Timeline.h"
#include "TimelineEvent.h"

struct sqlite3;
class IGroupTimelineEventNotifier;
class TaskExecutor;

// One stored event file found on disk.
struct EventFileInfo
{
    std::string     _dirName;                   // directory holding the file (the group's)
    std::string     _fileName;                  // full path
    int64_t         _ageInSecs = 0;             // now minus the modification time
    uint64_t        _sizeInBytes = 0;
    RefPtr<TimelineEvent> _eventInMemory;       // the timeline's active event for the file
    bool            _markedForDeletion = false;
};

// The .wav and .json files in the sub-directories of root (names beginning with "." skipped);
// returns their total size.
uint64_t gatherEventFiles(const std::string& root, std::vector<EventFileInfo>& files);

// The engine's owner of the recording store: the group timelines, the memory quota recordings draw
// from, the disk limit, and the grooming of stored events by age, count and disk space.
class TimelineManager : public IQuotaManager
{
public:
    TimelineManager();
    ~TimelineManager() override;

    size_t allocateQuotaBytes(size_t count) override;
    void releaseQuotaBytes(size_t count) override;

    void setGroupTimelineEventNotifier(IGroupTimelineEventNotifier* n) { _groupTimelineEventNotifier = n; }
    void setThisNodeId(const char* id) { _thisNodeId = (id != nullptr) ? id : ""; }
    const char* getThisNodeId() const { return _thisNodeId.c_str(); }
    void setIoTe(TaskExecutor* te) { _ioTe = te; }
    // How long stop() waits for the i/o queue to drain before it gives up with an error.
    void setStopWaitLimitMs(uint64_t ms) { _stopWaitLimitMs = ms; }

    bool configure(const ConfigurationObjects::EnginePolicyTimelines* configuration, sqlite3* database,
                   bool databaseMaintenanceRequired);
    bool start();
    // False when the i/o queue did not drain in time.
    bool stop();
    void performHousekeeping();

    // The group's timeline, made on first use, with one reference for the caller to release.
    Timeline* allocateTimeline(const char* groupId, const char* groupName);
    void unloadGroupTimeline(const char* groupId);

    void clearDatabaseTables();
    void purgeEvents();
    void rebuildDatabase();
    void groomEvents();

    sqlite3* getDatabase() const { return _database; }
    size_t getUsedMemBytes();

private:
    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;

    // Runs on the i/o queue: plans which stored events go (by age, count and disk space, never one
    // in progress), deletes their files and rows and tells the engine.
    void runGroomingPass();
    bool isEventInProgress(EventFileInfo& f);
    std::vector<EventFileInfo*> planGrooming(std::vector<EventFileInfo>& files, uint64_t totalBytes, size_t& marked);
    void deleteGroomedEvents(const std::vector<EventFileInfo*>& toDelete);
    void submitGroomingPass();
    bool waitForIoIdle();

    ConfigurationObjects::EnginePolicyTimelines     _configuration;
    bool                                            _started = false;
    std::recursive_mutex                            _lock;      // guards the map, the quota counters, the grooming stamp and a grooming pass
    std::map<std::string, RefPtr<Timeline>>         _timelines;
    size_t                                          _maxMemBytes = 0;
    size_t                                          _maxDiskBytes = 0;
    size_t                                          _usedMemBytes = 0;
    IGroupTimelineEventNotifier*                    _groupTimelineEventNotifier = nullptr;  // borrowed: the engine
    std::string                                     _thisNodeId;
    uint64_t                                        _lastGroomingTimestamp = 0;
    sqlite3*                                        _database = nullptr;    // borrowed: the engine's primary database
    bool                                            _databaseMaintenanceRequired = false;
    TaskExecutor*                                   _ioTe = nullptr;        // borrowed: the engine's "slowIo"
    uint64_t                                        _stopWaitLimitMs = 60000;
    std::atomic<int>                                _groomingTasksQueued{0};
};
