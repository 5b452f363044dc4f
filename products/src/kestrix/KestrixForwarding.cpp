// Stream messages: each one is fanned out on "kxMainQ" to the stream's other clients, its peers
// (under each peer's own token) and its reflector, and counted per stream and in the totals.
#include "Kestrix.h"

#include "Log.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"

#include <arpa/inet.h>
#include <event2/event.h>

#include <chrono>
#include <cstring>

namespace
{
    const char* const TAG = "Kestrix";
    // More groups than I/O threads only come from bases of earlier runs in the same process.
    constexpr size_t MAX_FANOUT_GROUPS_KEPT = 64;
    constexpr std::chrono::microseconds FANOUT_QUIET_SPELL{1000};
}

bool Kestrix::onForwardStreamMessage(ForwardingSource_t src, uint64_t connectionId, ReferencedBuffer* rb,
                                     bool sourceIsPeer, bool sourceIsMeshLeaf, uint64_t srcMeshId)
{
    // An overloaded relay sheds stream messages, never registrations or connection events.
    if (!_te.submit(
            "onForwardStreamMessage",
            [this, src, connectionId, rb, sourceIsPeer, sourceIsMeshLeaf, srcMeshId]() {
                internal_onForwardStreamMessage(src, connectionId, rb, sourceIsPeer, sourceIsMeshLeaf, srcMeshId);
            },
            TaskExecutor::QF_ALLOW_DROP, 0, OPS_BUCKET_STREAMS_AND_MEDIA))
    {
        _droppedStreamMessages++;
        rb->__release_a_reference();
    }
    return true;
}

bool Kestrix::isForwardingSourceAllowed(ForwardingSource_t src, uint64_t connectionId, const StreamRoutingEntry_t& entry)
{
    if (src == fsMulticastReflector)
    {
        return entry._multicastReflector != nullptr;
    }
    auto cit = _connections.find(connectionId);
    if (cit == _connections.end())
    {
        return false;
    }
    IConnection* sender = cit->second;
    if (sender->isAPeer())
    {
        for (const auto& pe : entry._peers)
        {
            if (pe._connection == sender) return true;
        }
        return sender->hasPeerSubscription(entry._name.c_str());
    }
    for (IConnection* c : entry._clients)
    {
        if (c == sender) return true;
    }
    return false;
}

bool Kestrix::internal_onForwardStreamMessage(ForwardingSource_t src, uint64_t connectionId, ReferencedBuffer* rb,
                                              bool sourceIsPeer, bool sourceIsMeshLeaf, uint64_t srcMeshId)
{
    _te.addToCounter(qocRouting, 1);
    const size_t length = rb->getSize();
    _rxBlobs++;
    _rxBlobBytes += length;
    if (length < ProtocolUtils::BLOB_HEADER_SIZE)
    {
        _droppedStreamMessages++;
        rb->__release_a_reference();
        return true;
    }

    uint8_t* p = rb->getBuffer();
    if ((rb->getFlags() & ReferencedBuffer::FLAG_DONT_CONVERT_TO_NET) == 0)
    {
        ProtocolUtils::headerToNetworkOrder(p);
        rb->setFlags(rb->getFlags() | ReferencedBuffer::FLAG_DONT_CONVERT_TO_NET);
    }
    uint16_t tokenNet;
    memcpy(&tokenNet, p + ProtocolUtils::HEADER_SIZE, sizeof(tokenNet));
    uint16_t token = ntohs(tokenNet);

    auto it = _streamRoutingMap.find(token);
    if (it == _streamRoutingMap.end())
    {
        rb->__release_a_reference();
        return true;
    }
    StreamRoutingEntry_t& entry = it->second;
    // A known token is no licence to speak on a stream: only its own members may.
    if (!isForwardingSourceAllowed(src, connectionId, entry))
    {
        _droppedStreamMessages++;
        rb->__release_a_reference();
        return true;
    }
    entry._rxBlobs++;
    entry._rxBytes += length;
    _routeMapNeedsUpdating = true;
    uint64_t txCount = 0;

    const bool udpAvailable = isUdpMediaPathAvailable();
    if (udpAvailable)
    {
        prepareUdpForwarding(rb);
    }

    // Grouped by I/O thread: a handful of hand-offs per message instead of a cross-thread write per
    // receiver. The groups keep their storage from message to message.
    thread_local std::vector<std::pair<event_base*, std::vector<IConnection*>>> groups;
    if (groups.size() > MAX_FANOUT_GROUPS_KEPT)
    {
        groups.clear();
    }
    for (auto& g : groups) g.second.clear();
    for (IConnection* c : entry._clients)
    {
        if (c->getId() == connectionId && !c->wantLoopback())
        {
            continue;
        }
        if (udpAvailable && isClientServedByUdp(c))
        {
            if (forwardToUdpClient(c, rb)) txCount++;
            continue;
        }
        event_base* base = c->getEvBase();
        if (base == nullptr)
        {
            if (c->deliver(rb)) txCount++;
            continue;
        }
        size_t gi = 0;
        while (gi < groups.size() && groups[gi].first != base) gi++;
        if (gi == groups.size()) groups.emplace_back(base, std::vector<IConnection*>());
        // The batch keeps the link alive until its thread has written to it.
        c->__add_a_reference();
        groups[gi].second.push_back(c);
    }
    for (auto& g : groups)
    {
        if (g.second.empty()) continue;
        FanoutOutbox_t* ob = outboxFor(g.first);
        if (ob == nullptr)
        {
            for (IConnection* c : g.second)
            {
                if (c->deliver(rb)) txCount++;
                c->__release_a_reference();
            }
            g.second.clear();
            continue;
        }
        // Counted when handed to the link's own thread: what it writes there is no longer known here.
        txCount += g.second.size();
        FanoutBatch_t b;
        rb->__add_a_reference();
        b.rb = rb;
        b.targets.swap(g.second);
        {
            std::lock_guard<std::mutex> lk(ob->lock);
            ob->pending.push_back(std::move(b));
        }
        event_active(ob->ev, EV_WRITE, 0);
    }

    for (const auto& pe : entry._peers)
    {
        IConnection* peer = pe._connection;
        if (peer->getId() == connectionId) continue;
        if (!peer->getAllowTraffic()) continue;
        if (sourceIsPeer && peer->getPeerDomainId() == srcMeshId && !peer->isPeerDomainLeaf() && !sourceIsMeshLeaf)
        {
            continue;
        }
        if (peer->isTokenBlocked(pe._token)) continue;
        if (peer->enqueueToPeerWithTokenChange(rb, pe._token)) txCount++;
    }

    if (src != fsMulticastReflector && entry._multicastReflector != nullptr)
    {
        if (forwardToReflector(entry._multicastReflector, rb)) txCount++;
    }

    const uint64_t bytes = txCount * length;
    _txPackets += txCount;
    _txBytes += bytes;
    _txBlobs += txCount;
    _txBlobBytes += bytes;
    entry._txBlobs += txCount;
    entry._txBytes += bytes;
    rb->__release_a_reference();
    return true;
}

