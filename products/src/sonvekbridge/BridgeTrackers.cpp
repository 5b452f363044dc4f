/*
 * Looks up, names and empties the records kept for bridges and groups, and files the traffic
 * counts that a group's statistics payload reports. The maps own the trackers through unique_ptr,
 * so a pointer handed out by a lookup is valid only until its entry is removed.
 */
#include "BridgeTrackers.h"

#include "Log.h"

#include <nlohmann/json.hpp>

namespace
{
    const char* const TAG = "BridgeServer";

    const char* const GROUP_STATE_NAMES[] = {"Error", "None", "OK", "Creating", "Joining", "Left", "Disconnected",
                                             "Deleted"};
    const char* const BRIDGE_STATE_NAMES[] = {"Error", "None", "OK", "Creating", "Deleted"};

    // Each count that is absent or not a number reads as 0.
    void readTrafficCounter(const nlohmann::json& j, ConfigurationObjects::TrafficCounter& out)
    {
        ConfigurationObjects::TrafficCounter c;
        // The counter is read from text, so the parsed value is dumped again. Filling a local
        // first means out is replaced whole, never left half read.
        if (!c.deserialize(j.dump().c_str()))
        {
            c.clear();
        }
        out = c;
    }
}

const char* GroupTracker::getStateName(State_t s)
{
    // The enum starts at -1, so states are shifted by one: tsError gives index 0, tsDeleted (6)
    // gives 7, the last name. Names and enum must keep the same order.
    const int i = static_cast<int>(s) + 1;
    return (i >= 0 && i < static_cast<int>(sizeof(GROUP_STATE_NAMES) / sizeof(GROUP_STATE_NAMES[0])))
               ? GROUP_STATE_NAMES[i]
               : "?";
}

const char* BridgeTracker::getStateName(State_t s)
{
    const int i = static_cast<int>(s) + 1;
    return (i >= 0 && i < static_cast<int>(sizeof(BRIDGE_STATE_NAMES) / sizeof(BRIDGE_STATE_NAMES[0])))
               ? BRIDGE_STATE_NAMES[i]
               : "?";
}

void GroupTracker::storeStatsReport(const std::string& payload, uint64_t wallclockMs)
{
    // With exceptions turned off, bad JSON comes back as a discarded value.
    const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object())
    {
        return;
    }
    auto stats = j.find("groupStats");
    if (stats == j.end())
    {
        return;
    }
    // The time is stamped once "groupStats" is present, even if the traffic counts below turn out
    // to be missing.
    _lastStatsReportWallclockMs = wallclockMs;
    if (!stats->is_object())
    {
        return;
    }
    auto rx = stats->find("rxTraffic");
    if (rx == stats->end())
    {
        return;
    }
    readTrafficCounter(*rx, _stats.rxTraffic);
    auto tx = stats->find("txTraffic");
    if (tx == stats->end())
    {
        return;
    }
    readTrafficCounter(*tx, _stats.txTraffic);
}

GroupTracker* BridgeTrackers::getTracker(const char* id)
{
    auto it = _trackedGroups.find((id != nullptr) ? id : "");
    return (it == _trackedGroups.end()) ? nullptr : it->second.get();
}

BridgeTracker* BridgeTrackers::getBridge(const char* id)
{
    auto it = _trackedBridges.find((id != nullptr) ? id : "");
    return (it == _trackedBridges.end()) ? nullptr : it->second.get();
}

void BridgeTrackers::forgetAll()
{
    for (const auto& b : _trackedBridges)
    {
        LOG_D(TAG, "doCleanup deleting bridge %s", b.second->_id.c_str());
    }
    _trackedBridges.clear();
    for (const auto& g : _trackedGroups)
    {
        LOG_D(TAG, "doCleanup deleting group %s", g.second->_id.c_str());
    }
    _trackedGroups.clear();
}
