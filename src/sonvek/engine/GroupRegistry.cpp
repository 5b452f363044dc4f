/*
 * Keeps two tables over the same groups: the one by id owns a reference to each group, the one by
 * number only points at it. Adding and removing change both together, so a number never leads to a
 * group that removal has already handed out. Lookups lend plain pointers, while removal gives the
 * reference itself to the caller, who then decides when the group goes.
 */
#include "GroupRegistry.h"

#include "Group.h"
#include "QueueAssert.h"

GroupRegistry::GroupRegistry(TaskExecutor& mainQueue) : _te(mainQueue)
{
}

GroupRegistry::~GroupRegistry() = default;

Group* GroupRegistry::find(const char* pszId) const
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (pszId == nullptr)
    {
        return nullptr;
    }
    auto it = _groupsById.find(pszId);
    return (it != _groupsById.end()) ? it->second.group.get() : nullptr;
}

Group* GroupRegistry::find(uint64_t numericId) const
{
    SV_ASSERT_ON_QUEUE(&_te);
    auto it = _groupsByKey.find(numericId);
    return (it != _groupsByKey.end()) ? it->second : nullptr;
}

// The pointer stays good while other groups are added, as the map does not move its elements; it
// ends with the removal of its own entry.
GroupRegistry::Entry_t* GroupRegistry::entryOf(const char* pszId)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (pszId == nullptr)
    {
        return nullptr;
    }
    auto it = _groupsById.find(pszId);
    return (it != _groupsById.end()) ? &it->second : nullptr;
}

// Counts up before answering, so the first group gets 1 and 0 is not handed out at the start.
uint64_t GroupRegistry::nextNumericId()
{
    return ++_nextGroupId;
}

void GroupRegistry::add(const RefPtr<Group>& group)
{
    SV_ASSERT_ON_QUEUE(&_te);
    Entry_t& e = _groupsById[group->getId()];
    e.group = group;
    e.joinedHeard = false;
    e.txHeard = false;
    _groupsByKey[group->getNumericId()] = group.get();
}

RefPtr<Group> GroupRegistry::remove(const std::string& id)
{
    SV_ASSERT_ON_QUEUE(&_te);
    auto it = _groupsById.find(id);
    if (it == _groupsById.end())
    {
        return RefPtr<Group>();
    }
    // The reference is taken out first: the group must still live to give its number, and it
    // outlives both erasures.
    RefPtr<Group> group = std::move(it->second.group);
    _groupsByKey.erase(group->getNumericId());
    _groupsById.erase(it);
    return group;
}

void GroupRegistry::clear()
{
    SV_ASSERT_ON_QUEUE(&_te);
    // The plain pointers go first, so none is left in the table while the groups are being
    // released.
    _groupsByKey.clear();
    _groupsById.clear();
}

std::vector<std::string> GroupRegistry::snapshotOfIds() const
{
    SV_ASSERT_ON_QUEUE(&_te);
    std::vector<std::string> ids;
    ids.reserve(_groupsById.size());
    for (const auto& entry : _groupsById)
    {
        ids.push_back(entry.second.group->getId());
    }
    return ids;
}

// These pointers hold no reference; each is good only as long as its group is kept elsewhere.
std::vector<Group*> GroupRegistry::snapshotOfGroups() const
{
    SV_ASSERT_ON_QUEUE(&_te);
    std::vector<Group*> groups;
    groups.reserve(_groupsById.size());
    for (const auto& entry : _groupsById)
    {
        groups.push_back(entry.second.group.get());
    }
    return groups;
}

void GroupRegistry::performHousekeeping()
{
    SV_ASSERT_ON_QUEUE(&_te);
    std::vector<RefPtr<Group>> groups;
    groups.reserve(_groupsById.size());
    for (auto& entry : _groupsById)
    {
        groups.push_back(entry.second.group);
    }
    // Walking the copy also lets a group's housekeeping add or remove groups without upsetting the
    // loop. One removed on the way still gets its call.
    for (const RefPtr<Group>& g : groups)
    {
        g->performHousekeeping();
    }
}
