/*
 * Opens, swaps and closes the links a group sends and receives over: either relay streams through
 * its leaves or a direct datagram connection with optional side sockets. Joining picks relays when
 * there are leaves, otherwise the direct sockets; a deadline checked by housekeeping turns a
 * missing relay into a multicast failover. Transport notices are not acted on where they arrive:
 * they are posted to the group's queue, where the run methods change the link state, report to the
 * engine and tell the listener. Sending follows one shared pointer, the current transmit
 * connection, and falls back to the relay streams when it is null.
 */
#include "GroupLinks.h"

#include "GroupContext.h"
#include "GroupEndpoints.h"
#include "IDatagramSocketConnection.h"
#include "IGroupEngine.h"
#include "IPacketReceiver.h"
#include "IPooledPacket.h"
#include "Leaf.h"
#include "Log.h"
#include "QueueAssert.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "UtilsClock.h"
#include "UtilsNet.h"

namespace
{
    const char* TAG = "Group";

    typedef ConfigurationObjects::GroupConnectionDetail Gcd;

    // The text goes into the reason field of the disconnect report. A value outside the listed
    // cases gives an empty text, not a null pointer, so it can be turned into a string.
    const char* reasonText(IStreamNotifications::DisconnectedReason_t reason)
    {
        switch (reason)
        {
            case IStreamNotifications::drNoReason: return "NoReason";
            case IStreamNotifications::drNoLink: return "NoLink";
            case IStreamNotifications::drUnregistered: return "Unregistered";
            case IStreamNotifications::drNotAllowed: return "NotAllowed";
            case IStreamNotifications::drGeneralDenial: return "GeneralDenial";
        }
        return "";
    }

    // True for a literal IPv4 or IPv6 address; a host name fails the test, and the optional side
    // sockets are then not opened.
    bool isAddressText(const std::string& s)
    {
        return Utils::isIpv4Address(s.c_str()) || Utils::isIpv6Address(s.c_str());
    }
}

GroupLinks::GroupLinks(GroupContext& ctx, IPacketReceiver& receiver, IStreamNotifications& streams,
                       IGroupLinkListener& listener)
    : _ctx(ctx), _receiver(receiver), _streams(streams), _listener(listener)
{
}

// A link the engine never tore down (a group released without leave) must not outlive its receiver.
GroupLinks::~GroupLinks()
{
    // Connections are removed through the engine, so without one there is nobody to hand them back
    // to.
    if (_ctx.engine() != nullptr)
    {
        tearDownDirectDatagramConnection();
    }
}

// The leaf is kept as a bare pointer and is not deleted by this class. Token 0 means no stream is
// registered, which holds until connect registers one; a null key is stored as an empty string.
void GroupLinks::addLeaf(Leaf* leaf, const char* regKey)
{
    LeafTracker_t lt;
    lt._leaf = leaf;
    lt._regKey = (regKey != nullptr) ? regKey : "";
    lt._streamToken = 0;
    _leaves.push_back(lt);
}

// Appends to the caller's list without clearing it first.
void GroupLinks::getLeaves(std::list<Leaf*>& leaves) const
{
    for (const LeafTracker_t& lt : _leaves)
    {
        leaves.push_back(lt._leaf);
    }
}

// Sets an absolute deadline on the tick clock, replacing an earlier one; 0 stands for no failover
// pending. With a setting of 10 seconds and a tick of 50000, the deadline is 60000. The seconds
// are widened before the multiplication so that the product is computed in 64 bits.
void GroupLinks::scheduleFailover(const char* why)
{
    const uint64_t inMs = static_cast<uint64_t>(_ctx.configuration().multicastFailoverSecs) * 1000;
    _tsAtWhichToSwitchToMulticast = Utils::getTickMs() + inMs;
    LOG_D(TAG, "{%p} %s - multicast failover scheduled in %llu ms", _ctx.group(), why,
          static_cast<unsigned long long>(inMs));
}

