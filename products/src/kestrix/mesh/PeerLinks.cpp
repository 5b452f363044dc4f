// Peer links: one tracker per peer server id, moved through its states by the connection events,
// the hello exchange between two servers, the spaced-out re-dials of a lost outbound link, and the
// routing clean-up of every connection that ends. All of it runs on "kxMainQ"; the entry points
// only copy their arguments into a task.
#include "PeerLinks.h"

#include "Crypto.h"
#include "Kestrix.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "QueueAssert.h"
#include "UtilsClock.h"
#include "UtilsText.h"
#include "links/Connection.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <strings.h>
#include <vector>

namespace
{
    const char* const TAG = "Kestrix";

    // Redials are at least this far apart, whatever the configured maximum says.
    constexpr uint64_t MIN_REDIAL_DELTA_MS = 1000;

    nlohmann::json helloCapabilities()
    {
        return nlohmann::json::array({"peerRt", "api", "interDomainRouting1", "tokenBlocking"});
    }

    // Everything of an entry that its link is made from; a change means a new link.
    std::string entrySignature(const ConfigurationObjects::KestrixPeer& p)
    {
        // The object's keys are dumped in sorted order, so equal entries give equal text. The id
        // is left out because trackers are already looked up by it.
        nlohmann::json j = {{"a", p.host.address},
                            {"p", p.host.port},
                            {"c", p.certificate.certificate},
                            {"k", p.certificate.key},
                            {"t", p.connectionTimeoutSecs},
                            {"l", p.forceIsMeshLeaf},
                            {"o", static_cast<int>(p.outboundLeafPolicy)},
                            {"r", static_cast<int>(p.protocol)},
                            {"h", p.path}};
        return j.dump();
    }
}

const PeerLinks::Trackers_t& PeerLinks::trackers() const
{
    SV_ASSERT_ON_QUEUE(_te);
    return _peerConnectionsMap;
}

PeerConnectionTracker* PeerLinks::trackerOfLink(IConnection* link) const
{
    SV_ASSERT_ON_QUEUE(_te);
    for (const auto& kv : _peerConnectionsMap)
    {
        // matchesLC() refuses null, so a null link finds nothing rather than the first tracker
        // without a live link.
        if (kv.second->matchesLC(link)) return kv.second.get();
    }
    return nullptr;
}

const ConfigurationObjects::PeeringConfiguration& PeerLinks::peeringInForce() const
{
    SV_ASSERT_ON_QUEUE(_te);
    return _peering;
}

