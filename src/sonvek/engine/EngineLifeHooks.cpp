// What the engine's start, stop and housekeeping ask of its groups. The bridges' hook lives with
// the bridges.

#include "Engine.h"

#include "Group.h"

void Engine::leaveAllGroupsHook()
{
    for (const std::string& id : snapshotOfGroupIds())
    {
        _internal_leaveGroup(id.c_str());
    }
}

void Engine::deleteAllGroupsHook()
{
    for (const std::string& id : snapshotOfGroupIds())
    {
        _internal_deleteGroup(id.c_str());
    }
}

void Engine::groupsHousekeepingHook()
{
    // Each group is held across its call, so nothing a group's housekeeping starts can free it
    // under the loop.
    std::vector<Group*> groups;
    groups.reserve(_groupsById.size());
    for (auto& entry : _groupsById)
    {
        entry.second->__add_a_reference();
        groups.push_back(entry.second);
    }
    for (Group* g : groups)
    {
        g->performHousekeeping();
        g->__release_a_reference();
    }
}
