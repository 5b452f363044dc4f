// Two engine relay links, each in a network namespace of its own, talk through kestrixd running in a
// third: one over TLS, one over WebSocket, both answering the relay's client challenge; a third link,
// with a certificate the relay does not trust, is refused on every dial.
#include "../../../src/kxleaf/LeafTestSupport.h"

#include "BufferPool.h"
#include "Crypto.h"
#include "CapturingLogger.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using namespace LeafTest;
using KestrixEntry = ConfigurationObjects::Kestrix;
using ConfigurationObjects::KestrixCluster;

namespace
{
    // A link presenting the certificate own.pem with own.key.
    std::unique_ptr<Leaf> makeLeaf(Pki& pki, const std::string& host, int port, KestrixEntry::KxProtocol_t protocol,
                                    RecordingEvents& ev, const std::string& own = "client")
    {
        KestrixEntry k;
        k.host.address = host;
        k.host.port = port;
        k.protocol = protocol;
        if (protocol == KestrixEntry::kxpTlsWs)
            k.path = "/relay";
        k.sni = "relay.test";
        k.certificate = pki.pem(own + ".pem");
        k.certificateKey = pki.pem(own + ".key");
        k.caCertificates.push_back(pki.pem("ca.pem"));
        k.verifyPeer = true;
        k.connectionTimeoutSecs = 10;
        KestrixCluster cl;
        cl.kestrixs.push_back(k);
        auto leaf = std::make_unique<Leaf>(&ev, nullptr, "device", "node");
        leaf->setIpAddressResolutionPolicy(ConfigurationObjects::arpIpv4Only);
        ConfigurationObjects::EngineNetworkingKxUdpStreaming params;
        params.enabled = false;
        leaf->setUdpStreamingParams(params);
        EXPECT_TRUE(leaf->configure(&cl));
        return leaf;
    }

    std::vector<uint8_t> blob(char who, int i)
    {
        std::vector<uint8_t> b(100 + i % 50);
        for (size_t n = 0; n < b.size(); n++)
            b[n] = static_cast<uint8_t>(who + n * 7 + static_cast<size_t>(i));
        return b;
    }
}

TEST(KestrixLeafDemo, TwoLeavesInTheirOwnNamespacesExchangeBlobsThroughKestrixd)
{
    std::signal(SIGPIPE, SIG_IGN);
    Crypto::initialize(nullptr, nullptr);
    Pki pki;
    ASSERT_TRUE(pki.ok);
    NetNamespace nsA;
    if (!nsA.ok())
        GTEST_SKIP() << "no network namespaces here";
    NetNamespace nsB;
    NetNamespace nsR;
    VethPair va(&nsA, "10.94.1.2/24", &nsR, "10.94.1.1/24");
    VethPair vb(&nsB, "10.94.2.2/24", &nsR, "10.94.2.1/24");
    ASSERT_TRUE(va.ok());
    ASSERT_TRUE(vb.ok());

    const int port = 7443;
    const std::string cfgPath = writeRelayConfig(pki, "kestrixd.json", "demo-relay", port, 2);
    // A session of its own: the relay's stop monitor ends its process group, never the test's.
    Child relay("ip netns exec " + nsR.name() + " setsid " + KESTRIXD_PROGRAM + " -cfg:" + cfgPath + " -nosyslog",
                pki.path("kestrixd.out"));
    ASSERT_TRUE(relay.waitForOutput("reached non-interactive running state", 90000)) << relay.output();

    RecordingEvents evA, evB;
    RecordingStreams sA, sB;
    std::unique_ptr<Leaf> a, b;
    {
        NetNamespace::Scope in(nsA);
        ASSERT_TRUE(in.entered());
        a = makeLeaf(pki, "10.94.1.1", port, KestrixEntry::kxpTlsTcp, evA);
    }
    {
        NetNamespace::Scope in(nsB);
        ASSERT_TRUE(in.entered());
        b = makeLeaf(pki, "10.94.2.1", port, KestrixEntry::kxpTlsWs, evB);
    }
    ASSERT_EQ(a->registerStream(&sA, "M", "Demo"), 1);
    ASSERT_EQ(b->registerStream(&sB, "M", "demo"), 1);
    a->start();
    b->start();
    ASSERT_TRUE(sA.waitForNote("connected", 1)) << relay.output();
    ASSERT_TRUE(sB.waitForNote("connected", 1)) << relay.output();
    EXPECT_TRUE(relay.waitForOutput("client has been authenticated"));
    EXPECT_TRUE(relay.waitForOutput("upgrading websocket connection"));

    BufferPool pool;
    const int total = 200;
    for (int i = 0; i < total; i++)
    {
        for (auto& [leaf, who] : {std::make_pair(a.get(), 'a'), std::make_pair(b.get(), 'b')})
        {
            std::vector<uint8_t> bytes = blob(who, i);
            RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(pool.allocate(bytes.data(), bytes.size()));
            ASSERT_NE(rb.get(), nullptr);
            leaf->sendStreamBlob(1, rb.get(), false);
        }
        // In steps the links' queues always hold.
        if (i % 50 == 49)
        {
            ASSERT_TRUE(sB.waitForBlobs(1, static_cast<size_t>(i + 1))) << relay.output();
            ASSERT_TRUE(sA.waitForBlobs(1, static_cast<size_t>(i + 1))) << relay.output();
        }
    }
    auto gotB = sB.blobs(1);
    auto gotA = sA.blobs(1);
    ASSERT_EQ(gotB.size(), static_cast<size_t>(total));
    ASSERT_EQ(gotA.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; i++)
    {
        EXPECT_EQ(gotB[static_cast<size_t>(i)], blob('a', i)) << i;
        EXPECT_EQ(gotA[static_cast<size_t>(i)], blob('b', i)) << i;
    }

    // A link whose certificate comes from a CA the relay does not know, over WebSocket: the relay
    // refuses it after the link's handshake, racing the link's upgrade request, and its alert names
    // the refusal on every dial.
    {
        CapturingLogger log;
        RecordingEvents evR;
        std::unique_ptr<Leaf> rogue;
        {
            NetNamespace::Scope in(nsB);
            ASSERT_TRUE(in.entered());
            rogue = makeLeaf(pki, "10.94.2.1", port, KestrixEntry::kxpTlsWs, evR, "rogue");
            rogue->start();
        }
        constexpr int DIALS = 5;
        size_t from = 0;
        for (int dial = 1; dial <= DIALS; dial++)
        {
            SCOPED_TRACE(dial);
            const int d = evR.waitForKind("disconnected", from);
            ASSERT_GE(d, 0) << log.tail(30);
            ASSERT_EQ(evR.events()[static_cast<size_t>(d)].reason(), 7) << log.tail(30);
            from = static_cast<size_t>(d) + 1;
            rogue->networkConnected(true);  // the next dial at once
        }
        rogue->stop();
        EXPECT_GE(log.count(ILogger::error, "the relay refused this link's certificate for wss://10.94.2.1:" +
                                                std::to_string(port) + ": tlsv1 alert unknown ca"),
                  static_cast<size_t>(DIALS))
            << log.tail(40);
        EXPECT_EQ(0u, log.count("error during websocket handshake")) << log.tail(40);
    }
    a->stop();
    b->stop();
}
