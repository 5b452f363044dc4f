// The relay connection's requests over outside frames, with the routing queue running: an
// unauthenticated client that still owes its proof, an authenticated client and a link that may turn
// into a peer each get frames cut from the input (hellos, registrations, unregistrations, stream
// messages, proofs and anything else); a fourth link is a linked peer whose subscriptions, blocks,
// loop checks and answers go straight to their handlers. Every link leaves the routing map again at
// the end. Input: records of [link selector][op][txn byte][length byte][payload of that length].
#include "Kestrix.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"
#include "links/Connection.h"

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
            k->restrictions().setupStreamIdPrivacySalt();
            k->initializeQueueCounters();
            k->getMainQueue().setName("kxMainQ");
            k->getMainQueue().allocateOpsBuckets(Kestrix::OPS_BUCKET_COUNT);
            k->getMainQueue().start(TaskExecutor::DT_NORMAL);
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
    RefPtr<Connection> links[LINKS];
    for (uint64_t i = 0; i < LINKS; i++)
    {
        links[i] = Connection::create(nullptr, 1000 + i, -1, kx, nullptr);
        links[i]->setType(IConnection::ctClient);
    }
    links[PEER]->setType(IConnection::ctPeerInbound);
    links[PEER]->setPeerId("fuzz-peer");
    const uint8_t material[32] = {1, 2, 3};
    links[0]->setClientAuthMaterial(material, sizeof(material));
    links[0]->setChallengeAfterHandshake(true);
    for (const RefPtr<Connection>& c : links)
    {
        c->start();
    }
    kx->getMainQueue().submitAndWait("fuzzLinksUp", [&] {
        for (const RefPtr<Connection>& c : links)
        {
            kx->connections().put(c->getId(), RefPtr<IConnection>(c.get()));
        }
        links[PEER]->setConnected(true);
        kx->peerLinks().adoptInboundLink("fuzz-peer", "", 0, links[PEER].get());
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
        Connection::Frame_t rb =
            Connection::Frame_t::adopt(kx->getBufferPool()->allocate(frame.data(), frame.size()));
        if (!rb)
        {
            continue;
        }
        bool kept = true;
        Connection* c = links[which].get();
        if (which != PEER)
        {
            kept = c->processIncomingRequestBuffer(std::move(rb));
        }
        else
        {
            switch (op)
            {
                case ProtocolUtils::peerStreamSubscribe:
                    kept = c->handleIncoming_peerStreamSubscribe(std::move(rb));
                    break;
                case ProtocolUtils::peerStreamUnsubscribe:
                    kept = c->handleIncoming_peerStreamUnsubscribe(std::move(rb));
                    break;
                case ProtocolUtils::blockStream: kept = c->handleIncoming_blockStream(std::move(rb)); break;
                case ProtocolUtils::unblockStream: kept = c->handleIncoming_unblockStream(std::move(rb)); break;
                case ProtocolUtils::loopDetectionCheck:
                    kept = c->handleIncoming_loopDetectionCheck(std::move(rb));
                    break;
                case ProtocolUtils::roundtrip_Response:
                    kept = c->handleIncoming_roundtrip_Response(std::move(rb));
                    break;
                case ProtocolUtils::peerHello_Response:
                    kept = c->handleIncoming_peerHello_Response(std::move(rb));
                    break;
                default: kept = c->processIncomingRequestBuffer(std::move(rb)); break;
            }
        }
        if (!kept)
        {
            // The read path ends a link on a false result: it takes nothing more.
            open[which] = false;
        }
    }

    kx->getMainQueue().submitAndWait("fuzzLinksDown", [&] {
        kx->peerLinks().cleanupPeers();
        for (const RefPtr<Connection>& c : links)
        {
            RefPtr<IConnection> listed = kx->connections().take(c->getId());
            kx->routingMap().removeAllConnectionStreamTokens(c.get());
            kx->peerLinks().unwindPeerConnectionRegistrations(c.get());
        }
        if (!kx->routingMap().isEmpty())
        {
            __builtin_trap();
        }
    });
    for (const RefPtr<Connection>& c : links)
    {
        c->stop();
    }
    return 0;
}