// Carries a connection event from the caller's thread to the main queue. The task gets the id, not
// a pointer, so the body must look the connection up again and cope with its being gone. A task
// that cannot be queued is logged and its event does not reach the body.
void PeerLinks::submitConnectionTask(const char* name, void (PeerLinks::*body)(uint64_t), uint64_t id)
{
    if (!_kx.getMainQueue().submit(
            name,
            [this, body, id]() {
                _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
                _kx.reportsNeedRedrawing();
                (this->*body)(id);
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_CONNECTIONS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for %s()", name);
    }
}

void PeerLinks::onOutboundPeerConnectionEstablished(uint64_t id)
{
    submitConnectionTask("onOutboundPeerConnectionEstablished", &PeerLinks::outboundEstablished, id);
}

void PeerLinks::onOutboundPeerConnectionLost(uint64_t id)
{
    submitConnectionTask("onOutboundPeerConnectionLost", &PeerLinks::outboundLost, id);
}

void PeerLinks::onInboundPeerConnectionEstablished(uint64_t id)
{
    submitConnectionTask("onInboundPeerConnectionEstablished", &PeerLinks::inboundEstablished, id);
}

void PeerLinks::onInboundPeerConnectionLost(uint64_t id)
{
    submitConnectionTask("onInboundPeerConnectionLost", &PeerLinks::inboundLost, id);
}

void PeerLinks::onConnectionClosed(uint64_t id)
{
    submitConnectionTask("onConnectionClosed", &PeerLinks::connectionClosed, id);
}

bool PeerLinks::onPeerHello(uint64_t connectionId, uint32_t txn, const char* peerId, const char* meshName,
                            uint64_t domainId)
{
    // The caller's strings need not outlive this call, so the task captures copies. A null id
    // becomes empty, which peerHelloRefusal() turns down.
    std::string pid = peerId ? peerId : "";
    std::string mn = meshName ? meshName : "";
    _kx.getMainQueue().submit(
        "onPeerHello",
        [this, connectionId, txn, pid, mn, domainId]() { acceptPeerHello(connectionId, txn, pid, mn, domainId); },
        TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_CONNECTIONS);
    return true;
}

// Gives the reason to refuse a hello, as text for the log, or null to go on. The checks run from
// the form of the id, over the certificate, to this server's own lists, and the first that fails
// decides. An id is well formed when makeValidSonvekId() returns it unchanged.
const char* PeerLinks::peerHelloRefusal(IConnection* c, const std::string& pid) const
{
    // Whoever says a peer hello is offered every stream: only a far end whose verified certificate
    // carries the id it claims may become a peer.
    if (pid.empty() || Utils::makeValidSonvekId(pid.c_str()) != pid)
    {
        return "its id is not a valid server id";
    }
    if (!_kx.getConfiguration().tls.verifyPeers)
    {
        return "peers are not verified here";
    }
    if (!c->doesFarEndCertificateNameId(pid.c_str()))
    {
        return "its certificate does not name it";
    }
    // A certificate of a trusted authority names many servers: only those this server peers with
    // by its own document, or lets dial in by name, are offered its streams.
    if (!isPeeringEntry(pid) && !isAllowedToDialIn(pid))
    {
        return "it is neither in the peering document nor allowed to dial in";
    }
    return nullptr;
}

bool PeerLinks::isPeeringEntry(const std::string& pid) const
{
    for (const auto& kv : _peerConnectionsMap)
    {
        // A tracker without an outbound link does not count: it was made by an earlier hello, and
        // would otherwise let a peer vouch for itself.
        if (kv.second->outbound() != nullptr && strcasecmp(kv.first.c_str(), pid.c_str()) == 0)
        {
            return true;
        }
    }
    return false;
}

bool PeerLinks::isAllowedToDialIn(const std::string& pid) const
{
    for (const std::string& allowed : _kx.getConfiguration().allowedInboundPeers)
    {
        if (strcasecmp(allowed.c_str(), pid.c_str()) == 0)
        {
            return true;
        }
    }
    return false;
}

// Makes the tracker of a peer that dialled in. It has no outbound link, so inboundLost() and
// dropLinkOfLoop() erase it together with the link. The map owns it and the returned pointer is
// good until then; a tracker already under this id would be replaced.
PeerConnectionTracker* PeerLinks::adoptInboundLink(const std::string& peerId, const std::string& domainName,
                                                   uint64_t domainId, IConnection* link)
{
    SV_ASSERT_ON_QUEUE(_te);
    std::unique_ptr<PeerConnectionTracker> t(new PeerConnectionTracker());
    t->_id = peerId;
    t->_domainName = domainName;
    t->_domainId = domainId;
    t->_state = PeerConnectionTracker::pcsLinkedInbound;
    t->setLC(link);
    PeerConnectionTracker* made = t.get();
    _peerConnectionsMap[peerId] = std::move(t);
    return made;
}

// Decides on a peer's hello: refusal checks, connection limits, then a new tracker for an unknown
// id or takeSecondLinkFrom() for a known one. The answer and the subscriptions go out only if the
// link was taken.
void PeerLinks::acceptPeerHello(uint64_t connectionId, uint32_t txn, const std::string& pid, const std::string& mn,
                                uint64_t domainId)
{
    SV_ASSERT_ON_QUEUE(_te);
    _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
    IConnection* c = _kx.connections().find(connectionId);
    if (c == nullptr)
    {
        LOG_W(TAG, "onPeerHello(%llu) - CONNECTION NOT FOUND", (unsigned long long)connectionId);
        return;
    }
    LOG_D(TAG, "onPeerHello(%llu, id=%s)", (unsigned long long)connectionId, pid.c_str());
    // Switched off until determinePeersForTraffic() below selects a link, which it does just for
    // peers of another domain.
    c->setAllowTraffic(false);

    const char* refusal = peerHelloRefusal(c, pid);
    if (refusal != nullptr)
    {
        LOG_E(TAG, "refusing peer hello from '%s': %s", pid.c_str(), refusal);
        c->setConnected(false);
        c->close();
        return;
    }
    if (!_kx.accept().canNewClientConnectionBeAcceptedDueToLimits(c))
    {
        c->close();
        return;
    }
    c->setConnected(true);

    bool accepted = false;
    auto tit = _peerConnectionsMap.find(pid);
    if (tit == _peerConnectionsMap.end())
    {
        adoptInboundLink(pid, mn, domainId, c);
        accepted = true;
        LOG_D(TAG, "previously unknown inbound peer has registered for %s - state = "
                   "PeerConnectionTracker::pcsLinkedInbound",
              pid.c_str());
    }
    else
    {
        PeerConnectionTracker* t = tit->second.get();
        t->_domainName = mn;
        t->_domainId = domainId;
        accepted = takeSecondLinkFrom(t, c);
    }

    determinePeersForTraffic();
    if (accepted)
    {
        // The link was drawn as a client until now: an inbound peer is established by its hello.
        _kx.reportsNeedRedrawing();
        // The answer goes before the subscriptions, because the dialling side moves from in
        // progress to linked when it handles the answer.
        sendHelloAnswer(c, txn);
        _kx.peerSubscriptions().sendSubscriptionToPeer(nullptr, 0, c);
    }
}

// A hello from a peer this server tracks already: taken when the tracker waits for its next dial,
// else the link that exists stays and the newcomer is refused.
bool PeerLinks::takeSecondLinkFrom(PeerConnectionTracker* t, IConnection* c)
{
    // The state change also stops the dialling, since checkOnPendingOutbounds() starts only
    // trackers in pcsNotLinked. The outbound link object stays, ready for when this inbound link
    // is lost.
    if (t->outbound() != nullptr && t->_state == PeerConnectionTracker::pcsNotLinked)
    {
        c->setConnected(true);
        t->_state = PeerConnectionTracker::pcsLinkedInbound;
        t->setLC(c);
        t->_lastRtSent = 0;
        LOG_D(TAG, "inbound peer has registered for %s - state = PeerConnectionTracker::pcsLinkedInbound",
              t->_id.c_str());
        return true;
    }
    // Two servers dialling each other at once both give up their own attempt and dial again.
    LOG_W(TAG, "refusing a second link from peer %s (state %s)", t->_id.c_str(),
          PeerConnectionTracker::stateName(t->_state));
    c->setConnected(false);
    c->close();
    IConnection* o = t->outbound();
    if (o != nullptr && t->_state == PeerConnectionTracker::pcsInprogress)
    {
        // Undoes this server's own dial: the connection leaves the table and loses its peer keys,
        // but the tracker keeps it as its outbound link, and pcsNotLinked lets
        // checkOnPendingOutbounds() start it again.
        o->stop();
        o->setConnected(false);
        o->setOutboundConnectionInProgress(false);
        RefPtr<IConnection> listed = _kx.connections().take(o->getId());
        unwindPeerConnectionRegistrations(o);
        t->setLC(nullptr);
        t->_state = PeerConnectionTracker::pcsNotLinked;
    }
    return false;
}

void PeerLinks::sendHelloAnswer(IConnection* c, uint32_t txn)
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    ProtocolUtils::OutboundMessage answer(_kx.getBufferPool(), c, ProtocolUtils::peerHello_Response);
    answer.put("id", cfg.id.c_str());
    nlohmann::json caps = helloCapabilities();
    answer.put("capabilities", caps);
    answer.put("isMeshLeaf", cfg.isMeshLeaf);
    answer.put("domainName", cfg.domainName.c_str());
    answer.put("result", "OK");
    _kx.counters().sent(answer.send(txn));
}

bool PeerLinks::onPeerHelloResponse(uint64_t connectionId, uint32_t /*txn*/, const char* peerId,
                                    const char* meshName, uint64_t domainId)
{
    std::string pid = peerId ? peerId : "";
    std::string mn = meshName ? meshName : "";
    if (!_kx.getMainQueue().submit(
            "onPeerHelloResponse",
            [this, connectionId, pid, mn, domainId]() { acceptPeerHelloResponse(connectionId, pid, mn, domainId); },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_CONNECTIONS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onPeerHelloResponse()");
    }
    return true;
}

// Finishes an outbound link. The answering server must give an id that is tracked here, or the
// link is closed, and its tracker must still be in progress, as outboundEstablished() left it.
void PeerLinks::acceptPeerHelloResponse(uint64_t connectionId, const std::string& pid, const std::string& mn,
                                        uint64_t domainId)
{
    SV_ASSERT_ON_QUEUE(_te);
    _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
    IConnection* c = _kx.connections().find(connectionId);
    if (c == nullptr)
    {
        return;
    }
    c->setAllowTraffic(false);
    LOG_D(TAG, "onPeerHelloResponse(%llu, id=%s, mn=%s)", (unsigned long long)connectionId, pid.c_str(), mn.c_str());
    auto tit = _peerConnectionsMap.find(pid);
    if (tit == _peerConnectionsMap.end())
    {
        c->setConnected(false);
        c->close();
        return;
    }
    PeerConnectionTracker* t = tit->second.get();
    c->setConnected(true);
    t->_domainName = mn;
    t->_domainId = domainId;
    determinePeersForTraffic();
    if (t->_state == PeerConnectionTracker::pcsInprogress)
    {
        t->_state = PeerConnectionTracker::pcsLinkedOutbound;
        t->setLC(c);
        t->_lastRtSent = 0;
        if (!_kx.routingMap().tokens().byKey().empty())
        {
            LOG_D(TAG, "onPeerHelloResponse sending outstanding subscriptions %s", t->_id.c_str());
            _kx.peerSubscriptions().sendSubscriptionToPeer(nullptr, 0, c);
        }
    }
    else
    {
        LOG_W(TAG, "onPeerHelloResponse: outbound peer %s in unexpected state %d (%s) - dropping", t->_id.c_str(),
              (int)t->_state, PeerConnectionTracker::stateName(t->_state));
        c->setConnected(false);
        c->close();
    }
}

// Matches by connection id. A link rebuilt by addOutboundPeer() takes a new id from nextId(), so a
// late event of the old link finds no tracker and is ignored.
PeerConnectionTracker* PeerLinks::findTrackerByOutboundConnection(uint64_t connectionId)
{
    for (auto& kv : _peerConnectionsMap)
    {
        IConnection* o = kv.second->outbound();
        if (o != nullptr && o->getId() == connectionId)
        {
            return kv.second.get();
        }
    }
    return nullptr;
}

void PeerLinks::outboundEstablished(uint64_t id)
{
    SV_ASSERT_ON_QUEUE(_te);
    PeerConnectionTracker* t = findTrackerByOutboundConnection(id);
    if (t == nullptr)
    {
        return;
    }
    IConnection* c = t->outbound();
    // The attempt was given up while it was still connecting, for example by takeSecondLinkFrom().
    // Nothing waits for this connection any more, so it is stopped without a hello.
    if (t->_state != PeerConnectionTracker::pcsInprogress)
    {
        c->stop();
        return;
    }
    c->setOutboundConnectionInProgress(false);
    // A success clears the back-off, so the next loss starts from a delta of 0 again.
    c->setOutboundConnectionAttemptDelayMsDelta(0);
    c->setNextOutboundConnectionTime(0);
    // The table holds a reference of its own on an outbound link; the tracker keeps its creator's.
    _kx.connections().put(id, RefPtr<IConnection>(c));
    LOG_D(TAG, "sending hello to peer %llu via tcp", (unsigned long long)id);
    sendHelloToPeer(c);
}

// Grows the delta by a tenth of the maximum per loss and adds a random part below the delta, so
// servers that lost a link together do not all redial together. With a maximum of 60 s and a last
// delta of 0, the delta is 6000 ms and the delay 6000 to 11999 ms; later losses give 12000, 18000
// and so on up to 60000. With a maximum of 5 s, the first step of 500 is lifted to 1000, and 1500
// follows.
uint64_t PeerLinks::computeRedialDelayMs(uint64_t lastDeltaMs, uint32_t maxDeltaSecs, uint64_t random,
                                         uint64_t* nextDelta)
{
    uint64_t d = static_cast<uint64_t>(static_cast<double>(lastDeltaMs) + maxDeltaSecs * 0.1 * 1000.0);
    uint64_t cap = static_cast<uint32_t>(maxDeltaSecs * 1000u);
    d = std::min(d, cap);
    // A maximum of 0 would spread nothing and dial on every tick.
    d = std::max(d, MIN_REDIAL_DELTA_MS);
    if (nextDelta != nullptr) *nextDelta = d;
    return d + (random % d);
}

// Shared by a reported loss and by a start() that fails at once. It puts the tracker back to
// waiting and sets the time of the next dial on the connection, which is kept and started again
// rather than made anew.
void PeerLinks::handleOutboundLoss(PeerConnectionTracker* t, IConnection* c)
{
    c->stop();
    c->setConnected(false);
    // In pcsLinkedInbound the peer is reached over the link it dialled itself, so losing the
    // outbound one must not clear that live link.
    if (t->_state == PeerConnectionTracker::pcsInprogress || t->_state == PeerConnectionTracker::pcsLinkedOutbound)
    {
        t->_state = PeerConnectionTracker::pcsNotLinked;
        t->setLC(nullptr);
        t->_failedAttempts++;
        t->_lastRtSent = 0;
    }
    uint64_t d = c->getOutboundConnectionAttemptDelayMsDelta();
    uint64_t next = 0;
    uint64_t delay = computeRedialDelayMs(d, _kx.getConfiguration().maxOutboundPeerConnectionIntervalDeltaSecs,
                                          Crypto::random64(), &next);
    LOG_D(TAG, "onOutboundPeerConnectionLost actual delay is %llums - deltas=%llu/%llu", (unsigned long long)delay,
          (unsigned long long)d, (unsigned long long)next);
    c->setOutboundConnectionInProgress(false);
    c->setOutboundConnectionAttemptDelayMsDelta(next);
    c->setNextOutboundConnectionTime(Utils::getTickMs() + delay);
}

void PeerLinks::outboundLost(uint64_t id)
{
    SV_ASSERT_ON_QUEUE(_te);
    // The table's reference goes once the loss is handled.
    RefPtr<IConnection> listed = _kx.connections().take(id);
    // Runs after the table has let the link go, so the lost link cannot be selected, and also when
    // no tracker is left for it.
    determinePeersForTraffic();
    PeerConnectionTracker* t = findTrackerByOutboundConnection(id);
    if (t != nullptr)
    {
        IConnection* c = t->outbound();
        handleOutboundLoss(t, c);
        unwindPeerConnectionRegistrations(c);
    }
}

// Changes no state: an accepted connection becomes a peer only through its hello, in
// acceptPeerHello().
void PeerLinks::inboundEstablished(uint64_t id)
{
    SV_ASSERT_ON_QUEUE(_te);
    if (_kx.connections().find(id) == nullptr)
    {
        LOG_F(TAG, "inbound peer established but no connection object found!");
    }
}

void PeerLinks::inboundLost(uint64_t id)
{
    SV_ASSERT_ON_QUEUE(_te);
    IConnection* c = _kx.connections().find(id);
    if (c == nullptr)
    {
        return;
    }
    c->setConnected(false);
    auto tit = _peerConnectionsMap.find(c->getPeerId());
    // Only the tracker this link carries changes: a refused second link of a peer leaves the
    // peer's own link alone.
    if (tit != _peerConnectionsMap.end() && tit->second->matchesLC(c))
    {
        PeerConnectionTracker* t = tit->second.get();
        // A peer of the peering document keeps its tracker, so it can be dialled again. A dial in
        // progress keeps its state, or the pass over pending outbounds could start the same
        // connection twice.
        if (t->outbound() != nullptr)
        {
            if (t->_state != PeerConnectionTracker::pcsInprogress)
            {
                t->_state = PeerConnectionTracker::pcsNotLinked;
            }
            t->setLC(nullptr);
        }
        else
        {
            _peerConnectionsMap.erase(tit);
        }
        LOG_D(TAG, "inbound peer has dropped");
    }
    unwindPeerConnectionRegistrations(c);
    // Taken into a local reference, so c stays valid for the calls below even if the table held
    // the last one.
    RefPtr<IConnection> listed = _kx.connections().take(id);
    // The stream tokens a link took as a client before its peer hello go with it too.
    _kx.routingMap().removeAllConnectionStreamTokens(c);
    _kx.udpMedia().forgetUdpMediaSession(id);
    c->stop();
}

void PeerLinks::connectionClosed(uint64_t id)
{
    SV_ASSERT_ON_QUEUE(_te);
    RefPtr<IConnection> c(_kx.connections().find(id));
    if (!c)
    {
        return;
    }
    _kx.routingMap().removeAllConnectionStreamTokens(c.get());
    // A link that said a peer hello and then lost its type still has its peer keys.
    unwindPeerConnectionRegistrations(c.get());
    _kx.udpMedia().forgetUdpMediaSession(id);
    c->stop();
    _kx.connections().take(id);
    determinePeersForTraffic();
}

// Removes the peer's subscriptions key by key until none is left. The loop ends only because
// removePeerKey() takes away the key just read; that key is copied into a string, so it outlives
// its entry. A second call for the same connection finds no key and does nothing, which lets
// several clean-up paths call it.
void PeerLinks::unwindPeerConnectionRegistrations(IConnection* c)
{
    SV_ASSERT_ON_QUEUE(_te);
    std::string key;
    while (c->getFirstPeerKey(key))
    {
        _kx.peerSubscriptions().unsubscribePeerKey(c, key.c_str());
        c->removePeerKey(key.c_str());
    }
}

// Opens traffic for the first connected peer outside this server's domain and sends it the
// subscriptions, then stops, so one call enables at most one link. Peers of the own domain are
// passed over. It does not switch a link off; the hello handlers do that before calling it. It is
// run again when a link goes, so that another can take over.
void PeerLinks::determinePeersForTraffic()
{
    SV_ASSERT_ON_QUEUE(_te);
    const uint64_t myDomainId = _kx.myDomainId();
    for (const auto& kv : _kx.connections().all())
    {
        IConnection* c = kv.second.get();
        if (c->isAPeer() && !c->isAPeerThatIsPartOfMyDomain(myDomainId) && c->isConnected())
        {
            LOG_D(TAG, "%s has been selected for traffic flow for its domain", c->getName());
            c->setAllowTraffic(true);
            _kx.peerSubscriptions().sendSubscriptionToPeer(nullptr, 0, c);
            return;
        }
    }
}

// Cuts the live link of the tracker that holds c, and returns false if none does, for instance
// because the link was lost before the task ran.
bool PeerLinks::dropLinkOfLoop(IConnection* c)
{
    SV_ASSERT_ON_QUEUE(_te);
    for (auto tit = _peerConnectionsMap.begin(); tit != _peerConnectionsMap.end(); ++tit)
    {
        PeerConnectionTracker* t = tit->second.get();
        if (!t->matchesLC(c))
        {
            continue;
        }
        LOG_W(TAG, "dropping connection %llu because of a detected loop", (unsigned long long)c->getId());
        t->_state = PeerConnectionTracker::pcsNotLinked;
        t->setLC(nullptr);
        t->_lastRtSent = 0;
        t->_rtProbeOutstanding = false;
        // Erasing invalidates tit and t, so from here on only c is used and the loop is left by
        // the return. The tracker has given back its reference by then, so the caller relies on
        // the connection table to keep c alive. A tracker with an outbound link stays and can be
        // dialled again.
        if (t->outbound() == nullptr)
        {
            // An inbound-only tracker lives only as long as its link.
            _peerConnectionsMap.erase(tit);
        }
        c->setConnected(false);
        // Closed, not only stopped: the end event takes it out of the routing tables.
        c->close();
        return true;
    }
    return false;
}

// Builds the peer list of the hello from the peering text in force. An entry with id, host and
// certificate comes out with id, address and port; a field of the wrong type is left out, but its
// entry stays. Text that is not a JSON object gives an empty string, and the hello then carries no
// list.
std::string PeerLinks::peeringSummaryForHello()
{
    nlohmann::json doc = nlohmann::json::parse(_kx.peeringSource().textInForce(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
    {
        return "";
    }
    // Field by field: the far end learns who this server links to, never a key, a certificate or
    // any setting it has no use for.
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json peers = nlohmann::json::array();
    auto pit = doc.find("peers");
    if (pit != doc.end() && pit->is_array())
    {
        for (const auto& p : *pit)
        {
            if (!p.is_object()) continue;
            nlohmann::json e = nlohmann::json::object();
            auto id = p.find("id");
            if (id != p.end() && id->is_string()) e["id"] = *id;
            auto host = p.find("host");
            if (host != p.end() && host->is_object())
            {
                nlohmann::json h = nlohmann::json::object();
                auto a = host->find("address");
                if (a != host->end() && a->is_string()) h["address"] = *a;
                auto port = host->find("port");
                if (port != host->end() && port->is_number_integer()) h["port"] = *port;
                e["host"] = h;
            }
            peers.push_back(e);
        }
    }
    out["peers"] = peers;
    return out.dump();
}

void PeerLinks::sendHelloToPeer(IConnection* peer)
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    ProtocolUtils::OutboundMessage msg(_kx.getBufferPool(), peer, ProtocolUtils::peerHello);
    msg.put("id", cfg.id.c_str());
    bool isMeshLeaf = cfg.isMeshLeaf;
    // The peer's entry may override the server's own leaf setting for this one link.
    switch (peer->getOutboundLeafPolicy())
    {
        case ConfigurationObjects::KestrixPeer::olpIsMeshLeaf: isMeshLeaf = true; break;
        case ConfigurationObjects::KestrixPeer::olpNotMeshLeaf: isMeshLeaf = false; break;
        default: break;
    }
    msg.put("isMeshLeaf", isMeshLeaf);
    msg.put("domainName", cfg.domainName.c_str());
    if (!cfg.extraDomains.empty())
    {
        nlohmann::json ed = cfg.extraDomains;
        msg.put("extraDomains", ed);
    }
    nlohmann::json caps = helloCapabilities();
    msg.put("capabilities", caps);
    const std::set<std::string>& groups = _kx.restrictions().groupRestrictionsSet();
    if (!groups.empty())
    {
        nlohmann::json gr = nlohmann::json::object();
        gr["type"] = static_cast<unsigned>(cfg.groupRestrictions.type);
        gr["elements"] = nlohmann::json::array();
        for (const auto& e : groups)
        {
            gr["elements"].push_back(e);
        }
        msg.put("groupRestrictions", gr);
    }
    std::string summary = peeringSummaryForHello();
    if (!summary.empty())
    {
        nlohmann::json peering = nlohmann::json::parse(summary, nullptr, false);
        // The size is tried on a copy, so that msg itself is still without the field if the result
        // turns out too long.
        ProtocolUtils::OutboundMessage probe = msg;
        probe.put("peering", peering);
        // A hello too long for one frame goes without the document rather than not at all.
        if (probe.dumpJson().size() <= ProtocolUtils::MAX_PAYLOAD_SIZE)
        {
            msg.put("peering", peering);
        }
    }
    _kx.counters().sent(msg.send(0));
}

// Dials the outbound links that wait and whose time has come. A new peer has a next time of 0 and
// is started by the first pass; after a loss the time lies in the future, and passes skip the peer
// until then.
void PeerLinks::checkOnPendingOutbounds()
{
    SV_ASSERT_ON_QUEUE(_te);
    if (_peerConnectionsMap.empty())
    {
        return;
    }
    uint64_t now = Utils::getTickMs();
    for (auto& kv : _peerConnectionsMap)
    {
        PeerConnectionTracker* t = kv.second.get();
        IConnection* c = t->outbound();
        if (t->_state != PeerConnectionTracker::pcsNotLinked || c == nullptr)
        {
            continue;
        }
        if (!(c->getNextOutboundConnectionTime() < now))
        {
            continue;
        }
        // Set before start(): handleOutboundLoss() counts a failure and resets the tracker only
        // from this state or pcsLinkedOutbound, and outboundEstablished() stops a connection that
        // is not in progress.
        t->_state = PeerConnectionTracker::pcsInprogress;
        c->setOutboundConnectionInProgress(true);
        if (c->getEvBase() == nullptr)
        {
            c->setEvBase(_kx.bases().assignBase());
        }
        // An attempt that fails at once produces no event: it counts as a loss here, or the
        // tracker would wait in progress for ever.
        if (!c->start())
        {
            handleOutboundLoss(t, c);
        }
    }
}

void PeerLinks::closeOutboundConnections()
{
    SV_ASSERT_ON_QUEUE(_te);
    for (auto& kv : _peerConnectionsMap)
    {
        if (kv.second->outbound() != nullptr)
        {
            kv.second->outbound()->stop();
        }
    }
}

void PeerLinks::cleanupPeers()
{
    SV_ASSERT_ON_QUEUE(_te);
    for (auto& kv : _peerConnectionsMap)
    {
        PeerConnectionTracker* t = kv.second.get();
        t->setLC(nullptr);
        if (t->outbound() != nullptr)
        {
            t->outbound()->stop();
        }
    }
    _peerConnectionsMap.clear();
}

// Ends a dialled peer for good. The tracker is erased halfway through, so t must not be used
// afterwards; its id is copied and its reference to the connection moved out beforehand.
void PeerLinks::removeTracker(PeerConnectionTracker* t)
{
    const std::string id = t->_id;
    RefPtr<IConnection> o = std::move(t->_outboundConnection);
    if (o)
    {
        unwindPeerConnectionRegistrations(o.get());
        if (_kx.connections().find(o->getId()) == o.get())
        {
            _kx.connections().take(o->getId());
        }
    }
    _peerConnectionsMap.erase(id);
    if (o)
    {
        // Closed after the tracker is gone, so that a loss event finds no tracker and plans no
        // redial.
        o->close();
        o->stop();
    }
    LOG_D(TAG, "removed peer connection to [%s]", id.c_str());
}

void PeerLinks::addOutboundPeer(ConfigurationObjects::KestrixPeer& p)
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    // Taken before the server's own certificate replaces an empty one.
    // processPeeringConfiguration() compares against the entry as written, so a signature taken
    // later would differ at the next load and rebuild an unchanged link.
    const std::string signature = entrySignature(p);
    if (p.certificate.certificate.empty() || p.certificate.key.empty())
    {
        p.certificate.certificate = cfg.certificate.certificate;
        p.certificate.key = cfg.certificate.key;
    }
    OpenSsl::SslCtx ctx = _kx.tls().createPeerClientCtx(p.id, p.host.address, static_cast<int>(p.host.port),
                                                         p.certificate.certificate, p.certificate.key);
    if (!ctx)
    {
        return;
    }
    // The descriptor is made only for the line that shows it.
    if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::info))
    {
        OpenSsl::X509Cert cert(Crypto::certificateFromPem(p.certificate.certificate.c_str(), Crypto::poLocal));
        LOG_I(TAG, "adding peer connection [%s @ '%s':%d] with certificate\n%s", p.id.c_str(), p.host.address.c_str(),
              (int)p.host.port, Crypto::getCertificateDescriptor(cert.get()).c_str());
    }
    _kx.counters().totalConnections++;
    uint64_t id = _kx.connections().nextId();
    std::unique_ptr<PeerConnectionTracker> t(new PeerConnectionTracker());
    t->_id = p.id;
    t->_entrySignature = signature;
    RefPtr<Connection> c = Connection::create(ctx.get(), id, -1, &_kx, nullptr);
    c->setPeerId(p.id.c_str());
    c->setPeerAddress(p.host.address.c_str());
    c->setPeerPort(p.host.port);
    c->setType(IConnection::ctPeerOutbound);
    c->setNextOutboundConnectionTime(0);
    c->setOutboundConnectionAttemptDelayMsDelta(0);
    c->setVerifyPeer(cfg.tls.verifyPeers);
    c->setConnectionTimeoutSecs(p.connectionTimeoutSecs);
    c->setForcePeerIsDomainLeaf(p.forceIsMeshLeaf);
    c->setOutboundLeafPolicy(p.outboundLeafPolicy);
    c->setAllowTraffic(false);
    c->setConnected(false);
    // The tracker takes a reference of its own before c goes out of scope; the connection table
    // gets one only when the link is up.
    t->_outboundConnection = RefPtr<IConnection>(c.get());
    _peerConnectionsMap[p.id] = std::move(t);
}