// Starts from a clean state, so a deadline or link type left from an earlier join cannot influence
// this one. Nothing is reported from here: the group counts as connected once a transport's notice
// has run on the queue.
void GroupLinks::connect()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    _tsAtWhichToSwitchToMulticast = 0;
    _directDatagramConnectionState = csDown;
    _kxConnectionState = csDown;
    _activeLinkType = ltUnknown;

    if (!_leaves.empty())
    {
        // The desired type stays at relay even while multicast carries the traffic; comparing
        // against it is how the reports know that a direct connection is a failover.
        _desiredLinkType = ltKestrix;
        for (LeafTracker_t& lt : _leaves)
        {
            // The leaf is asked to connect before the stream is registered on it. The token
            // returned is what later sends and the unregistering must present.
            _ctx.engine()->connectLeaf(lt._leaf);
            lt._streamToken = lt._leaf->registerStream(&_streams, lt._regKey.c_str(), _ctx.id().c_str(),
                                                       cfg.rx.address.c_str(), cfg.rx.port, cfg.tx.address.c_str(),
                                                       cfg.tx.port, true, cfg.securityLevel);
        }
        if (cfg.enableMulticastFailover)
        {
            // The countdown starts at the join, not at the first loss, so a relay that never comes
            // up also leads to multicast.
            scheduleFailover("join");
        }
    }
    else
    {
        _desiredLinkType = ltDirectDatagram;
        setupDirectDatagramConnection();
    }
}

void GroupLinks::disconnect()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _directDatagramConnectionState = csDown;
    _kxConnectionState = csDown;
    // The leave reports the disconnection itself: the closing sockets' own notices, which arrive
    // later on the link tasks, must not report it again.
    _activeLinkType = ltUnknown;
    tearDownDirectDatagramConnection();
    tearDownKestrixConnection();
}

// Prepares a receive socket beside the main one but does not start it, so the caller can still add
// transmit settings. The ctx value tells its notices and packets apart from the main connection's.
// Returns null when the engine creates none.
IDatagramSocketConnection* GroupLinks::makeSideConnection(const char* usage, uintptr_t ctx, const std::string& rxAddress,
                                                          int rxPort)
{
    IDatagramSocketConnection* c = _ctx.engine()->createDirectDatagramSocketConnection(
        nullptr, usage, IDatagramSocketConnection::pktPacket, &_receiver, ctx);
    if (c != nullptr)
    {
        c->setMulticastRejoinSecs(_ctx.engine()->getEnginePolicy()->networking.multicastRejoinSecs);
        c->setInterfaceName(_ctx.configuration().interfaceName.c_str());
        c->setRxAddress(rxAddress.c_str());
        c->setRxPort(rxPort);
    }
    return c;
}

void GroupLinks::setupDirectDatagramConnection()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const ConfigurationObjects::Group& cfg = _ctx.configuration();
    const ConfigurationObjects::GroupAppTransport& at = cfg.appTransport;
    // Such a group gets no connection at all: the transmit pointer stays null, and without leaves
    // deliver releases each packet unsent.
    if (GroupEndpoints::isBlackhole(at))
    {
        return;
    }

    const std::string usage = "GRP:" + _ctx.id();
    _socketConnection = _ctx.engine()->createDirectDatagramSocketConnection(
        at.id.c_str(), usage.c_str(), IDatagramSocketConnection::pktPacket, &_receiver, RX_CTX_MAIN);
    if (_socketConnection == nullptr)
    {
        LOG_F(TAG, "cannot create direct datagram socket connection for '%s'", at.id.c_str());
        return;
    }

    // All settings are applied before start.
    _socketConnection->setMulticastRejoinSecs(_ctx.engine()->getEnginePolicy()->networking.multicastRejoinSecs);
    _socketConnection->setInterfaceName(cfg.interfaceName.c_str());
    _socketConnection->setRxAddress(cfg.rx.address.c_str());
    _socketConnection->setRxPort(cfg.rx.port);
    _socketConnection->setTxAddress(cfg.tx.address.c_str());
    _socketConnection->setTxPort(cfg.tx.port);
    _socketConnection->setTxPriority(cfg.txOptions.priority);
    _socketConnection->setTxTtl(cfg.txOptions.ttl);
    // Packets go to the main connection from here on, even before its connected notice has run;
    // selectTxConnection may move them to the priority connection later.
    _currentTxConnection = _socketConnection;
    _socketConnection->start();

    // With an application transport the side sockets are not opened, so priority traffic stays on
    // the main connection.
    if (at.enabled)
    {
        return;
    }

    if (isAddressText(cfg.rtcpPresenceRx.address))
    {
        _rtcpSocketConnection = makeSideConnection(usage.c_str(), RX_CTX_RTCP_PRESENCE, cfg.rtcpPresenceRx.address,
                                                   cfg.rtcpPresenceRx.port);
        if (_rtcpSocketConnection != nullptr)
        {
            _rtcpSocketConnection->start();
        }
    }

    const ConfigurationObjects::GroupPriorityTranslation& pt = cfg.priorityTranslation;
    if (isAddressText(pt.rx.address))
    {
        _prioritySocketConnection = makeSideConnection(usage.c_str(), RX_CTX_PRIORITY, pt.rx.address, pt.rx.port);
        if (_prioritySocketConnection != nullptr)
        {
            _prioritySocketConnection->setTxAddress(pt.tx.address.c_str());
            _prioritySocketConnection->setTxPort(pt.tx.port);
            _prioritySocketConnection->start();
        }
    }
}