void Kestrix::determinePeersForTraffic()
{
    for (auto& kv : _connections)
    {
        IConnection* c = kv.second;
        if (c->isAPeer() && !c->isAPeerThatIsPartOfMyDomain(_myDomainId) && c->isConnected())
        {
            LOG_D(TAG, "%s has been selected for traffic flow for its domain", c->getName());
            c->setAllowTraffic(true);
            sendSubscriptionToPeer(nullptr, 0, c);
            return;
        }
    }
}

Kestrix::FanoutOutbox_t* Kestrix::outboxFor(event_base* base)
{
    // A stopping server frees its outboxes before its bases; none may be made after that.
    if (!_running)
    {
        return nullptr;
    }
    auto it = _outboxes.find(base);
    if (it != _outboxes.end())
    {
        return it->second;
    }
    FanoutOutbox_t* ob = new FanoutOutbox_t();
    ob->ev = event_new(base, -1, 0, cb_fanoutOutbox, ob);
    if (ob->ev == nullptr)
    {
        delete ob;
        return nullptr;
    }
    _outboxes[base] = ob;
    return ob;
}

void Kestrix::cb_fanoutOutbox(int /*fd*/, short /*what*/, void* arg)
{
    FanoutOutbox_t* ob = static_cast<FanoutOutbox_t*>(arg);
    std::vector<FanoutBatch_t> work;
    {
        std::lock_guard<std::mutex> lk(ob->lock);
        work.swap(ob->pending);
    }
    // A lone message after a quiet spell is written at once. Under a steady flow the links' queues
    // take it: their writes, made when the loop next polls, then carry many messages per record and
    // per system call. One outbox per I/O thread, so the time of its last run is the thread's own.
    thread_local std::chrono::steady_clock::time_point lastRun;
    const auto now = std::chrono::steady_clock::now();
    const bool alone = work.size() == 1 && now - lastRun > FANOUT_QUIET_SPELL;
    lastRun = now;
    for (FanoutBatch_t& b : work)
    {
        for (IConnection* c : b.targets)
        {
            if (alone) c->deliverOnOwnThread(b.rb);
            else c->deliver(b.rb);
            c->__release_a_reference();
        }
        b.rb->__release_a_reference();
    }
}

void Kestrix::freeOutboxes()
{
    for (auto& kv : _outboxes)
    {
        FanoutOutbox_t* ob = kv.second;
        // Waits for a callback running on the I/O thread; afterwards none starts.
        event_free(ob->ev);
        for (FanoutBatch_t& b : ob->pending)
        {
            for (IConnection* c : b.targets) c->__release_a_reference();
            b.rb->__release_a_reference();
        }
        delete ob;
    }
    _outboxes.clear();
}