// Brings the trackers in line with a new peering document by marking and sweeping: dialled peers
// are marked, entries that still hold unmark theirs, and what stays marked is removed. Unchanged
// links are not interrupted. Trackers of peers that dialled in are not marked, as they do not come
// from the document.
bool PeerLinks::processPeeringConfiguration(ConfigurationObjects::PeeringConfiguration& pc)
{
    SV_ASSERT_ON_QUEUE(_te);
    for (auto& kv : _peerConnectionsMap)
    {
        if (kv.second->outbound() != nullptr)
        {
            kv.second->_needsRemoval = true;
        }
    }

    for (auto& p : pc.peers)
    {
        // The mark stays set, so disabling an entry also removes its link. An entry for this
        // server itself is skipped, which lets several servers share one document.
        if (!p.enabled || p.id == _kx.getConfiguration().id)
        {
            continue;
        }
        auto it = _peerConnectionsMap.find(p.id);
        if (it != _peerConnectionsMap.end())
        {
            PeerConnectionTracker* t = it->second.get();
            // The peer is linked by its own dial, so no outbound link is made beside it in this
            // pass.
            if (t->outbound() == nullptr)
            {
                continue;
            }
            // An entry whose address, port, identity or manner changed is a new link.
            if (t->_entrySignature == entrySignature(p))
            {
                t->_needsRemoval = false;
                continue;
            }
            removeTracker(t);
        }
        // A new tracker starts unmarked and so survives the sweep below. If an id appears twice
        // with different settings, the later entry replaces the tracker of the earlier one.
        addOutboundPeer(p);
    }

    // Collected first, since removeTracker() erases from the map and would invalidate the loop's
    // iterator.
    std::vector<PeerConnectionTracker*> gone;
    for (auto& kv : _peerConnectionsMap)
    {
        if (kv.second->_needsRemoval) gone.push_back(kv.second.get());
    }
    for (PeerConnectionTracker* t : gone)
    {
        removeTracker(t);
    }
    _peering = pc;
    _kx.reportsNeedRedrawing();
    return true;
}
