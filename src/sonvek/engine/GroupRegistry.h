#pragma once

#include "RefPtr.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class Group;
class TaskExecutor;

// The engine's groups by id and by number, each held by one reference, with what the host has
// last heard of each: whether it is joined and whether it transmits (the subscriber hears joined
// and left, started and ended, alternately).
// Runs on: "engineMainQ".
class GroupRegistry
{
public:
    struct Entry_t
    {
        RefPtr<Group> group;
        bool joinedHeard = false;       // the subscriber heard joined last
        bool txHeard = false;           // the subscriber heard transmit started last
    };

    explicit GroupRegistry(TaskExecutor& mainQueue);
    ~GroupRegistry();

    GroupRegistry(const GroupRegistry&) = delete;
    GroupRegistry& operator=(const GroupRegistry&) = delete;

    Group* find(const char* pszId) const;
    Group* find(uint64_t numericId) const;
    // Null when no group has the id.
    Entry_t* entryOf(const char* pszId);

    // The number of the next group made.
    uint64_t nextNumericId();
    void add(const RefPtr<Group>& group);
    // The registry's reference, handed to the caller; empty when no group has the id.
    RefPtr<Group> remove(const std::string& id);
    void clear();

    bool empty() const { return _groupsById.empty(); }
    // Every registered id (or group), taken before any of them is handled.
    std::vector<std::string> snapshotOfIds() const;
    std::vector<Group*> snapshotOfGroups() const;

    // Each group is held across its call, so nothing a group's housekeeping starts can free it
    // under the loop.
    void performHousekeeping();

    // The table itself, for walks that change no entry.
    const std::unordered_map<std::string, Entry_t>& entries() const { return _groupsById; }

private:
    TaskExecutor& _te;                                      // borrowed: "engineMainQ"
    std::unordered_map<std::string, Entry_t> _groupsById;   // one reference each
    std::unordered_map<uint64_t, Group*> _groupsByKey;      // the same groups, by number
    uint64_t _nextGroupId = 0;
};
