#include "Bridge.h"

#include <algorithm>
#include <functional>
#include <strings.h>

bool Bridge::configure(const ConfigurationObjects::Bridge* configuration,
                       ConfigurationObjects::BridgeCreationDetail::CreationStatus_t* pStatus)
{
    if (pStatus != nullptr)
    {
        *pStatus = ConfigurationObjects::BridgeCreationDetail::csUndefined;
    }
    if (configuration == nullptr)
    {
        return false;
    }
    _configuration = *configuration;
    return true;
}

bool Bridge::needsGroup(const char* pszId) const
{
    if (pszId == nullptr)
    {
        return false;
    }
    for (const std::string& g : _configuration.groups)
    {
        if (strcasecmp(g.c_str(), pszId) == 0)
        {
            return true;
        }
    }
    return false;
}

UndirectedGraph::UndirectedGraph(int vertices) : _vertices(std::max(0, vertices)), _adj(static_cast<size_t>(_vertices))
{
}

void UndirectedGraph::addEdge(int v, int w)
{
    if (v < 0 || w < 0 || v >= _vertices || w >= _vertices)
    {
        return;
    }
    _adj[static_cast<size_t>(v)].push_back(w);
    _adj[static_cast<size_t>(w)].push_back(v);
}

bool UndirectedGraph::isCyclic() const
{
    std::vector<bool> visited(static_cast<size_t>(_vertices), false);
    for (int u = 0; u < _vertices; u++)
    {
        if (!visited[static_cast<size_t>(u)] && isCyclicUtil(u, visited, -1))
        {
            return true;
        }
    }
    return false;
}

// The parent is compared as a vertex: the second edge of a doubled pair is met from the vertex that
// went first, which is what makes a doubled pair a cycle. The depth is bounded by the vertex count
// (at most the groups of all bridges), so recursion stays shallow.
bool UndirectedGraph::isCyclicUtil(int idx, std::vector<bool>& visited, int parent) const
{
    visited[static_cast<size_t>(idx)] = true;
    for (int i : _adj[static_cast<size_t>(idx)])
    {
        if (!visited[static_cast<size_t>(i)])
        {
            if (isCyclicUtil(i, visited, idx))
            {
                return true;
            }
        }
        else if (i != parent)
        {
            return true;
        }
    }
    return false;
}

bool BridgingWorkObject::contains(const std::vector<Group*>& list, const Group* g)
{
    return std::find(list.begin(), list.end(), g) != list.end();
}

bool BridgingWorkObject::addOnce(std::vector<Group*>& list, Group* g)
{
    if (contains(list, g))
    {
        return false;
    }
    list.push_back(g);
    return true;
}
