// Groups in presence and discovery: each group's item (id, alias, status flags) published in the
// presence groups it has affinity with, the application's own descriptor handed to presence groups,
// and advertising. The calls only copy and queue; the work runs on "engineMainQ", where the registry
// lives, so an item reflects the group as it is when the task runs.

#include "Engine.h"

#include "DiscoveryManager.h"
#include "Group.h"
#include "ILogger.h"

#include <string>

namespace
{
    const char* TAG = "Engine";

    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }
}

#define SV_SUBMIT(NAME, ...) _te->submit(NAME, __VA_ARGS__, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX)

void Engine::updatePresenceForGroup(const char* pszId)
{
    SV_SUBMIT("updatePresenceForGroup", [this, id = copyOf(pszId)]() { runUpdatePresenceForGroup(id); });
}

void Engine::runUpdatePresenceForGroup(const std::string& id)
{
    Group* group = getGroup(id.c_str());
    if (group == nullptr)
    {
        return;
    }
    ConfigurationObjects::PresenceDescriptorGroupItem item;
    item.groupId = id;
    item.alias = (group->getType() == ConfigurationObjects::Group::gtAudio) ? group->getConfiguration().alias : std::string();
    item.status = group->presenceItemStatus();

    for (const std::string& otherId : snapshotOfGroupIds())
    {
        Group* p = getGroup(otherId.c_str());
        if (p != nullptr && p->getType() == ConfigurationObjects::Group::gtPresence && group->hasPresenceGroupAffinity(p->getId()))
        {
            p->addGroupPresence(&item);
        }
    }
}

void Engine::updatePresenceDescriptor(const char* pszId, const char* pszJson, bool forceBeacon)
{
    SV_SUBMIT("updatePresenceDescriptor", [this, id = copyOf(pszId), json = copyOf(pszJson), forceBeacon]() {
        ConfigurationObjects::PresenceDescriptor pd;
        if (json.empty() || !pd.deserialize(json.c_str()))
        {
            if (g_logger) g_logger->d(TAG, "updatePresenceDescriptor exception detected");
            return;
        }
        for (const std::string& otherId : snapshotOfGroupIds())
        {
            Group* p = getGroup(otherId.c_str());
            if (p != nullptr && p->getType() == ConfigurationObjects::Group::gtPresence && (id.empty() || id == otherId))
            {
                p->updatePresenceDescriptor(&pd, forceBeacon);
            }
        }
    });
}

void Engine::advertiseGroup(const char* pszId, int type, const char* rxAddress, int rxPort, const char* txAddress, int txPort)
{
    if (g_logger) g_logger->d(TAG, "{%p} advertiseGroup %s", this, (pszId != nullptr) ? pszId : "");
    SV_SUBMIT("advertiseGroup", [this, id = copyOf(pszId), type, rx = copyOf(rxAddress), rxPort, tx = copyOf(txAddress), txPort]() {
        if (getGroup(id.c_str()) != nullptr && _discoveryManager != nullptr)
        {
            _discoveryManager->advertiseGroup(id.c_str(), type, rx.c_str(), rxPort, tx.c_str(), txPort);
        }
    });
}

void Engine::unadvertiseGroup(const char* pszId)
{
    if (g_logger) g_logger->d(TAG, "{%p} unadvertiseGroup %s", this, (pszId != nullptr) ? pszId : "");
    SV_SUBMIT("unadvertiseGroup", [this, id = copyOf(pszId)]() {
        if (_discoveryManager != nullptr)
        {
            _discoveryManager->unadvertiseGroup(id.c_str());
        }
    });
}
