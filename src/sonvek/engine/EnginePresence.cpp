/*
 * Spreads group state and the application's descriptor over the presence groups. The public
 * updates capture their arguments and post a task, which looks the groups up again by id when it
 * runs. Removal is the exception: it works at once on the group it is given, so its caller must
 * already be on the main queue.
 */
#include "EnginePresence.h"

#include "EngineText.h"
#include "Group.h"
#include "GroupRegistry.h"
#include "Log.h"
#include "QueueAssert.h"

using EngineText::copyOf;

namespace
{
    constexpr const char* TAG = "Engine";
}

EnginePresence::EnginePresence(TaskExecutor& mainQueue, GroupRegistry& groups) : _te(mainQueue), _groups(groups)
{
}

void EnginePresence::updatePresenceForGroup(const char* pszId)
{
    _te.submit("updatePresenceForGroup", [this, id = copyOf(pszId)]() { runUpdatePresenceForGroup(id); });
}

void EnginePresence::runUpdatePresenceForGroup(const std::string& id)
{
    SV_ASSERT_ON_QUEUE(&_te);
    Group* group = _groups.find(id.c_str());
    // The group may have left the registry between the post and this task; there is then nothing
    // to publish.
    if (group == nullptr)
    {
        return;
    }
    ConfigurationObjects::PresenceDescriptorGroupItem item;
    item.groupId = id;
    // Only audio groups publish an alias; for other types it stays empty.
    item.alias = (group->getType() == ConfigurationObjects::Group::gtAudio) ? group->getConfiguration().alias : std::string();
    item.status = group->presenceItemStatus();

    // The loop walks a copy of the ids and looks each one up afresh, so a group that disappears on
    // the way is skipped by the null test.
    for (const std::string& otherId : _groups.snapshotOfIds())
    {
        Group* p = _groups.find(otherId.c_str());
        if (p != nullptr && p->getType() == ConfigurationObjects::Group::gtPresence &&
            group->hasPresenceGroupAffinity(p->getId()))
        {
            p->addGroupPresence(&item);
        }
    }
}

void EnginePresence::updatePresenceDescriptor(const char* pszId, const char* pszJson, bool forceBeacon)
{
    _te.submit("updatePresenceDescriptor", [this, id = copyOf(pszId), json = copyOf(pszJson), forceBeacon]() {
        runUpdatePresenceDescriptor(id, json, forceBeacon);
    });
}

void EnginePresence::runUpdatePresenceDescriptor(const std::string& id, const std::string& json, bool forceBeacon)
{
    SV_ASSERT_ON_QUEUE(&_te);
    ConfigurationObjects::PresenceDescriptor pd;
    if (json.empty() || !pd.deserialize(json.c_str()))
    {
        LOG_D(TAG, "updatePresenceDescriptor exception detected");
        return;
    }
    for (const std::string& otherId : _groups.snapshotOfIds())
    {
        Group* p = _groups.find(otherId.c_str());
        // A given id has to name a presence group: the id of an audio group matches nothing.
        if (p != nullptr && p->getType() == ConfigurationObjects::Group::gtPresence && (id.empty() || id == otherId))
        {
            p->updatePresenceDescriptor(&pd, forceBeacon);
        }
    }
}

void EnginePresence::removeGroupFromPresenceGroups(Group& group, const std::string& id)
{
    SV_ASSERT_ON_QUEUE(&_te);
    // This walks the live registry, not a snapshot, so nothing called in the loop may add or
    // remove groups.
    for (const auto& entry : _groups.entries())
    {
        Group* other = entry.second.group.get();
        if (other->getType() == ConfigurationObjects::Group::gtPresence && group.hasPresenceGroupAffinity(other->getId()))
        {
            other->removeGroupPresence(id.c_str());
        }
    }
}
