// A Leaf pair and the kestrixd program: the UDP media path negotiated (op 16, op 17 both ways) for
// each accepted crypto type, blobs between the two links over UDP through the relay in order, a
// capture showing datagrams to the relay's port and no RTP in clear, and a broken media socket that
// sends the links back to TLS and then to UDP again.
#include "../../../src/kxleaf/LeafTestSupport.h"

#include "BufferPool.h"
#include "Crypto.h"
#include "PacketCapture.h"
#include "ProtocolUtils.h"
#include "CapturingLogger.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "SharedKeyUdpStreamer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace LeafTest;
using KestrixEntry = ConfigurationObjects::Kestrix;
using ConfigurationObjects::KestrixCluster;
using nlohmann::json;

namespace
{
    constexpr int RELAY_TCP_PORT = 7443;
    constexpr int RELAY_UDP_PORT = 7444;
    constexpr int RELAY_START_MS = 60000;

    std::vector<uint8_t> rtpPacket(uint16_t seq)
    {
        const uint8_t header[] = {0x80, 0x08, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0,
                                  0x5E, 0xC0, 0xDE, 0x01};
        const char* mark = "SONVEK-RTP-MARK-";
        // Sized first and filled in place: growing a vector made from a brace list makes GCC 12's
        // optimiser see a copy past the list's end.
        std::vector<uint8_t> p(172, static_cast<uint8_t>(seq));
        std::copy(std::begin(header), std::end(header), p.begin());
        std::copy(mark, mark + strlen(mark), p.begin() + sizeof(header));
        return p;
    }

    // A link's own view of the path says only that it may send over UDP; the relay sends to it over
    // UDP once the link's op 17 has reached it too, and blobs sent before then come over TLS and may
    // be overtaken at the switch.
    bool relayHasEnables(const Child& kx, size_t wanted)
    {
        return eventually([&] {
            const std::string o = kx.output();
            size_t n = 0;
            for (size_t at = o.find("frame op=17 "); at != std::string::npos; at = o.find("frame op=17 ", at + 1))
                n++;
            return n >= wanted;
        }, HANG_MS);
    }

    bool udpInUse(Leaf& leaf)
    {
        bool inUse = false;
        leaf._te.submitAndWait("test", [&] {
            inUse = leaf._skus != nullptr && leaf._skus->isConnected() && leaf._udpCanSendToFarEnd;
        });
        return inUse;
    }

    class KestrixLeafUdp : public ::testing::TestWithParam<int>
    {
    protected:
        static void SetUpTestSuite()
        {
            std::signal(SIGPIPE, SIG_IGN);
            Crypto::initialize(nullptr, nullptr);
            pki = new Pki();
        }
        static void TearDownTestSuite()
        {
            delete pki;
            pki = nullptr;
        }
        void SetUp() override { ASSERT_TRUE(pki->ok) << "openssl could not make the test certificates"; }

        std::string writeConfig(int cryptoType, const std::string& name)
        {
            json cfg = {
                {"id", "udp-relay"},
                {"listenPort", RELAY_TCP_PORT},
                {"ipFamily", 4},
                {"interfaceName", "lo"},
                {"ioPools", 2},
                {"certificate", {{"certificate", "@file://" + pki->path("relay-ip.pem")},
                                 {"key", "@file://" + pki->path("relay-ip.key")}}},
                {"tls", {{"verifyPeers", true}, {"caCertificates", {"@file://" + pki->path("ca.pem")}}}},
                {"udpStreaming",
                 {{"enabled", true},
                  {"cryptoType", cryptoType},
                  {"listenPort", RELAY_UDP_PORT},
                  {"ipv4", {{"enabled", true}, {"external", {{"address", "127.0.0.1"}}}}},
                  {"ipv6", {{"enabled", false}}}}},
                {"watchdog", {{"enabled", false}}},
                {"configurationCheckSignalName", ""},
                {"limits", {{"denyNewConnectionCpuThreshold", 1000}}},
            };
            std::string p = pki->path(name + ".json");
            std::ofstream(p) << cfg.dump(2);
            return p;
        }

        KestrixEntry relay()
        {
            KestrixEntry k;
            k.host.address = "127.0.0.1";
            k.host.port = RELAY_TCP_PORT;
            k.protocol = KestrixEntry::kxpTlsTcp;
            k.certificate = pki->pem("client.pem");
            k.certificateKey = pki->pem("client.key");
            k.caCertificates.push_back(pki->pem("ca.pem"));
            k.verifyPeer = true;
            k.connectionTimeoutSecs = 10;
            return k;
        }

