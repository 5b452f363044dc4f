// Reconciliation: the tracker marks become engine requests, bridges first, then groups; deletions
// before creations. Runs in the housekeeping task on "bridgeSrvMainQ"; the outcomes come back as
// engine events. Each request is logged at info with the id and the name the document gives: what
// the service changed is what an operator reads first.
#include "BridgeServer.h"

#include "BridgingDocument.h"
#include "Log.h"
#include "SonvekInterface.h"

#include <string>
#include <vector>

namespace
{
    const char* const TAG = "BridgeServer";
}

void BridgeServer::checkOnBridges()
{
    LOG_D(TAG, "checkOnBridges");
    BridgeTrackerMap_t& bridges = _trackers.bridges();
    if (bridges.empty())
    {
        return;
    }

    std::vector<std::string> unused;
    for (auto& b : bridges)
    {
        BridgeTracker& t = *b.second;
        if (t._requiresDeletion)
        {
            LOG_I(TAG, "checkOnBridges deleting unused bridge %s (%s)", t._id.c_str(), t._bridge.name.c_str());
            sonvekDeleteBridge(t._id.c_str());
            unused.push_back(b.first);
        }
        else if (t._requiresRecreate)
        {
            LOG_I(TAG, "checkOnBridges deleting recreatable bridge %s (%s)", t._id.c_str(), t._bridge.name.c_str());
            sonvekDeleteBridge(t._id.c_str());
        }
    }
    // The deleted events that follow find no tracker and change nothing.
    for (const std::string& id : unused)
    {
        bridges.erase(id);
    }

    for (auto& b : bridges)
    {
        BridgeTracker& t = *b.second;
        if (!t._requiresRecreate && t._state != BridgeTracker::tsNone)
        {
            continue;
        }
        t._state = BridgeTracker::tsCreating;
        // Acted on: a later pass without a new document (one that was refused) must not interrupt
        // the bridge again.
        t._requiresRecreate = false;
        const std::string text = t._bridge.serialize(-1);
        LOG_I(TAG, "checkOnBridges creating bridge %s (%s)", t._id.c_str(), t._bridge.name.c_str());
        if (sonvekCreateBridge(text.c_str()) != SONVEK_RESULT_OK)
        {
            t._state = BridgeTracker::tsError;
        }
    }
}

void BridgeServer::checkOnGroups()
{
    GroupTrackerMap_t& groups = _trackers.groups();
    if (groups.empty())
    {
        return;
    }

    std::vector<std::string> unused;
    for (auto& g : groups)
    {
        GroupTracker& t = *g.second;
        if (t._requiresDeletion)
        {
            LOG_I(TAG, "checkOnGroups deleting unused group %s (%s)", t._id.c_str(), t._group.name.c_str());
            sonvekDeleteGroup(t._id.c_str());
            unused.push_back(g.first);
        }
        else if (t._requiresRecreate)
        {
            LOG_I(TAG, "checkOnGroups deleting recreatable group %s (%s)", t._id.c_str(), t._group.name.c_str());
            sonvekDeleteGroup(t._id.c_str());
        }
    }
    for (const std::string& id : unused)
    {
        groups.erase(id);
    }

    const int nullSpeaker = _deviceIdOfNullSpeaker.load();
    for (auto& g : groups)
    {
        GroupTracker& t = *g.second;
        if (!t._requiresRecreate && t._state != GroupTracker::tsNone)
        {
            continue;
        }
        t._state = GroupTracker::tsCreating;
        t._requiresRecreate = false;
        // Only the engine's copy gets the forced audio, so the next document compares with what it
        // said itself.
        const std::string text = BridgingDocument::creationDescriptor(t._group, nullSpeaker).serialize(-1);
        LOG_I(TAG, "checkOnGroups creating group %s (%s)", t._id.c_str(), t._group.name.c_str());
        if (sonvekCreateGroup(text.c_str()) != SONVEK_RESULT_OK)
        {
            t._state = GroupTracker::tsError;
        }
    }
}
