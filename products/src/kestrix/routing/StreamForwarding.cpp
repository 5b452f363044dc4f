// Stream messages: each one is fanned out on "kxMainQ" to the stream's other clients, its peers
// (under each peer's own token) and its reflector, and counted per stream and in the totals.
#include "StreamForwarding.h"

#include "Kestrix.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "QueueAssert.h"
#include "ReferencedBuffer.h"
#include "Reflectors.h"

#include <arpa/inet.h>
#include <event2/event.h>

#include <chrono>
#include <cstring>

namespace
{
    // More groups than I/O threads only come from bases of earlier runs in the same process.
    constexpr size_t MAX_FANOUT_GROUPS_KEPT = 64;
    constexpr std::chrono::microseconds FANOUT_QUIET_SPELL{1000};
}

StreamForwarding::~StreamForwarding()
{
    freeOutboxes();
}

bool StreamForwarding::onForwardStreamMessage(ForwardingSource_t src, uint64_t connectionId,
                                              RefPtr<ReferencedBuffer> rb, bool sourceIsPeer, bool sourceIsMeshLeaf,
                                              uint64_t srcMeshId)
{
    // The task holds the buffer until it has run, been dropped or been cancelled.
    if (!_kx.getMainQueue().submit(
            "onForwardStreamMessage",
            [this, src, connectionId, ref = std::move(rb), sourceIsPeer, sourceIsMeshLeaf, srcMeshId]() mutable {
                internal_onForwardStreamMessage(src, connectionId, std::move(ref), sourceIsPeer, sourceIsMeshLeaf,
                                                srcMeshId);
            },
            TaskExecutor::QF_ALLOW_DROP, 0, Kestrix::OPS_BUCKET_STREAMS_AND_MEDIA))
    {
        _kx.counters().droppedStreamMessages++;
    }
    return true;
}

bool StreamForwarding::isForwardingSourceAllowed(ForwardingSource_t src, uint64_t connectionId,
                                                 const RoutingMap::StreamRoutingEntry_t& entry)
{
    if (src == fsMulticastReflector)
    {
        return entry._multicastReflector != nullptr;
    }
    IConnection* sender = _kx.connections().find(connectionId);
    if (sender == nullptr)
    {
        return false;
    }
    if (sender->isAPeer())
    {
        for (const auto& pe : entry._peers)
        {
            if (pe._connection.get() == sender) return true;
        }
        return sender->hasPeerSubscription(entry._name.c_str());
    }
    for (const RefPtr<IConnection>& c : entry._clients)
    {
        if (c.get() == sender) return true;
    }
    return false;
}

bool StreamForwarding::internal_onForwardStreamMessage(ForwardingSource_t src, uint64_t connectionId,
                                                       RefPtr<ReferencedBuffer> rb, bool sourceIsPeer,
                                                       bool sourceIsMeshLeaf, uint64_t srcMeshId)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    _kx.getMainQueue().addToCounter(Kestrix::qocRouting, 1);
    RelayCounters& counters = _kx.counters();
    const size_t length = rb->getSize();
    counters.rxBlobs++;
    counters.rxBlobBytes += length;
    if (length < ProtocolUtils::BLOB_HEADER_SIZE)
    {
        counters.droppedStreamMessages++;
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

    RoutingMap::StreamRoutingEntry_t* found = _kx.routingMap().find(token);
    if (found == nullptr)
    {
        return true;
    }
    RoutingMap::StreamRoutingEntry_t& entry = *found;
    // A known token is no licence to speak on a stream: only its own members may.
    if (!isForwardingSourceAllowed(src, connectionId, entry))
    {
        counters.droppedStreamMessages++;
        return true;
    }
    entry._rxBlobs++;
    entry._rxBytes += length;
    _kx.routeMap().markChanged();

    UdpMedia& udp = _kx.udpMedia();
    const bool udpAvailable = udp.isUdpMediaPathAvailable();
    if (udpAvailable)
    {
        udp.prepareUdpForwarding(rb.get());
    }
    uint64_t txCount = fanOutToClients(entry, connectionId, rb.get(), udpAvailable);

    for (const auto& pe : entry._peers)
    {
        IConnection* peer = pe._connection.get();
        if (peer->getId() == connectionId) continue;
        if (!peer->getAllowTraffic()) continue;
        if (sourceIsPeer && peer->getPeerDomainId() == srcMeshId && !peer->isPeerDomainLeaf() && !sourceIsMeshLeaf)
        {
            continue;
        }
        if (peer->isTokenBlocked(pe._token)) continue;
        if (peer->enqueueToPeerWithTokenChange(rb.get(), pe._token)) txCount++;
    }

    if (src != fsMulticastReflector && entry._multicastReflector != nullptr)
    {
        if (Reflectors::forwardToReflector(entry._multicastReflector, rb.get())) txCount++;
    }

    const uint64_t bytes = txCount * length;
    counters.txPackets += txCount;
    counters.txBytes += bytes;
    counters.txBlobs += txCount;
    counters.txBlobBytes += bytes;
    entry._txBlobs += txCount;
    entry._txBytes += bytes;
    return true;
}