        std::unique_ptr<Leaf> makeLeaf(RecordingEvents& ev)
        {
            KestrixCluster cl;
            cl.kestrixs.push_back(relay());
            auto leaf = std::make_unique<Leaf>(&ev, nullptr, "device", "node");
            leaf->setIpAddressResolutionPolicy(ConfigurationObjects::arpIpv4Only);
            ConfigurationObjects::EngineNetworkingKxUdpStreaming params;
            params.enabled = true;
            leaf->setUdpStreamingParams(params);
            EXPECT_TRUE(leaf->configure(&cl));
            return leaf;
        }

        void sendBlob(Leaf& leaf, uint16_t token, const std::vector<uint8_t>& bytes)
        {
            RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(pool.allocate(bytes.data(), bytes.size()));
            ASSERT_NE(rb.get(), nullptr);
            leaf.sendStreamBlob(token, rb.get(), true);
        }

        static Pki* pki;
        BufferPool pool;
    };

    Pki* KestrixLeafUdp::pki = nullptr;

    // What a failed wait on the links shows: the relay's output, then the links' timed log lines.
    std::string relayAndLinks(const Child& kx, CapturingLogger& log)
    {
        return kx.output() + "\nthe links logged:\n" + log.tail();
    }
}

TEST_P(KestrixLeafUdp, LeafPairExchangesBlobsOverUdpInOrder)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespaces here";
    NetNamespace::Scope in(ns);
    ASSERT_TRUE(in.entered());
    PacketCapture cap(ns, "lo", "udp", "127.0.0.1");
    ASSERT_TRUE(cap.started());

    Child kx(std::string(KESTRIXD_PROGRAM) + " -cfg:" + writeConfig(GetParam(), "pair") + " -nosyslog -interactive",
             pki->path("pair-" + std::to_string(GetParam()) + ".out"));
    ASSERT_TRUE(kx.waitForOutput("listening locally on 7444", RELAY_START_MS)) << kx.output();

    CapturingLogger log;
    RecordingEvents ev1, ev2;
    RecordingStreams s1, s2;
    auto l1 = makeLeaf(ev1);
    auto l2 = makeLeaf(ev2);
    ASSERT_EQ(1, l1->registerStream(&s1, "M", "G1"));
    ASSERT_EQ(1, l2->registerStream(&s2, "M", "G1"));
    l1->start();
    l2->start();
    ASSERT_TRUE(s1.waitForNote("connected", 1, UDP_SETUP_MS)) << relayAndLinks(kx, log);
    ASSERT_TRUE(s2.waitForNote("connected", 1, UDP_SETUP_MS)) << relayAndLinks(kx, log);
    ASSERT_TRUE(eventually([&] { return udpInUse(*l1) && udpInUse(*l2); }, UDP_SETUP_MS))
        << relayAndLinks(kx, log);
    ASSERT_TRUE(relayHasEnables(kx, 2)) << kx.output();

    const int count = 50;
    for (int i = 0; i < count; i++)
        sendBlob(*l1, 1, rtpPacket(static_cast<uint16_t>(i)));
    for (int i = 0; i < count; i++)
        sendBlob(*l2, 1, rtpPacket(static_cast<uint16_t>(1000 + i)));
    ASSERT_TRUE(s2.waitForBlobs(1, count));
    ASSERT_TRUE(s1.waitForBlobs(1, count));
    auto got2 = s2.blobs(1), got1 = s1.blobs(1);
    for (int i = 0; i < count; i++)
    {
        EXPECT_EQ(rtpPacket(static_cast<uint16_t>(i)), got2[i]) << "blob " << i << " from the first link";
        EXPECT_EQ(rtpPacket(static_cast<uint16_t>(1000 + i)), got1[i]) << "blob " << i << " from the second link";
    }
    l1->stop();
    l2->stop();

    size_t toRelay = 0, fromRelay = 0;
    bool clearRtp = false;
    const std::string captured = cap.fields("-e udp.srcport -e udp.dstport -e udp.payload");
    std::istringstream lines(captured);
    std::string line;
    while (std::getline(lines, line))
    {
        // tshark separates the fields with commas here.
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream f(line);
        int src = 0, dst = 0;
        std::string payload;
        f >> src >> dst >> payload;
        toRelay += (dst == RELAY_UDP_PORT);
        fromRelay += (src == RELAY_UDP_PORT);
        payload.erase(std::remove(payload.begin(), payload.end(), ':'), payload.end());
        if (payload.find("5ec0de01534f4e56454b") != std::string::npos)
            clearRtp = true;
    }
    EXPECT_GE(toRelay, static_cast<size_t>(2 * count));
    EXPECT_GE(fromRelay, static_cast<size_t>(2 * count));
    EXPECT_FALSE(clearRtp) << "a datagram shows the RTP it carries";
}

