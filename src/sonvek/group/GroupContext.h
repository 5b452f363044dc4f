#pragma once

#include "ConfigurationObjects.h"
#include "RefPtr.h"
#include "ReferenceCountedObject.h"

#include <cstdint>
#include <functional>
#include <string>

class Group;
class IGroupEngine;
class TaskExecutor;

// Runs on: engineMainQ. The group's identity, configuration and life as every part of the group
// reads them: set by the group while it is made and configured, the join flags on the queue. The
// configuration's receive controls are changed in place by the talkers' part only.
class GroupContext
{
public:
    // group: the owner, whose reference count keeps every part alive.
    explicit GroupContext(Group* group);

    GroupContext(const GroupContext&) = delete;
    GroupContext& operator=(const GroupContext&) = delete;

    void setEngine(IGroupEngine* engine) { _engine = engine; }
    void setTaskExecutor(TaskExecutor* te) { _te = te; }
    void setId(const char* id) { _id = (id != nullptr) ? id : ""; }
    void setNumericId(uint64_t id) { _numericId = id; }
    void setConfiguration(const ConfigurationObjects::Group& cfg) { _configuration = cfg; }
    void setJoined(bool joined) { _joined = joined; }
    void setLeaving(bool leaving) { _leaving = leaving; }

    IGroupEngine* engine() const { return _engine; }
    TaskExecutor* te() const { return _te; }
    Group* group() const { return _group; }
    const std::string& id() const { return _id; }
    uint64_t numericId() const { return _numericId; }
    const ConfigurationObjects::Group& configuration() const { return _configuration; }
    ConfigurationObjects::Group& mutableConfiguration() { return _configuration; }
    ConfigurationObjects::Group::Type_t type() const { return _configuration.type; }
    bool joined() const { return _joined; }
    bool leaving() const { return _leaving; }

    // A reference on the group for whatever must keep it alive: a posted task, an armed timer.
    RefPtr<ReferenceCountedObject> keepAlive() const;
    // Posts fn on the queue holding a reference on the group until it has run or been dropped; false
    // when the queue took nothing.
    bool post(const char* name, std::function<void()> fn) const;
    // The engine's timer registry holds one reference on a registered subscriber: taken here, given
    // back by the matching release (any thread).
    void addTimerReference() const;
    void releaseTimerReference() const;

private:
    Group* _group;                                  // the owner
    ReferenceCountedObject* _lifetime;              // the owner's count
    IGroupEngine* _engine = nullptr;                // borrowed: the engine outlives its groups
    TaskExecutor* _te = nullptr;                    // borrowed: "engineMainQ"
    std::string _id;
    uint64_t _numericId = 0;
    ConfigurationObjects::Group _configuration;
    bool _joined = false;
    bool _leaving = false;
};