uint64_t StreamForwarding::fanOutToClients(const RoutingMap::StreamRoutingEntry_t& entry, uint64_t connectionId,
                                           ReferencedBuffer* rb, bool udpAvailable)
{
    uint64_t txCount = 0;
    UdpMedia& udp = _kx.udpMedia();
    // Grouped by I/O thread: a handful of hand-offs per message instead of a cross-thread write per
    // receiver. The groups keep their storage from message to message.
    thread_local std::vector<std::pair<event_base*, std::vector<RefPtr<IConnection>>>> groups;
    if (groups.size() > MAX_FANOUT_GROUPS_KEPT)
    {
        groups.clear();
    }
    for (auto& g : groups) g.second.clear();
    for (const RefPtr<IConnection>& listed : entry._clients)
    {
        IConnection* c = listed.get();
        if (c->getId() == connectionId && !c->wantLoopback())
        {
            continue;
        }
        if (udpAvailable && udp.isClientServedByUdp(c))
        {
            if (udp.forwardToUdpClient(c, rb)) txCount++;
            continue;
        }
        event_base* base = c->getEvBase();
        if (base == nullptr)
        {
            if (c->deliver(rb)) txCount++;
            continue;
        }
        if (!c->admitHandOff(rb))
        {
            continue;
        }
        size_t gi = 0;
        while (gi < groups.size() && groups[gi].first != base) gi++;
        if (gi == groups.size()) groups.emplace_back(base, std::vector<RefPtr<IConnection>>());
        // The batch keeps the link alive until its thread has written to it.
        groups[gi].second.push_back(listed);
    }
    for (auto& g : groups)
    {
        if (g.second.empty()) continue;
        FanoutOutbox_t* ob = outboxFor(g.first);
        if (ob == nullptr)
        {
            for (const RefPtr<IConnection>& c : g.second)
            {
                if (c->deliverHandedOff(rb, false)) txCount++;
            }
            g.second.clear();
            continue;
        }
        // Counted when handed to the link's own thread: what it writes there is no longer known here.
        txCount += g.second.size();
        FanoutBatch_t b;
        b.rb = RefPtr<ReferencedBuffer>(rb);
        b.targets.swap(g.second);
        {
            std::lock_guard<std::mutex> lk(ob->lock);
            ob->pending.push_back(std::move(b));
        }
        event_active(ob->ev, EV_WRITE, 0);
    }
    return txCount;
}

StreamForwarding::FanoutOutbox_t* StreamForwarding::outboxFor(event_base* base)
{
    // A stopping server frees its outboxes before its bases; none may be made after that.
    if (!_kx.isRunning())
    {
        return nullptr;
    }
    auto it = _outboxes.find(base);
    if (it != _outboxes.end())
    {
        return it->second.get();
    }
    std::unique_ptr<FanoutOutbox_t> ob(new FanoutOutbox_t());
    ob->ev = event_new(base, -1, 0, cb_fanoutOutbox, ob.get());
    if (ob->ev == nullptr)
    {
        return nullptr;
    }
    FanoutOutbox_t* made = ob.get();
    _outboxes[base] = std::move(ob);
    return made;
}

void StreamForwarding::cb_fanoutOutbox(int /*fd*/, short /*what*/, void* arg)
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
        for (const RefPtr<IConnection>& c : b.targets)
        {
            c->deliverHandedOff(b.rb.get(), alone);
        }
    }
}

void StreamForwarding::freeOutboxes()
{
    for (auto& kv : _outboxes)
    {
        // Waits for a callback running on the I/O thread; afterwards none starts. The batches still
        // pending give back what their links counted, and their references with the outbox.
        event_free(kv.second->ev);
        for (FanoutBatch_t& b : kv.second->pending)
        {
            for (const RefPtr<IConnection>& c : b.targets) c->forgetHandedOff(b.rb.get());
        }
    }
    _outboxes.clear();
}