// The media socket breaks under the links (developer test 4): each is told (op 18) and falls back to
// TLS, the relay reopens the socket and announces again, and the links return to UDP with blobs
// still arriving in order.
TEST_P(KestrixLeafUdp, BrokenMediaSocketSendsLinksToTlsAndBack)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespaces here";
    NetNamespace::Scope in(ns);
    ASSERT_TRUE(in.entered());
    Child kx(std::string(KESTRIXD_PROGRAM) + " -cfg:" + writeConfig(GetParam(), "reopen") + " -nosyslog -interactive",
             pki->path("reopen-" + std::to_string(GetParam()) + ".out"));
    ASSERT_TRUE(kx.waitForOutput("listening locally on 7444", RELAY_START_MS)) << kx.output();

    CapturingLogger log;
    RecordingEvents ev1, ev2;
    RecordingStreams s1, s2;
    auto l1 = makeLeaf(ev1);
    auto l2 = makeLeaf(ev2);
    ASSERT_EQ(1, l1->registerStream(&s1, "M", "G1"));
    ASSERT_EQ(1, l2->registerStream(&s2, "M", "G1"));
    l1->start();
    l2->start();
    ASSERT_TRUE(eventually([&] { return udpInUse(*l1) && udpInUse(*l2); }, UDP_SETUP_MS))
        << relayAndLinks(kx, log);
    const size_t offersBefore = log.count("UDP streaming setup to 127.0.0.1");
    // Both links' op 17 has reached the relay: each is on UDP there too.
    ASSERT_TRUE(relayHasEnables(kx, 2)) << kx.output();

    ASSERT_TRUE(kx.send("`4"));
    ASSERT_TRUE(kx.waitForOutput("reopening udp streaming socket")) << kx.output();
    ASSERT_TRUE(eventually([&] { return log.count("handleIncoming_disableUdpStreaming") >= 2; }, HANG_MS));
    ASSERT_TRUE(eventually([&] { return log.count("UDP streaming setup to 127.0.0.1") >= offersBefore + 2; },
                           UDP_SETUP_MS))
        << log.tail();
    ASSERT_TRUE(eventually([&] { return udpInUse(*l1) && udpInUse(*l2); }, UDP_SETUP_MS))
        << relayAndLinks(kx, log);
    ASSERT_TRUE(relayHasEnables(kx, 4)) << kx.output();

    for (int i = 0; i < 20; i++)
        sendBlob(*l1, 1, rtpPacket(static_cast<uint16_t>(i)));
    ASSERT_TRUE(s2.waitForBlobs(1, 20));
    auto got = s2.blobs(1);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(rtpPacket(static_cast<uint16_t>(i)), got[i]);
    l1->stop();
    l2->stop();
}

INSTANTIATE_TEST_SUITE_P(CryptoTypes, KestrixLeafUdp, ::testing::Values(1, 2, 3));

