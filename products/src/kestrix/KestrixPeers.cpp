// Peer links: one tracker per peer server id, moved through its states by the connection events,
// the hello exchange between two servers, the spaced-out re-dials of a lost outbound link, and the
// routing clean-up of every connection that ends. All of it runs on "kxMainQ"; the entry points
// only copy their arguments into a task.
#include "Kestrix.h"

#include "Crypto.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "UtilsClock.h"
#include "UtilsText.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace
{
    const char* const TAG = "Kestrix";

    // Redials are at least this far apart, whatever the configured maximum says.
    constexpr uint64_t MIN_REDIAL_DELTA_MS = 1000;
}

const char* Kestrix::PeerConnectionTracker::stateName(ConnectionState_t s)
{
    switch (s)
    {
        case pcsNotLinked: return "pcsNotLinked";
        case pcsInprogress: return "pcsInprogress";
        case pcsLinkedOutbound: return "pcsLinkedOutbound";
        case pcsLinkedInbound: return "pcsLinkedInbound";
    }
    return "unknown";
}

// ---- entry points (I/O threads) -------------------------------------------------------------------

namespace
{
    // The bodies of the five connection tasks, on "kxMainQ".
    struct PeerTasks
    {
        static void outboundEstablished(Kestrix* kx, uint64_t id);
        static void outboundLost(Kestrix* kx, uint64_t id);
        static void inboundEstablished(Kestrix* kx, uint64_t id);
        static void inboundLost(Kestrix* kx, uint64_t id);
        static void connectionClosed(Kestrix* kx, uint64_t id);
    };

    void submitConnectionTask(Kestrix* kx, const char* name, void (*body)(Kestrix*, uint64_t), uint64_t id)
    {
        if (!kx->_te.submit(
                name,
                [kx, body, id]() {
                    kx->_te.addToCounter(Kestrix::qocConnection, 1);
                    kx->_linkGraphNeedsUpdating = true;
                    kx->_routeMapNeedsUpdating = true;
                    body(kx, id);
                },
                TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_CONNECTIONS))
        {
            LOG_F(TAG, "TaskExecutor enqueue failure for %s()", name);
        }
    }
}

void Kestrix::onOutboundPeerConnectionEstablished(uint64_t id)
{
    submitConnectionTask(this, "onOutboundPeerConnectionEstablished", PeerTasks::outboundEstablished, id);
}

void Kestrix::onOutboundPeerConnectionLost(uint64_t id)
{
    submitConnectionTask(this, "onOutboundPeerConnectionLost", PeerTasks::outboundLost, id);
}

void Kestrix::onInboundPeerConnectionEstablished(uint64_t id)
{
    submitConnectionTask(this, "onInboundPeerConnectionEstablished", PeerTasks::inboundEstablished, id);
}

void Kestrix::onInboundPeerConnectionLost(uint64_t id)
{
    submitConnectionTask(this, "onInboundPeerConnectionLost", PeerTasks::inboundLost, id);
}

void Kestrix::onConnectionClosed(uint64_t id)
{
    submitConnectionTask(this, "onConnectionClosed", PeerTasks::connectionClosed, id);
}

