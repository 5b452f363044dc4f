#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ConfigurationObjectsEvents.h"
#include "RefPtr.h"
#include "ReferenceCountedObject.h"
#include "TimelineEvent.h"

struct sqlite3;
class IGroupTimelineEventNotifier;
class IQuotaManager;
class TaskExecutor;

// One group's part of the recording store: it makes the group's events, keeps the open ones until
// they are committed or abandoned, tells the engine about them, saves them and answers queries
// from the timeline_events table.
class Timeline : public ReferenceCountedObject
{
public:
    typedef enum
    {
        ntStarted = 1,
        ntUpdated = 2,
        ntEnded = 3
    } EventNotificationType_t;

    Timeline(const char* groupId, const char* groupName);
    ~Timeline() override;

    TimelineEvent* allocateEvent(ConfigurationObjects::TimelineEvent::EventType_t type,
                                 TimelineEvent::AttachmentType_t attachmentType,
                                 ConfigurationObjects::TimelineEvent::Direction_t direction, size_t maxMemBytes);
    void add(TimelineEvent* entry);
    // The open event of that id, held for the caller; empty when there is none.
    RefPtr<TimelineEvent> getActiveEvent(const char* id);
    void abandonEvent(TimelineEvent* event);
    void onEventCommitted(TimelineEvent* event);
    void fireEventNotification(EventNotificationType_t type, const char* pszEventJson);
    bool save();
    void clear();
    void performHousekeeping() {}
    std::string query(const char* params);

    bool canPerformSigningOperations() const;
    bool canPerformVerificationOperations() const;
    // Whether the PEM text names the same certificate as this timeline's signing certificate.
    bool isOwnSigningCertificate(const char* pem) const;

    void setGroupInfo(const char* groupId, const char* groupName);
    const std::string& getGroupId() const { return _groupId; }
    const std::string& getGroupName() const { return _groupName; }
    void setThisNodeId(const char* id) { _thisNodeId = (id != nullptr) ? id : ""; }
    const std::string& getThisNodeId() const { return _thisNodeId; }
    void setQuotaManager(IQuotaManager* qm) { _quotaManager = qm; }
    IQuotaManager* getQuotaManager() const { return _quotaManager; }
    void setGroupTimelineEventNotifier(IGroupTimelineEventNotifier* n) { _groupTimelineEventNotifier = n; }
    IGroupTimelineEventNotifier* getGroupTimelineEventNotifier() const { return _groupTimelineEventNotifier; }
    void setPersisted(bool persisted) { _persisted = persisted; }
    bool getPersisted() const { return _persisted; }
    void setStoragePath(const char* path) { _storagePath = (path != nullptr) ? path : ""; }
    const std::string& getStoragePath() const { return _storagePath; }
    void setSigningCertificate(const char* pem) { _signingCertificate = (pem != nullptr) ? pem : ""; }
    const std::string& getSigningCertificate() const { return _signingCertificate; }
    void setSigningKey(const char* pem) { _signingKey = (pem != nullptr) ? pem : ""; }
    const std::string& getSigningKey() const { return _signingKey; }
    void setDatabase(sqlite3* db) { _database = db; }
    sqlite3* getDatabase() const { return _database; }
    void setDisableSigningAndVerification(bool disable) { _disableSigningAndVerification = disable; }
    bool getDisableSigningAndVerification() const { return _disableSigningAndVerification; }
    void setIoTe(TaskExecutor* te) { _ioTe = te; }
    TaskExecutor* getIoTe() const { return _ioTe; }

private:
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    std::string                     _groupId;
    std::string                     _groupName;
    std::string                     _thisNodeId;
    std::recursive_mutex            _lock;                  // guards _activeEvents
    std::vector<RefPtr<TimelineEvent>> _activeEvents;
    IQuotaManager*                  _quotaManager = nullptr;                 // borrowed: the manager
    IGroupTimelineEventNotifier*    _groupTimelineEventNotifier = nullptr;   // borrowed: the engine
    std::atomic<bool>               _persisted{false};      // written from the event setters' threads
    std::string                     _storagePath;
    std::string                     _signingCertificate;
    std::string                     _signingKey;
    sqlite3*                        _database = nullptr;    // borrowed: the engine's primary database
    bool                            _disableSigningAndVerification = false;
    TaskExecutor*                   _ioTe = nullptr;        // borrowed: the manager's i/o queue
};
