#pragma once

#include <cstdint>
#include <list>
#include <memory>

class EngineSettings;
class ILeafNotifications;
class Leaf;
class TaskExecutor;

namespace ConfigurationObjects
{
    class Group;
}

// The relay links the groups share: groups with the same relay configuration use one link, counted
// by the groups that hold it (refCount) and by the joined groups that use it (useCount). A link
// stops a while after its last joined group has left, so a quick rejoin keeps the connection.
// Runs on: "engineMainQ".
class RelayLinks
{
public:
    typedef std::list<std::unique_ptr<Leaf>> LeafList_t;

    RelayLinks(TaskExecutor& mainQueue, const EngineSettings& settings, ILeafNotifications& notifications);
    ~RelayLinks();

    RelayLinks(const RelayLinks&) = delete;
    RelayLinks& operator=(const RelayLinks&) = delete;

    // The link for a group's relay configuration, made or shared, with one more holder.
    Leaf* attachLeafForGroup(const ConfigurationObjects::Group& document);
    // One holder less for each of a deleted group's links; a link without holders goes.
    void releaseLeavesOfGroup(const std::list<Leaf*>& groupLeaves);

    // A joined group starts using a link, or stops using it.
    void connectLeaf(Leaf* l);
    void disconnectLeaf(Leaf* l);

    // Links due to stop are stopped; the others keep house and, when a round trip is due, probe.
    void performHousekeeping(uint64_t nowMs, int64_t roundTripIntervalMs);
    void networkConnected(bool online);
    // The engine's stop: every link stopped and freed.
    void stopAll();

    LeafList_t& leaves() { return _leaves; }

private:
    TaskExecutor& _te;                          // borrowed: "engineMainQ"
    const EngineSettings& _settings;            // borrowed: a part of the same engine
    ILeafNotifications& _notifications;         // borrowed: told every link's events
    LeafList_t _leaves;                         // owned relay links
    uint64_t _lastLeafRtCheck = 0;
};
