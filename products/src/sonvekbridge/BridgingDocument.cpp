#include "BridgingDocument.h"

#include "Log.h"

#include <algorithm>

namespace
{
    const char* const TAG = "BridgeServer";

    using ConfigurationObjects::BridgingServerConfiguration;
    using ConfigurationObjects::Group;
    using ConfigurationObjects::GroupBridgeTargetOutputDetail;

    void applyBridges(const std::vector<ConfigurationObjects::Bridge>& bridges, BridgeTrackers& trackers)
    {
        for (auto& t : trackers.bridges())
        {
            t.second->_requiresDeletion = true;
        }
        for (const ConfigurationObjects::Bridge& b : bridges)
        {
            if (!b.enabled)
            {
                LOG_D(TAG, "processBridgingConfiguration bridge %s is disabled", b.id.c_str());
                continue;
            }
            BridgeTracker* t = trackers.getBridge(b.id.c_str());
            if (t != nullptr)
            {
                t->_requiresDeletion = false;
                t->_requiresRecreate = b.serialize(-1) != t->_bridge.serialize(-1);
                if (t->_requiresRecreate)
                {
                    t->_bridge = b;
                    LOG_D(TAG, "processBridgingConfiguration recreating bridge %s", t->_id.c_str());
                }
                else
                {
                    LOG_D(TAG, "processBridgingConfiguration nothing to do for bridge %s", t->_id.c_str());
                }
                continue;
            }
            std::unique_ptr<BridgeTracker> n(new BridgeTracker());
            n->_id = b.id;
            n->_name = b.name;
            n->_bridge = b;
            LOG_D(TAG, "processBridgingConfiguration adding bridge %s", b.id.c_str());
            trackers.bridges()[b.id] = std::move(n);
        }
    }

    void applyGroups(std::vector<Group>& groups, const ConfigurationObjects::Kestrix* kxOverride,
                     BridgeTrackers& trackers)
    {
        for (auto& t : trackers.groups())
        {
            t.second->_requiresDeletion = true;
        }
        for (Group& g : groups)
        {
            if (BridgingDocument::adjustGroup(g, kxOverride))
            {
                LOG_W(TAG, "group %s does not have any networking", g.id.c_str());
            }
            GroupTracker* t = trackers.getTracker(g.id.c_str());
            if (t != nullptr)
            {
                t->_requiresDeletion = false;
                t->_requiresRecreate = g.serialize(-1) != t->_group.serialize(-1);
                if (t->_requiresRecreate)
                {
                    t->_group = g;
                    LOG_D(TAG, "processBridgingConfiguration recreating group %s", t->_id.c_str());
                }
                else
                {
                    LOG_D(TAG, "processBridgingConfiguration nothing to do for group %s", t->_id.c_str());
                }
                continue;
            }
            std::unique_ptr<GroupTracker> n(new GroupTracker());
            n->_id = g.id;
            n->_name = g.name;
            n->_group = g;
            LOG_D(TAG, "processBridgingConfiguration adding group %s", g.id.c_str());
            trackers.groups()[g.id] = std::move(n);
        }
    }

    // A group that no wanted bridge names goes: a bridge's removal takes its groups with it unless
    // another bridge still names them.
    void markUnbridgedGroups(BridgeTrackers& trackers)
    {
        for (auto& g : trackers.groups())
        {
            GroupTracker& gt = *g.second;
            if (gt._requiresDeletion)
            {
                continue;
            }
            bool named = false;
            for (const auto& b : trackers.bridges())
            {
                const BridgeTracker& bt = *b.second;
                if (!bt._requiresDeletion &&
                    std::find(bt._bridge.groups.begin(), bt._bridge.groups.end(), gt._id) != bt._bridge.groups.end())
                {
                    named = true;
                    break;
                }
            }
            if (!named)
            {
                LOG_D(TAG, "processBridgingConfiguration deleting unbridged group %s", gt._id.c_str());
                gt._requiresDeletion = true;
            }
        }
    }
}

namespace BridgingDocument
{
    bool applyModeRules(ConfigurationObjects::BridgingConfiguration& doc, BridgingServerConfiguration::OpMode_t mode,
                        std::string* rejected)
    {
        switch (mode)
        {
            case BridgingServerConfiguration::omRaw:
                for (Group& g : doc.groups)
                {
                    g.type = Group::gtRaw;
                    g.bridgeTargetOutputDetail.mode = GroupBridgeTargetOutputDetail::bomRaw;
                }
                return true;

            case BridgingServerConfiguration::omMultistream:
            case BridgingServerConfiguration::omMixedStream:
            {
                const GroupBridgeTargetOutputDetail::BridgingOpMode_t out =
                    (mode == BridgingServerConfiguration::omMultistream) ? GroupBridgeTargetOutputDetail::bomMultistream
                                                                         : GroupBridgeTargetOutputDetail::bomMixedStream;
                for (Group& g : doc.groups)
                {
                    if (g.type != Group::gtAudio)
                    {
                        *rejected = g.id;
                        return false;
                    }
                    g.bridgeTargetOutputDetail.mode = out;
                }
                return true;
            }

            default:
                return true;
        }
    }

    bool adjustGroup(Group& g, const ConfigurationObjects::Kestrix* kxOverride)
    {
        g.timeline.enabled = false;
        g.disablePacketEvents = true;
        if (kxOverride != nullptr)
        {
            g.kestrixs.assign(1, *kxOverride);
        }
        if (g.kestrixs.empty() && g.tx.address.empty() && g.rx.address.empty() && g.appTransport.id.empty())
        {
            g.appTransport.enabled = true;
            g.appTransport.id = NO_NETWORK_TRANSPORT_ID;
            return true;
        }
        return false;
    }

    bool apply(ConfigurationObjects::BridgingConfiguration& doc, BridgingServerConfiguration::OpMode_t mode,
               const ConfigurationObjects::Kestrix* kxOverride, BridgeTrackers& trackers)
    {
        std::string rejected;
        if (!applyModeRules(doc, mode, &rejected))
        {
            LOG_F(TAG, "system mode is audio but group '%s' is not of type 1 (gtAudio)", rejected.c_str());
            return false;
        }
        applyBridges(doc.bridges, trackers);
        applyGroups(doc.groups, kxOverride, trackers);
        markUnbridgedGroups(trackers);
        return true;
    }
}