// A static reflector between 239.1.1.1:5000 and 239.1.1.2:5002 on the loopback of a namespace: a
// datagram sent to the receive group with socat reaches a TLS client of the stream as a blob, and
// the client's blob reaches a socat listener on the transmit group as the payload alone, with the
// configured TTL and DSCP. A registration that asks to reflect to a unicast address gets no
// reflector.
TEST(KestrixReflection, StaticReflectorBridgesGroupsAndATlsClient)
{
    std::signal(SIGPIPE, SIG_IGN);
    Crypto::initialize(nullptr, nullptr);
    Pki pki;
    ASSERT_TRUE(pki.ok);
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespaces here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    NetNamespace::Scope in(ns);
    ASSERT_TRUE(in.entered());
    PacketCapture cap(ns, "lo", "udp", "127.0.0.1");
    ASSERT_TRUE(cap.started());

    json cfg = {
        {"id", "reflecting-relay"},
        {"listenPort", RELAY_TCP_PORT},
        {"ipFamily", 4},
        {"interfaceName", "lo"},
        {"ioPools", 2},
        {"certificate", {{"certificate", "@file://" + pki.path("relay-ip.pem")},
                         {"key", "@file://" + pki.path("relay-ip.key")}}},
        {"tls", {{"verifyPeers", true}, {"caCertificates", {"@file://" + pki.path("ca.pem")}}}},
        {"udpStreaming", {{"enabled", false}}},
        {"allowMulticastForwarding", true},
        {"multicastInterfaceName", "lo"},
        {"multicastTxOptions", {{"priority", 1}, {"ttl", 3}}},
        {"staticReflectors",
         {{{"id", "reflected"},
           {"rx", {{"address", "239.1.1.1"}, {"port", 5000}}},
           {"tx", {{"address", "239.1.1.2"}, {"port", 5002}}}}}},
        {"watchdog", {{"enabled", false}}},
        {"configurationCheckSignalName", ""},
        {"limits", {{"denyNewConnectionCpuThreshold", 1000}}},
    };
    const std::string cfgPath = pki.path("reflect.json");
    std::ofstream(cfgPath) << cfg.dump(2);
    Child kx(std::string(KESTRIXD_PROGRAM) + " -cfg:" + cfgPath + " -nosyslog -interactive", pki.path("reflect.out"));
    ASSERT_TRUE(kx.waitForOutput("wiring-up static reflector REFLECTED", RELAY_START_MS)) << kx.output();
    ASSERT_TRUE(kx.waitForOutput("kestrix>")) << kx.output();

    const std::string heard = pki.path("heard.bin");
    Child listener("socat -u UDP4-RECV:5002,reuseaddr,ip-add-membership=239.1.1.2:127.0.0.1 OPEN:" + heard +
                       ",creat,append",
                   pki.path("socat-listener.out"));

    RecordingEvents ev;
    RecordingStreams s;
    KestrixEntry k;
    k.host.address = "127.0.0.1";
    k.host.port = RELAY_TCP_PORT;
    k.protocol = KestrixEntry::kxpTlsTcp;
    k.certificate = pki.pem("client.pem");
    k.certificateKey = pki.pem("client.key");
    k.caCertificates.push_back(pki.pem("ca.pem"));
    k.verifyPeer = true;
    k.connectionTimeoutSecs = 10;
    KestrixCluster cl;
    cl.kestrixs.push_back(k);
    Leaf leaf(&ev, nullptr, "device", "node");
    leaf.setIpAddressResolutionPolicy(ConfigurationObjects::arpIpv4Only);
    ASSERT_TRUE(leaf.configure(&cl));
    ASSERT_EQ(1, leaf.registerStream(&s, "M", "reflected"));
    ASSERT_EQ(2, leaf.registerStream(&s, "M", "to-a-host", "239.1.3.1", 6000, "10.20.30.40", 6002, false, 0));
    leaf.start();
    ASSERT_TRUE(s.waitForNote("connected", 1, UDP_SETUP_MS));
    ASSERT_TRUE(s.waitForNote("connected", 2, UDP_SETUP_MS));
    ASSERT_TRUE(kx.waitForOutput("is not multicast addressing")) << "the unicast target got a reflector";

    // Both groups joined on lo: the reflector's receive group and the listener's transmit group.
    ASSERT_TRUE(eventually([&] {
        std::string m = commandOutput("ip maddr show dev lo");
        return m.find("239.1.1.1") != std::string::npos && m.find("239.1.1.2") != std::string::npos;
    }, HANG_MS));

    // Group to client.
    ASSERT_EQ(0, sh("printf 'from-the-group' | socat -u STDIN UDP4-DATAGRAM:239.1.1.1:5000,ip-multicast-if=127.0.0.1"));
    ASSERT_TRUE(s.waitForBlobs(1, 1));
    const std::vector<uint8_t> fromGroup = s.blobs(1).front();
    EXPECT_EQ("from-the-group", std::string(fromGroup.begin(), fromGroup.end()));

    // Client to group: the payload alone reaches the listener.
    BufferPool pool;
    const std::string out = "to-the-group";
    RefPtr<ReferencedBuffer> rb =
        RefPtr<ReferencedBuffer>::adopt(pool.allocate(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    leaf.sendStreamBlob(1, rb.get(), false);
    ASSERT_TRUE(eventually([&] { return readFile(heard).size() >= out.size(); }, HANG_MS));
    EXPECT_EQ(out, readFile(heard)) << "the listener got other bytes than the payload";
    leaf.stop();

    bool seen = false;
    std::istringstream lines(cap.fields("-e udp.dstport -e ip.ttl -e ip.dsfield.dscp"));
    std::string line;
    while (std::getline(lines, line))
    {
        // tshark separates the fields with commas here.
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream f(line);
        int port = 0, ttl = 0, dscp = -1;
        f >> port >> ttl >> dscp;
        if (port != 5002)
            continue;
        seen = true;
        EXPECT_EQ(3, ttl);
        EXPECT_EQ(0x26, dscp);
    }
    EXPECT_TRUE(seen) << "no datagram to the transmit group was captured";
}