bool Kestrix::onPeerHello(uint64_t connectionId, uint32_t txn, const char* peerId, const char* meshName,
                          uint64_t domainId)
{
    std::string pid = peerId ? peerId : "";
    std::string mn = meshName ? meshName : "";
    _te.submit(
        "onPeerHello",
        [this, connectionId, txn, pid, mn, domainId]() {
            _te.addToCounter(qocConnection, 1);
            auto it = _connections.find(connectionId);
            if (it == _connections.end())
            {
                LOG_W(TAG, "onPeerHello(%llu) - CONNECTION NOT FOUND", (unsigned long long)connectionId);
                return;
            }
            IConnection* c = it->second;
            LOG_D(TAG, "onPeerHello(%llu, id=%s)", (unsigned long long)connectionId, pid.c_str());
            c->setAllowTraffic(false);

            // Whoever says a peer hello is offered every stream: only a far end whose verified
            // certificate carries the id it claims may become a peer.
            const char* refusal = nullptr;
            if (pid.empty() || Utils::makeValidSonvekId(pid.c_str()) != pid)
            {
                refusal = "its id is not a valid server id";
            }
            else if (!_configuration.tls.verifyPeers)
            {
                refusal = "peers are not verified here";
            }
            else if (!c->doesFarEndCertificateNameId(pid.c_str()))
            {
                refusal = "its certificate does not name it";
            }
            if (refusal != nullptr)
            {
                LOG_E(TAG, "refusing peer hello from '%s': %s", pid.c_str(), refusal);
                c->setConnected(false);
                c->close();
                return;
            }

            if (!canNewPeerConnectionBeAcceptedDueToLimits(c))
            {
                c->close();
                return;
            }
            c->setConnected(true);

            bool accepted = false;
            auto tit = _peerConnectionsMap.find(pid);
            if (tit == _peerConnectionsMap.end())
            {
                PeerConnectionTracker* t = new PeerConnectionTracker();
                t->_id = pid;
                t->_domainName = mn;
                t->_domainId = domainId;
                t->_state = PeerConnectionTracker::pcsLinkedInbound;
                t->setLC(c);
                _peerConnectionsMap[pid] = t;
                accepted = true;
                LOG_D(TAG, "previously unknown inbound peer has registered for %s - state = "
                           "PeerConnectionTracker::pcsLinkedInbound",
                      pid.c_str());
            }
            else
            {
                PeerConnectionTracker* t = tit->second;
                t->_domainName = mn;
                t->_domainId = domainId;
                if (t->_outboundConnection != nullptr && t->_state == PeerConnectionTracker::pcsNotLinked)
                {
                    c->setConnected(true);
                    t->_state = PeerConnectionTracker::pcsLinkedInbound;
                    t->setLC(c);
                    t->_lastRtSent = 0;
                    accepted = true;
                    LOG_D(TAG, "inbound peer has registered for %s - state = PeerConnectionTracker::pcsLinkedInbound",
                          pid.c_str());
                }
                else
                {
                    // The link that exists stays; the newcomer is refused. Two servers dialling each
                    // other at once both give up their own attempt and dial again.
                    LOG_W(TAG, "refusing a second link from peer %s (state %s)", pid.c_str(),
                          PeerConnectionTracker::stateName(t->_state));
                    c->setConnected(false);
                    c->close();
                    if (t->_outboundConnection != nullptr && t->_state == PeerConnectionTracker::pcsInprogress)
                    {
                        IConnection* o = t->_outboundConnection;
                        o->stop();
                        o->setConnected(false);
                        o->setOutboundConnectionInProgress(false);
                        auto oit = _connections.find(o->getId());
                        if (oit != _connections.end())
                        {
                            _connections.erase(oit);
                            o->__release_a_reference();
                        }
                        unwindPeerConnectionRegistrations(o);
                        t->setLC(nullptr);
                        t->_state = PeerConnectionTracker::pcsNotLinked;
                    }
                }
            }

            determinePeersForTraffic();
            if (accepted)
            {
                ProtocolUtils::OutboundMessage answer(_bufferPool, c, ProtocolUtils::peerHello_Response);
                answer.put("id", _configuration.id.c_str());
                nlohmann::json caps = nlohmann::json::array({"peerRt", "api", "interDomainRouting1", "tokenBlocking"});
                answer.put("capabilities", caps);
                answer.put("isMeshLeaf", _configuration.isMeshLeaf);
                answer.put("domainName", _configuration.domainName.c_str());
                answer.put("result", "OK");
                _txPackets++;
                _txBytes += answer.send(txn);
                sendSubscriptionToPeer(nullptr, 0, c);
            }
        },
        TaskExecutor::QF_NORMAL_PRIORITY, 0, OPS_BUCKET_CONNECTIONS);
    return true;
}

