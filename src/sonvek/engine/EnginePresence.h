#pragma once

#include <string>

class Group;
class GroupRegistry;
class TaskExecutor;

// Groups in presence: each group's item (id, alias, status flags) published in the presence groups
// it has affinity with, and the application's own descriptor handed to the presence groups. The
// calls only copy and post; the work runs where the registry lives, so an item reflects the group
// as it is when the task runs.
// Runs on: "engineMainQ"; the updates are posted from any thread.
class EnginePresence
{
public:
    EnginePresence(TaskExecutor& mainQueue, GroupRegistry& groups);

    EnginePresence(const EnginePresence&) = delete;
    EnginePresence& operator=(const EnginePresence&) = delete;

    void updatePresenceForGroup(const char* pszId);
    // An empty id hands the descriptor to every presence group.
    void updatePresenceDescriptor(const char* pszId, const char* pszJson, bool forceBeacon);
    // A group leaving the registry leaves the presence groups that published it.
    void removeGroupFromPresenceGroups(Group& group, const std::string& id);

private:
    void runUpdatePresenceForGroup(const std::string& id);
    void runUpdatePresenceDescriptor(const std::string& id, const std::string& json, bool forceBeacon);

    TaskExecutor& _te;          // borrowed: "engineMainQ"
    GroupRegistry& _groups;     // borrowed: a part of the same engine
};
