#pragma once

#include "RefPtr.h"
#include "RoutingMap.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class IConnection;
class Kestrix;
class ReferencedBuffer;
struct event;
struct event_base;

// Stream messages: each one is fanned out to the stream's other clients, its peers (under each
// peer's own token) and its reflector, and counted per stream and in the totals. Client copies go
// to each I/O thread once, and that thread writes them to its own links: a wake-up per thread and
// message instead of a cross-thread write per receiver.
// Runs on: kxMainQ; onForwardStreamMessage() is called on the links' and reflectors' I/O threads and
// only posts; each outbox is emptied on its own I/O thread.
class StreamForwarding
{
public:
    typedef enum
    {
        fsUnknown = 0,
        fsClient = 1,
        fsMulticastReflector = 2,
        fsUnicastMesh = 3
    } ForwardingSource_t;

    explicit StreamForwarding(Kestrix& kx) : _kx(kx) {}
    ~StreamForwarding();

    StreamForwarding(const StreamForwarding&) = delete;
    StreamForwarding& operator=(const StreamForwarding&) = delete;

    // An overloaded relay sheds stream messages (counted), never registrations or link events.
    bool onForwardStreamMessage(ForwardingSource_t src, uint64_t connectionId, RefPtr<ReferencedBuffer> rb,
                                bool sourceIsPeer, bool sourceIsMeshLeaf, uint64_t srcMeshId);
    bool internal_onForwardStreamMessage(ForwardingSource_t src, uint64_t connectionId, RefPtr<ReferencedBuffer> rb,
                                         bool sourceIsPeer, bool sourceIsMeshLeaf, uint64_t srcMeshId);
    // Whether the sender may put messages on the stream: a client that registered it, a peer listed
    // in it or subscribed to by this server, or the stream's reflector.
    bool isForwardingSourceAllowed(ForwardingSource_t src, uint64_t connectionId,
                                   const RoutingMap::StreamRoutingEntry_t& entry);
    // Before the event bases go; batches not yet written give back their references.
    void freeOutboxes();

private:
    struct FanoutBatch_t
    {
        RefPtr<ReferencedBuffer> rb;
        std::vector<RefPtr<IConnection>> targets;
    };
    struct FanoutOutbox_t
    {
        event* ev = nullptr;                    // owned: made active to empty the outbox
        std::mutex lock;                        // guards pending
        std::vector<FanoutBatch_t> pending;
    };

    static void cb_fanoutOutbox(int fd, short what, void* arg);
    // Null once the server is stopping: the copies are then written by the caller.
    FanoutOutbox_t* outboxFor(event_base* base);
    // The client copies of one message; the number handed on.
    uint64_t fanOutToClients(const RoutingMap::StreamRoutingEntry_t& entry, uint64_t connectionId,
                             ReferencedBuffer* rb, bool udpAvailable);

    Kestrix& _kx;                               // borrowed: the owner
    std::unordered_map<event_base*, std::unique_ptr<FanoutOutbox_t>> _outboxes;  // kxMainQ, or after it stopped
};