bool Kestrix::onPeerHelloResponse(uint64_t connectionId, uint32_t /*txn*/, const char* peerId, const char* meshName,
                                  uint64_t domainId)
{
    std::string pid = peerId ? peerId : "";
    std::string mn = meshName ? meshName : "";
    if (!_te.submit(
            "onPeerHelloResponse",
            [this, connectionId, pid, mn, domainId]() {
                _te.addToCounter(qocConnection, 1);
                auto it = _connections.find(connectionId);
                if (it == _connections.end())
                {
                    return;
                }
                IConnection* c = it->second;
                c->setAllowTraffic(false);
                LOG_D(TAG, "onPeerHelloResponse(%llu, id=%s, mn=%s)", (unsigned long long)connectionId,
                      pid.c_str(), mn.c_str());
                auto tit = _peerConnectionsMap.find(pid);
                if (tit == _peerConnectionsMap.end())
                {
                    c->setConnected(false);
                    c->close();
                    return;
                }
                PeerConnectionTracker* t = tit->second;
                c->setConnected(true);
                t->_domainName = mn;
                t->_domainId = domainId;
                determinePeersForTraffic();
                if (t->_state == PeerConnectionTracker::pcsInprogress)
                {
                    t->_state = PeerConnectionTracker::pcsLinkedOutbound;
                    t->setLC(c);
                    t->_lastRtSent = 0;
                    if (!_streamTokens.empty())
                    {
                        LOG_D(TAG, "onPeerHelloResponse sending outstanding subscriptions %s", t->_id.c_str());
                        sendSubscriptionToPeer(nullptr, 0, c);
                    }
                }
                else
                {
                    LOG_W(TAG, "onPeerHelloResponse: outbound peer %s in unexpected state %d (%s) - dropping",
                          t->_id.c_str(), (int)t->_state, PeerConnectionTracker::stateName(t->_state));
                    c->setConnected(false);
                    c->close();
                }
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, OPS_BUCKET_CONNECTIONS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onPeerHelloResponse()");
    }
    return true;
}

// ---- tasks (kxMainQ) --------------------------------------------------------------------------------

Kestrix::PeerConnectionTracker* Kestrix::findTrackerByOutboundConnection(uint64_t connectionId)
{
    for (auto& kv : _peerConnectionsMap)
    {
        IConnection* o = kv.second->_outboundConnection;
        if (o != nullptr && o->getId() == connectionId)
        {
            return kv.second;
        }
    }
    return nullptr;
}

void PeerTasks::outboundEstablished(Kestrix* kx, uint64_t id)
{
    Kestrix::PeerConnectionTracker* t = kx->findTrackerByOutboundConnection(id);
    if (t == nullptr)
    {
        return;
    }
    IConnection* c = t->_outboundConnection;
    if (t->_state != Kestrix::PeerConnectionTracker::pcsInprogress)
    {
        c->stop();
        return;
    }
    c->setOutboundConnectionInProgress(false);
    c->setOutboundConnectionAttemptDelayMsDelta(0);
    c->setNextOutboundConnectionTime(0);
    // The map holds a reference of its own on an outbound link; the tracker keeps its owner's.
    auto it = kx->_connections.find(id);
    if (it == kx->_connections.end())
    {
        c->__add_a_reference();
    }
    else if (it->second != c)
    {
        c->__add_a_reference();
        it->second->__release_a_reference();
    }
    kx->_connections[id] = c;
    LOG_D(TAG, "sending hello to peer %llu via tcp", (unsigned long long)id);
    kx->sendHelloToPeer(c);
}

uint64_t Kestrix::computeRedialDelayMs(uint64_t lastDeltaMs, uint32_t maxDeltaSecs, uint64_t random,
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

void Kestrix::handleOutboundLoss(PeerConnectionTracker* t, IConnection* c)
{
    c->stop();
    c->setConnected(false);
    if (t->_state == PeerConnectionTracker::pcsInprogress || t->_state == PeerConnectionTracker::pcsLinkedOutbound)
    {
        t->_state = PeerConnectionTracker::pcsNotLinked;
        t->setLC(nullptr);
        t->_failedAttempts++;
        t->_lastRtSent = 0;
    }
    uint64_t d = c->getOutboundConnectionAttemptDelayMsDelta();
    uint64_t next = 0;
    uint64_t delay = computeRedialDelayMs(d, _configuration.maxOutboundPeerConnectionIntervalDeltaSecs,
                                          Crypto::random64(), &next);
    LOG_D(TAG, "onOutboundPeerConnectionLost actual delay is %llums - deltas=%llu/%llu",
          (unsigned long long)delay, (unsigned long long)d, (unsigned long long)next);
    c->setOutboundConnectionInProgress(false);
    c->setOutboundConnectionAttemptDelayMsDelta(next);
    c->setNextOutboundConnectionTime(Utils::getTickMs() + delay);
}

void PeerTasks::outboundLost(Kestrix* kx, uint64_t id)
{
    auto it = kx->_connections.find(id);
    IConnection* mapped = nullptr;
    if (it != kx->_connections.end())
    {
        mapped = it->second;
        kx->_connections.erase(it);
    }
    kx->determinePeersForTraffic();
    Kestrix::PeerConnectionTracker* t = kx->findTrackerByOutboundConnection(id);
    if (t != nullptr)
    {
        IConnection* c = t->_outboundConnection;
        kx->handleOutboundLoss(t, c);
        kx->unwindPeerConnectionRegistrations(c);
    }
    if (mapped != nullptr)
    {
        mapped->__release_a_reference();
    }
}

void PeerTasks::inboundEstablished(Kestrix* kx, uint64_t id)
{
    if (kx->_connections.find(id) == kx->_connections.end())
    {
        LOG_F(TAG, "inbound peer established but no connection object found!");
    }
}

void PeerTasks::inboundLost(Kestrix* kx, uint64_t id)
{
    auto it = kx->_connections.find(id);
    if (it == kx->_connections.end())
    {
        return;
    }
    IConnection* c = it->second;
    c->setConnected(false);
    auto tit = kx->_peerConnectionsMap.find(c->getPeerId());
    // Only the tracker this link carries changes: a refused second link of a peer leaves the
    // peer's own link alone.
    if (tit != kx->_peerConnectionsMap.end() && tit->second->matchesLC(c))
    {
        Kestrix::PeerConnectionTracker* t = tit->second;
        if (t->_outboundConnection != nullptr)
        {
            if (t->_state != Kestrix::PeerConnectionTracker::pcsInprogress)
            {
                t->_state = Kestrix::PeerConnectionTracker::pcsNotLinked;
            }
            t->setLC(nullptr);
        }
        else
        {
            kx->_peerConnectionsMap.erase(tit);
            delete t;
        }
        LOG_D(TAG, "inbound peer has dropped");
    }
    kx->unwindPeerConnectionRegistrations(c);
    kx->_connections.erase(id);
    // The stream tokens a link took as a client before its peer hello go with it too.
    kx->removeAllConnectionStreamTokens(c);
    kx->forgetUdpMediaSession(id);
    c->cleanup();
}

void PeerTasks::connectionClosed(Kestrix* kx, uint64_t id)
{
    auto it = kx->_connections.find(id);
    if (it == kx->_connections.end())
    {
        return;
    }
    IConnection* c = it->second;
    c->__add_a_reference();
    kx->removeAllConnectionStreamTokens(c);
    // A link that said a peer hello and then lost its type still has its peer keys.
    kx->unwindPeerConnectionRegistrations(c);
    c->__release_a_reference();
    kx->forgetUdpMediaSession(id);
    c->cleanup();
    kx->_connections.erase(id);
    kx->determinePeersForTraffic();
}

void Kestrix::unwindPeerConnectionRegistrations(IConnection* c)
{
    std::string key;
    while (c->getFirstPeerKey(key))
    {
        unsubscribePeerKey(c, key.c_str());
        c->removePeerKey(key.c_str());
    }
}

// ---- the hello --------------------------------------------------------------------------------------

std::string Kestrix::peeringSummaryForHello()
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(_peeringJsonLock);
        text = _peeringJson;
    }
    nlohmann::json doc;
    try
    {
        doc = nlohmann::json::parse(text);
    }
    catch (...)
    {
        return "";
    }
    if (!doc.is_object())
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

void Kestrix::sendHelloToPeer(IConnection* peer)
{
    ProtocolUtils::OutboundMessage msg(_bufferPool, peer, ProtocolUtils::peerHello);
    msg.put("id", _configuration.id.c_str());
    bool isMeshLeaf = _configuration.isMeshLeaf;
    switch (peer->getOutboundLeafPolicy())
    {
        case ConfigurationObjects::KestrixPeer::olpIsMeshLeaf: isMeshLeaf = true; break;
        case ConfigurationObjects::KestrixPeer::olpNotMeshLeaf: isMeshLeaf = false; break;
        default: break;
    }
    msg.put("isMeshLeaf", isMeshLeaf);
    msg.put("domainName", _configuration.domainName.c_str());
    if (!_configuration.extraDomains.empty())
    {
        nlohmann::json ed = _configuration.extraDomains;
        msg.put("extraDomains", ed);
    }
    nlohmann::json caps = nlohmann::json::array({"peerRt", "api", "interDomainRouting1", "tokenBlocking"});
    msg.put("capabilities", caps);
    if (!_groupRestrictionsSet.empty())
    {
        nlohmann::json gr = nlohmann::json::object();
        gr["type"] = static_cast<unsigned>(_configuration.groupRestrictions.type);
        gr["elements"] = nlohmann::json::array();
        for (const auto& e : _groupRestrictionsSet)
        {
            gr["elements"].push_back(e);
        }
        msg.put("groupRestrictions", gr);
    }
    std::string summary = peeringSummaryForHello();
    if (!summary.empty())
    {
        nlohmann::json peering = nlohmann::json::parse(summary);
        ProtocolUtils::OutboundMessage probe = msg;
        probe.put("peering", peering);
        // A hello too long for one frame goes without the document rather than not at all.
        if (probe.dumpJson().size() <= ProtocolUtils::MAX_PAYLOAD_SIZE)
        {
            msg.put("peering", peering);
        }
    }
    _txPackets++;
    _txBytes += msg.send(0);
}

// ---- dialling ---------------------------------------------------------------------------------------

void Kestrix::checkOnPendingOutbounds()
{
    if (_peerConnectionsMap.empty())
    {
        return;
    }
    uint64_t now = Utils::getTickMs();
    for (auto& kv : _peerConnectionsMap)
    {
        PeerConnectionTracker* t = kv.second;
        IConnection* c = t->_outboundConnection;
        if (t->_state != PeerConnectionTracker::pcsNotLinked || c == nullptr)
        {
            continue;
        }
        if (!(c->getNextOutboundConnectionTime() < now))
        {
            continue;
        }
        t->_state = PeerConnectionTracker::pcsInprogress;
        c->setOutboundConnectionInProgress(true);
        if (c->getEvBase() == nullptr)
        {
            event_base* chosen = nullptr;
            {
                std::lock_guard<std::mutex> g(bases_lock);
                int best = -1;
                for (int i = 0; i < _basesCount; i++)
                {
                    if (best < 0 || bases[i].num_fds < bases[best].num_fds) best = i;
                }
                if (best >= 0)
                {
                    bases[best].num_fds++;
                    chosen = bases[best].base;
                }
            }
            c->setEvBase(chosen);
        }
        // An attempt that fails at once produces no event: it counts as a loss here, or the
        // tracker would wait in progress for ever.
        if (!c->start())
        {
            handleOutboundLoss(t, c);
        }
    }
}

void Kestrix::closeOutboundConnections()
{
    for (auto& kv : _peerConnectionsMap)
    {
        if (kv.second->_outboundConnection != nullptr)
        {
            kv.second->_outboundConnection->stop();
        }
    }
}

void Kestrix::cleanupPeers()
{
    for (auto& kv : _peerConnectionsMap)
    {
        PeerConnectionTracker* t = kv.second;
        IConnection* o = t->_outboundConnection;
        t->setLC(nullptr);
        if (o != nullptr)
        {
            o->cleanup();
        }
        delete t;
    }
    _peerConnectionsMap.clear();
}
