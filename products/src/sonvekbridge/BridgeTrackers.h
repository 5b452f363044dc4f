#pragma once

// What the bridge server keeps for every bridge and group of the bridging document: the descriptor
// the engine should have, whether the engine's copy must go or be replaced, and the state the engine
// last reported. Everything here runs on "bridgeSrvMainQ": no lock.

#include "ConfigurationObjects.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class GroupTracker
{
public:
    typedef enum : int32_t
    {
        tsError = -1,
        tsNone = 0,
        tsOk = 1,
        tsCreating = 2,
        tsJoining = 3,
        tsLeft = 4,
        tsDisconnected = 5,
        tsDeleted = 6
    } State_t;

    // "?" for a value that names no state.
    static const char* getStateName(State_t s);

    // A group statistics payload, {"groupStats":{"rxTraffic":{...},"txTraffic":{...}}}, stored in
    // _stats. A payload cut short keeps what it did carry and leaves the rest as it was; one that is
    // not JSON changes nothing.
    void storeStatsReport(const std::string& payload, uint64_t wallclockMs);

    std::string _id;
    std::string _name;                      // as the tracker was created; later documents leave it
    State_t _state = tsNone;
    bool _requiresRecreate = false;
    bool _requiresDeletion = false;
    ConfigurationObjects::Group _group;     // the document's group, as adjusted by the document rules
    uint64_t _lastStatsReportWallclockMs = 0;
    ConfigurationObjects::GroupStats _stats;
};

class BridgeTracker
{
public:
    typedef enum : int32_t
    {
        tsError = -1,
        tsNone = 0,
        tsOk = 1,
        tsCreating = 2,
        tsDeleted = 3
    } State_t;

    static const char* getStateName(State_t s);

    std::string _id;
    std::string _name;
    State_t _state = tsNone;
    bool _requiresRecreate = false;
    bool _requiresDeletion = false;
    ConfigurationObjects::Bridge _bridge;
};

// Ordered by the ids' bytes: every walk goes in that order.
typedef std::map<std::string, std::unique_ptr<GroupTracker>> GroupTrackerMap_t;
typedef std::map<std::string, std::unique_ptr<BridgeTracker>> BridgeTrackerMap_t;

// The two maps. Trackers are made only by the document rules and removed only by the reconciliation
// and at stop.
class BridgeTrackers
{
public:
    // Null when no tracker has that id.
    GroupTracker* getTracker(const char* id);
    BridgeTracker* getBridge(const char* id);

    GroupTrackerMap_t& groups() { return _trackedGroups; }
    BridgeTrackerMap_t& bridges() { return _trackedBridges; }
    const GroupTrackerMap_t& groups() const { return _trackedGroups; }
    const BridgeTrackerMap_t& bridges() const { return _trackedBridges; }

    // Forgets every tracker, bridges first, each map in id order; no engine call.
    void forgetAll();

private:
    GroupTrackerMap_t _trackedGroups;
    BridgeTrackerMap_t _trackedBridges;
};
