#pragma once

#include "ConfigurationObjects.h"
#include "GroupLinks.h"
#include "LogThrottle.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class GroupContext;
class GroupEncryption;
class GroupReports;
class GroupSendPath;
struct sockaddr_storage;

// Runs on: engineMainQ, without a lock. Presence on a presence group: this node's descriptor
// announced at a jittered period (sooner when something changed or a peer asks), and the table of
// nodes heard, each dropped once one and a half times the horizon it promised has passed. Nodes on
// other settings promise other horizons, and each is held to its own. Other hosts decide what the
// table holds, so it keeps at most presence.maxNodes of them; no promise is believed beyond
// LONGEST_BELIEVED_HORIZON_SECS (twenty minutes, room for a period of ten), so a node that falls
// silent always ages out; and while the table is full, a node silent for FULL_TABLE_SILENCE_MS
// gives way, so that ids made up to fill it go within minutes of their last word. What these bounds
// turn away is counted and said at most once a minute.
class GroupPresence : public IGroupLinkListener
{
public:
    typedef struct _NodeTracker_t
    {
        bool _self = false;
        uint64_t _staleAt = 0;
        uint64_t _heardAt = 0;                      // monotonic ms of its latest announcement
        std::string _json;
    } NodeTracker_t;

    GroupPresence(GroupContext& ctx, GroupLinks& links, GroupSendPath& sendPath, GroupEncryption& encryption,
                  GroupReports& reports);

    GroupPresence(const GroupPresence&) = delete;
    GroupPresence& operator=(const GroupPresence&) = delete;

    // This node's identity, as the engine's user identity gives it.
    void setIdentity(const ConfigurationObjects::Identity& identity);
    void resetForJoin();
    // The leave: every node heard is told gone.
    void forgetAllNodes();
    void performHousekeeping(uint64_t now);

    void sendPresenceAnnouncement();
    void hastenPresenceAnnouncement();
    bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor* pd, bool forceBeacon);
    void addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem* item);
    bool removeGroupPresence(const char* pszGroupId);
    void notifyAppOfPresenceChange();
    // from: the datagram's sender, when the link knows it; it only names the sender in warnings.
    void processPresenceDescriptor(const uint8_t* data, size_t size, const sockaddr_storage* from = nullptr);

    size_t getTrackedNodeCount() const { return _nodes.size(); }
    // New nodes turned away by the bound of the table, horizons cut to the longest believed, and
    // silent nodes let go to make room in a full table.
    uint64_t refusedNodeCount() const { return _refusedNodes; }
    uint64_t heldHorizonCount() const { return _heldHorizons; }
    uint64_t crowdedOutCount() const { return _crowdedOut; }

    void onGroupLinkUp() override;
    void onGroupLinkDown() override;

private:
    friend class GroupTestAccess;

    void dropStaleNodes(uint64_t now);
    // Whether a node's horizon has passed at now, or it has stayed silent too long for a full table.
    bool isGone(const NodeTracker_t& t, uint64_t now) const;
    size_t maxNodes() const;
    size_t remoteNodeCount() const;
    // The longest horizon, in seconds, believed of any node: twenty minutes, or what this group
    // itself promises at the longest, should its own period be longer still.
    uint64_t maxHorizonSecs() const;

    GroupContext& _ctx;
    GroupLinks& _links;                             // borrowed: parts of the same group
    GroupSendPath& _sendPath;
    GroupEncryption& _encryption;
    GroupReports& _reports;

    ConfigurationObjects::PresenceDescriptor _outboundPd;
    uint64_t _lastPdSendTs = 0;
    uint64_t _nextPdSendTs = 0;
    bool _announceRequestMade = false;
    std::map<std::string, NodeTracker_t> _nodes;

    // When the table was last found full (monotonic ms, 0 = never since the join): the nodes silent
    // since then are the ones that may be filling it.
    uint64_t _lastFullAt = 0;

    uint64_t _refusedNodes = 0;
    uint64_t _heldHorizons = 0;
    uint64_t _crowdedOut = 0;
    LogThrottle _refusedNodeWarning;
    LogThrottle _heldHorizonWarning;
    LogThrottle _disappearedWarning;               // a flood that ages out goes all at once
    LogThrottle _crowdedOutWarning;
};
