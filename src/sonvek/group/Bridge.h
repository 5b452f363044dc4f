#pragma once

#include "ConfigurationObjects.h"
#include "ReferenceCountedObject.h"

#include <string>
#include <vector>

class Group;

// Runs on: engineMainQ, where the engine's registry keeps it. One configured bridge; the registry
// holds one reference on it.
class Bridge : public ReferenceCountedObject
{
public:
    Bridge() = default;

    bool configure(const ConfigurationObjects::Bridge* configuration,
                   ConfigurationObjects::BridgeCreationDetail::CreationStatus_t* pStatus);
    const std::string& getId() const { return _configuration.id; }
    const std::vector<std::string>& getGroups() const { return _configuration.groups; }
    // Group ids are compared without regard to letter case, as the bridge checks compare them.
    bool needsGroup(const char* pszId) const;

private:
    ConfigurationObjects::Bridge _configuration;
};

// The graph over which the engine refuses a bridge that would close a loop. Vertices are numbered
// from 0; a pair joined twice counts as a cycle.
class UndirectedGraph
{
public:
    UndirectedGraph() = default;
    explicit UndirectedGraph(int vertices);

    void addEdge(int v, int w);
    bool isCyclic() const;

private:
    bool isCyclicUtil(int idx, std::vector<bool>& visited, int parent) const;

    int _vertices = 0;
    std::vector<std::vector<int>> _adj;
};

// What the engine gathers for one group while it computes the bridging targets: the groups that
// share a bridge with it, those reached through others, and the frontier of the last pass.
// Each list keeps the order of discovery and holds a group once.
class BridgingWorkObject
{
public:
    std::vector<Group*> _directs;
    std::vector<Group*> _indirects;
    std::vector<Group*> _mostRecent;
    bool _useMostRecent = false;

    static bool contains(const std::vector<Group*>& list, const Group* g);
    static bool addOnce(std::vector<Group*>& list, Group* g);
};