// May be called repeatedly or with nothing open, since each pointer is checked and then cleared.
// It leaves the link state alone, so callers set that themselves. Clearing the transmit pointer
// matters as much as the removal: deliver would otherwise enqueue on a removed connection instead
// of turning to the relays.
void GroupLinks::tearDownDirectDatagramConnection()
{
    if (_prioritySocketConnection != nullptr)
    {
        _ctx.engine()->removeDirectDatagramSocketConnection(_prioritySocketConnection);
    }
    if (_rtcpSocketConnection != nullptr)
    {
        _ctx.engine()->removeDirectDatagramSocketConnection(_rtcpSocketConnection);
    }
    if (_socketConnection != nullptr)
    {
        _ctx.engine()->removeDirectDatagramSocketConnection(_socketConnection);
    }
    _prioritySocketConnection = nullptr;
    _rtcpSocketConnection = nullptr;
    _socketConnection = nullptr;
    _currentTxConnection = nullptr;
}

void GroupLinks::tearDownKestrixConnection()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    for (LeafTracker_t& lt : _leaves)
    {
        // Unregistering comes before the leaf is disconnected, and zeroing the token keeps a
        // second teardown from unregistering the same stream twice. The disconnect is asked for
        // whether or not a stream was registered.
        if (lt._streamToken != 0)
        {
            lt._leaf->unregisterStream(lt._streamToken);
            lt._streamToken = 0;
        }
        _ctx.engine()->disconnectLeaf(lt._leaf);
    }
}

// Carries out a due failover. The caller's time must come from the same tick clock as the
// deadline: with a deadline of 60000, a call at 59999 does nothing and one at 60000 switches.
void GroupLinks::performHousekeeping(uint64_t now)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (!_ctx.joined() || _tsAtWhichToSwitchToMulticast == 0 || _tsAtWhichToSwitchToMulticast > now)
    {
        return;
    }
    LOG_D(TAG, "{%p} %s failing over to multicast operation", _ctx.group(), _ctx.id().c_str());
    // Cleared before the set-up so one deadline fires once; another relay loss schedules the next.
    _tsAtWhichToSwitchToMulticast = 0;
    // A failover from an earlier outage may still have its connection up: replacing the members
    // would leave those sockets running with nobody to stop them.
    if (_socketConnection != nullptr || _rtcpSocketConnection != nullptr || _prioritySocketConnection != nullptr)
    {
        tearDownDirectDatagramConnection();
        _directDatagramConnectionState = csDown;
    }
    setupDirectDatagramConnection();
}

// Both the type and its own state must match: after a relay loss the active type is still relay,
// but its state is down, so the answer is false until another link comes up.
bool GroupLinks::isActiveLinkConnected() const
{
    if (!_ctx.joined())
    {
        return false;
    }
    return (_activeLinkType == ltDirectDatagram && _directDatagramConnectionState == csUp) ||
           (_activeLinkType == ltKestrix && _kxConnectionState == csUp);
}

// A packet the send path cannot hand to a connection or a relay stream is dropped there without a
// word; the payload senders ask first, so that the application hears of the drop as a failed send.
bool GroupLinks::hasNetworkTarget() const
{
    if (_currentTxConnection != nullptr)
    {
        return true;
    }
    for (const LeafTracker_t& lt : _leaves)
    {
        if (lt._streamToken != 0)
        {
            return true;
        }
    }
    return false;
}

// Looser than hasNetworkTarget: a leaf counts here even while it has no stream token.
bool GroupLinks::hasSendTarget() const
{
    return _socketConnection != nullptr || !_leaves.empty();
}

// Chooses the connection for the packets that follow and returns true only when the choice
// changed. With a priority connection open, going from priority 0 to 3 returns true and a second
// call with 3 returns false. Without one, every priority uses the main connection.
bool GroupLinks::selectTxConnection(uint8_t priority)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    IDatagramSocketConnection* c =
        (priority != 0 && _prioritySocketConnection != nullptr) ? _prioritySocketConnection : _socketConnection;
    if (c == _currentTxConnection)
    {
        return false;
    }
    _currentTxConnection = c;
    return true;
}

