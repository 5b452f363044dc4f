#pragma once

#include "ConfigurationObjects.h"
#include "IStreamNotifications.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

class GroupContext;
class IDatagramSocketConnection;
class IPacketReceiver;
class IPooledPacket;
class Leaf;

// What the links tell the part that announces the node: a link has come up, or the one in use went
// down. Engine queue.
class IGroupLinkListener
{
public:
    virtual ~IGroupLinkListener() = default;
    virtual void onGroupLinkUp() = 0;
    virtual void onGroupLinkDown() = 0;
};

// Runs on: engineMainQ; the transports' notices arrive on their own threads (sockets, "leafQ") and
// are posted there. How a group reaches the other members: its direct datagram connection (with the
// RTCP presence and priority side sockets, or an application's transport), or its streams on shared
// relay links; which link is active; the multicast failover while the relays stay down; and the
// hand-over of every outgoing packet to the active link.
class GroupLinks
{
public:
    typedef enum
    {
        ltUnknown = 0,
        ltDirectDatagram = 1,
        ltKestrix = 2
    } LinkType_t;

    typedef enum
    {
        csDown = 0,
        csPending = 1,      // never entered
        csUp = 2
    } ConnectionState_t;

    typedef struct _LeafTracker_t
    {
        Leaf* _leaf = nullptr;          // borrowed: the engine owns its relay links
        std::string _regKey;            // the engine's mission id
        uint16_t _streamToken = 0;      // 0 while not registered
    } LeafTracker_t;

    // The receive contexts the group's sockets are made with.
    static constexpr uintptr_t RX_CTX_MAIN = 0;
    static constexpr uintptr_t RX_CTX_RTCP_PRESENCE = 1;
    static constexpr uintptr_t RX_CTX_PRIORITY = 2;

    // receiver and streams are the group's own faces to the transports; listener hears of link changes.
    GroupLinks(GroupContext& ctx, IPacketReceiver& receiver, IStreamNotifications& streams, IGroupLinkListener& listener);
    ~GroupLinks();

    GroupLinks(const GroupLinks&) = delete;
    GroupLinks& operator=(const GroupLinks&) = delete;

    void addLeaf(Leaf* leaf, const char* regKey);
    void getLeaves(std::list<Leaf*>& leaves) const;

    // The join: registers the streams on the relay links (with the failover timer when configured) or
    // sets up the direct connection.
    void connect();
    // The leave: the links are down from now on, their own later notices report nothing, and every
    // connection and stream is torn down.
    void disconnect();
    void setupDirectDatagramConnection();
    void tearDownDirectDatagramConnection();
    void tearDownKestrixConnection();
    // Fails over to the direct connection once the relays have stayed down long enough.
    void performHousekeeping(uint64_t now);

    bool isActiveLinkConnected() const;
    // Whether a packet handed over now would reach a connection or relay stream.
    bool hasNetworkTarget() const;
    // Whether there is anything at all to send to: a connection or a relay link.
    bool hasSendTarget() const;
    // Picks the connection a transmission of that priority leaves by; true when it changed, which
    // starts a new RTP stream.
    bool selectTxConnection(uint8_t priority);
    // Hands the packet to the active link and takes over the caller's reference.
    void deliver(IPooledPacket* p, bool preferFastRoute);
    bool isOutboundQueueEmpty() const;

    // The transports' notices, on their threads.
    void onDatagramConnected(uintptr_t ctx);
    void onDatagramConnectFailed(uintptr_t ctx);
    void onDatagramDisconnected(uintptr_t ctx);
    void onStreamConnected(Leaf* leaf, uint16_t token);
    void onStreamDisconnected(Leaf* leaf, uint16_t token, IStreamNotifications::DisconnectedReason_t reason);

private:
    std::string connectionDetailJson(ConfigurationObjects::GroupConnectionDetail::ConnectionType_t type,
                                     const std::string& peer, bool asFailover, const std::string& reason) const;
    std::string directPeer() const;
    IDatagramSocketConnection* makeSideConnection(const char* usage, uintptr_t ctx, const std::string& rxAddress,
                                                  int rxPort);
    void scheduleFailover(const char* why);
    void runDatagramConnected();
    void runDatagramConnectFailed();
    void runDatagramDisconnected();
    void runStreamConnected(const std::string& peer);
    void runStreamDisconnected(const std::string& peer, IStreamNotifications::DisconnectedReason_t reason);

    GroupContext& _ctx;
    IPacketReceiver& _receiver;                                 // borrowed: the group
    IStreamNotifications& _streams;                             // borrowed: the group
    IGroupLinkListener& _listener;                              // borrowed: a part of the group

    IDatagramSocketConnection* _socketConnection = nullptr;     // owned through the engine
    IDatagramSocketConnection* _rtcpSocketConnection = nullptr;
    IDatagramSocketConnection* _prioritySocketConnection = nullptr;
    IDatagramSocketConnection* _currentTxConnection = nullptr;  // one of the above
    std::list<LeafTracker_t> _leaves;
    ConnectionState_t _directDatagramConnectionState = csDown;
    ConnectionState_t _kxConnectionState = csDown;
    LinkType_t _desiredLinkType = ltUnknown;
    LinkType_t _activeLinkType = ltUnknown;
    uint64_t _tsAtWhichToSwitchToMulticast = 0;
};
