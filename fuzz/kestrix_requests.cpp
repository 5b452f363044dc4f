// The relay connection's requests over outside frames, with the routing queue running: an
// unauthenticated client that still owes its proof, an authenticated client and a link that may turn
// into a peer each get frames cut from the input (hellos, registrations, unregistrations, stream
// messages, proofs and anything else); a fourth link is a linked peer whose subscriptions, blocks,
// loop checks and answers go straight to their handlers. Every link leaves the routing map again at
// the end. Input: records of [link selector][op][txn byte][length byte][payload of that length].
#include "Connection.h"
#include "Kestrix.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
    Kestrix* server()
    {
        static ConfigurationObjects::KestrixServer cfg;
        static Kestrix* kx = [] {
            Kestrix* k = new Kestrix(&cfg);
            k->setupStreamIdPrivacySalt();
            k->initializeQueueCounters();
            k->_te.setName("kxMainQ");
            k->_te.allocateOpsBuckets(Kestrix::OPS_BUCKET_COUNT);
            k->_te.start(TaskExecutor::DT_NORMAL);
            return k;
        }();
        return kx;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Kestrix* kx = server();
    constexpr size_t LINKS = 4;
    constexpr size_t PEER = 3;
    Connection* links[LINKS];
    for (uint64_t i = 0; i < LINKS; i++)
    {
        links[i] = new Connection(nullptr, 1000 + i, -1, kx, nullptr);
        links[i]->setType(IConnection::ctClient);
    }
    links[PEER]->setType(IConnection::ctPeerInbound);
    links[PEER]->setPeerId("fuzz-peer");
    const uint8_t material[32] = {1, 2, 3};
    links[0]->setClientAuthMaterial(material, sizeof(material));
    links[0]->setChallengeAfterHandshake(true);
    for (Connection* c : links)
    {
        c->start();
    }
    kx->_te.submitAndWait("fuzzLinksUp", [&] {
        for (Connection* c : links)
        {
            c->__add_a_reference();
            kx->_connections[c->getId()] = c;
        }
        links[PEER]->setConnected(true);
        auto* t = new Kestrix::PeerConnectionTracker();
        t->_id = "fuzz-peer";
        t->_state = Kestrix::PeerConnectionTracker::pcsLinkedInbound;
        t->setLC(links[PEER]);
        kx->_peerConnectionsMap[t->_id] = t;
    });

    bool open[LINKS] = {true, true, true, true};
    size_t pos = 0;
    while (pos + 4 <= size)
    {
        size_t which = data[pos] % LINKS;
        uint16_t op = data[pos + 1];
        uint32_t txn = data[pos + 2];
        size_t len = data[pos + 3];
        pos += 4;
        if (len > size - pos)
        {
            len = size - pos;
        }
        std::vector<uint8_t> frame(ProtocolUtils::HEADER_SIZE + len);
        ProtocolUtils::ProtocolHeader_t h;
        h.version = 1;
        h.flags = 0;
        h.op = op;
        h.txn = txn;
        h.payloadSize = static_cast<uint16_t>(len);
        memcpy(frame.data(), &h, sizeof(h));
        if (len > 0)
        {
            memcpy(frame.data() + ProtocolUtils::HEADER_SIZE, data + pos, len);
        }
        pos += len;
        if (!open[which])
        {
            continue;
        }
        ReferencedBuffer* rb = kx->getBufferPool()->allocate(frame.data(), frame.size());
        if (rb == nullptr)
        {
            continue;
        }
        bool kept = true;
        Connection* c = links[which];
        if (which != PEER)
        {
            kept = c->processIncomingRequestBuffer(rb);
        }
        else
        {
            switch (op)
            {
                case ProtocolUtils::peerStreamSubscribe: kept = c->handleIncoming_peerStreamSubscribe(rb); break;
                case ProtocolUtils::peerStreamUnsubscribe: kept = c->handleIncoming_peerStreamUnsubscribe(rb); break;
                case ProtocolUtils::blockStream: kept = c->handleIncoming_blockStream(rb); break;
                case ProtocolUtils::unblockStream: kept = c->handleIncoming_unblockStream(rb); break;
                case ProtocolUtils::loopDetectionCheck: kept = c->handleIncoming_loopDetectionCheck(rb); break;
                case ProtocolUtils::roundtrip_Response: kept = c->handleIncoming_roundtrip_Response(rb); break;
                case ProtocolUtils::peerHello_Response: kept = c->handleIncoming_peerHello_Response(rb); break;
                default: kept = c->processIncomingRequestBuffer(rb); break;
            }
        }
        if (!kept)
        {
            // The read path ends a link on a false result: it takes nothing more.
            open[which] = false;
        }
    }

    kx->_te.submitAndWait("fuzzLinksDown", [&] {
        for (auto& kv : kx->_peerConnectionsMap)
        {
            delete kv.second;
        }
        kx->_peerConnectionsMap.clear();
        for (Connection* c : links)
        {
            kx->_connections.erase(c->getId());
            kx->removeAllConnectionStreamTokens(c);
            kx->unwindPeerConnectionRegistrations(c);
            c->__release_a_reference();
        }
        if (!kx->_streamRoutingMap.empty() || !kx->_streamTokens.empty() || !kx->_usedTokens.empty())
        {
            __builtin_trap();
        }
    });
    for (Connection* c : links)
    {
        c->cleanup();
    }
    return 0;
}