// Takes over the caller's packet on every path, either by enqueuing it or by releasing it, so the
// caller must not use it afterwards. A direct connection takes precedence, so a packet never goes
// out both ways; the fast route preference matters to relay streams alone.
void GroupLinks::deliver(IPooledPacket* p, bool preferFastRoute)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    if (_currentTxConnection != nullptr)
    {
        _currentTxConnection->enqueue(p);
        return;
    }
    if (_leaves.empty())
    {
        p->release();
        return;
    }
    // One copy for all relay streams, each sending it with its own reference.
    RefPtr<ReferencedBuffer> rb =
        RefPtr<ReferencedBuffer>::adopt(_ctx.engine()->allocateInboundReferencedBuffer(p->getBuffer(), p->getSize()));
    p->release();
    if (!rb)
    {
        return;
    }
    for (LeafTracker_t& lt : _leaves)
    {
        // A leaf without a stream is skipped, and the remaining leaves still get the packet.
        if (lt._streamToken == 0)
        {
            LOG_W(TAG, "cannot send media, stream token = 0");
            continue;
        }
        lt._leaf->sendStreamBlob(lt._streamToken, rb.get(), preferFastRoute);
    }
}

bool GroupLinks::isOutboundQueueEmpty() const
{
    if (_socketConnection == nullptr)
    {
        return false;
    }
    bool empty = _socketConnection->isQueueEmpty();
    for (const LeafTracker_t& lt : _leaves)
    {
        if (lt._streamToken != 0 && !lt._leaf->isOutboundQueueEmpty())
        {
            empty = false;
        }
    }
    return empty;
}

std::string GroupLinks::connectionDetailJson(Gcd::ConnectionType_t type, const std::string& peer, bool asFailover,
                                             const std::string& reason) const
{
    Gcd d;
    d.id = _ctx.id();
    d.connectionType = type;
    d.peer = peer;
    d.asFailover = asFailover;
    d.reason = reason;
    return d.serializeWrapped(-1);
}

// Empty once the direct connection has been torn down, so a report that should name the peer has
// to be built before the teardown.
std::string GroupLinks::directPeer() const
{
    return (_socketConnection != nullptr) ? _socketConnection->getDescriptor() : std::string();
}

// ---- the transports' notices --------------------------------------------------------------------------

void GroupLinks::onDatagramConnected(uintptr_t ctx)
{
    LOG_D(TAG, "{%p} packet receiver is connected, ctx=%p", _ctx.group(), reinterpret_cast<void*>(ctx));
    // The main connection alone decides the group's link state; notices of the presence and
    // priority sockets are logged and go no further.
    if (ctx == RX_CTX_MAIN)
    {
        _ctx.post("onPacketReceiverConnected", [this]() { runDatagramConnected(); });
    }
}

void GroupLinks::onDatagramConnectFailed(uintptr_t ctx)
{
    LOG_W(TAG, "{%p} packet receiver connection failed, ctx=%p", _ctx.group(), reinterpret_cast<void*>(ctx));
    if (ctx == RX_CTX_MAIN)
    {
        _ctx.post("onPacketReceiverConnectFailed", [this]() { runDatagramConnectFailed(); });
    }
}

void GroupLinks::onDatagramDisconnected(uintptr_t ctx)
{
    LOG_D(TAG, "{%p} packet receiver disconnected, ctx=%p", _ctx.group(), reinterpret_cast<void*>(ctx));
    if (ctx == RX_CTX_MAIN)
    {
        _ctx.post("onPacketReceiverDisconnected", [this]() { runDatagramDisconnected(); });
    }
}

void GroupLinks::onStreamConnected(Leaf* leaf, uint16_t token)
{
    LOG_D(TAG, "{%p} onStreamConnected %u", leaf, static_cast<unsigned>(token));
    // The descriptor is copied now, so the posted task carries a string and does not touch the
    // leaf when it runs later.
    std::string peer = leaf->getDescriptor();
    _ctx.post("onStreamConnected", [this, peer]() { runStreamConnected(peer); });
}

void GroupLinks::onStreamDisconnected(Leaf* leaf, uint16_t token, IStreamNotifications::DisconnectedReason_t reason)
{
    LOG_D(TAG, "{%p} onStreamDisconnected %u - reason %d", leaf, static_cast<unsigned>(token), static_cast<int>(reason));
    std::string peer = leaf->getDescriptor();
    _ctx.post("onStreamDisconnected", [this, peer, reason]() { runStreamDisconnected(peer, reason); });
}

void GroupLinks::runDatagramConnected()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // The relay may have come back while this notice was waiting in the queue. Going on would make
    // multicast the active link again, so the sockets are closed and nothing is reported.
    if (_ctx.configuration().enableMulticastFailover && _kxConnectionState == csUp)
    {
        tearDownDirectDatagramConnection();
        return;
    }
    _directDatagramConnectionState = csUp;
    _activeLinkType = ltDirectDatagram;
    _ctx.engine()->onGroupConnected(
        _ctx.id().c_str(), connectionDetailJson(Gcd::ctDirectDatagram, directPeer(), _desiredLinkType == ltKestrix, "").c_str());
    _ctx.engine()->updatePresenceForGroup(_ctx.id().c_str());
    _listener.onGroupLinkUp();
}

// The active link type is left as it was and the listener is not called, since no link came up.
// The failure reason is read from the connection while it still exists.
void GroupLinks::runDatagramConnectFailed()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _directDatagramConnectionState = csDown;
    const std::string reason = (_socketConnection != nullptr) ? _socketConnection->getConnectFailureReason() : "";
    _ctx.engine()->onGroupConnectFailed(
        _ctx.id().c_str(),
        connectionDetailJson(Gcd::ctDirectDatagram, directPeer(), _desiredLinkType == ltKestrix, reason).c_str());
    _ctx.engine()->updatePresenceForGroup(_ctx.id().c_str());
}

void GroupLinks::runDatagramDisconnected()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _directDatagramConnectionState = csDown;
    // A loss is reported only while the direct link is the active one. After a leave or a switch
    // to the relay the type has already changed, so the late notice of a closed socket is not
    // reported as a second disconnection.
    if (_ctx.joined() && _activeLinkType == ltDirectDatagram)
    {
        _ctx.engine()->onGroupDisconnected(
            _ctx.id().c_str(),
            connectionDetailJson(Gcd::ctDirectDatagram, directPeer(), _desiredLinkType == ltKestrix, "").c_str());
    }
    _ctx.engine()->updatePresenceForGroup(_ctx.id().c_str());
    _listener.onGroupLinkDown();
}

void GroupLinks::runStreamConnected(const std::string& peer)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _kxConnectionState = csUp;
    // Cancels a pending failover, which would otherwise open the multicast sockets beside a
    // working relay.
    _tsAtWhichToSwitchToMulticast = 0;
    // Coming back from a failover, the application first hears that the direct link is gone and
    // then that the relay is up. This runs before the teardown because the peer text is read from
    // the open connection.
    if (_activeLinkType == ltDirectDatagram)
    {
        _ctx.engine()->onGroupDisconnected(
            _ctx.id().c_str(),
            connectionDetailJson(Gcd::ctDirectDatagram, directPeer(), _desiredLinkType == ltKestrix, "").c_str());
    }
    _activeLinkType = ltKestrix;
    tearDownDirectDatagramConnection();
    _directDatagramConnectionState = csDown;
    _ctx.engine()->onGroupConnected(_ctx.id().c_str(), connectionDetailJson(Gcd::ctKestrix, peer, false, "").c_str());
    _ctx.engine()->updatePresenceForGroup(_ctx.id().c_str());
    _listener.onGroupLinkUp();
}

void GroupLinks::runStreamDisconnected(const std::string& peer, IStreamNotifications::DisconnectedReason_t reason)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _kxConnectionState = csDown;
    // Rearms the countdown only for a group that means to stay; during a leave, or with failover
    // off, the deadline is cleared so housekeeping opens no sockets.
    if (_ctx.configuration().enableMulticastFailover && _ctx.joined() && !_ctx.leaving())
    {
        scheduleFailover("onStreamDisconnected");
    }
    else
    {
        _tsAtWhichToSwitchToMulticast = 0;
    }
    // If multicast already carries the group, losing a relay stream is no disconnection for the
    // application and is not reported as one.
    if (_activeLinkType == ltKestrix)
    {
        _ctx.engine()->onGroupDisconnected(_ctx.id().c_str(),
                                           connectionDetailJson(Gcd::ctKestrix, peer, false, reasonText(reason)).c_str());
    }
    _ctx.engine()->updatePresenceForGroup(_ctx.id().c_str());
    _listener.onGroupLinkDown();
}
