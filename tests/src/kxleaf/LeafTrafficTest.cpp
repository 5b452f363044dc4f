// Links talking to the test relay (tests/tools/leaf_test_relay.py, scenario "relay"): registration,
// stream traffic, round trips, the UDP media path and the proof of the link's key.
#include "LeafTestSupport.h"

#include "BufferPool.h"
#include "CryptoSharedConstants.h"
#include "NetTestSupport.h"
#include "PacketCapture.h"
#include "ProtocolUtils.h"
#include "CapturingLogger.h"
#include "ReferencedBuffer.h"
#include "SharedKeyUdpStreamer.h"
#include "UtilsClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

using namespace LeafTest;
using ConfigurationObjects::Kestrix;
using ConfigurationObjects::KestrixCluster;
using nlohmann::json;

namespace
{
    // The macro has to expand to a string literal, since the compiler joins it with the rest of
    // the path here.
    const char* const TRAFFIC_RELAY_SCRIPT = SV_TEST_SOURCE_DIR "/../../tools/leaf_test_relay.py";
    // Python with pyOpenSSL and python3-cryptography starts slowly on a loaded machine.
    constexpr int RELAY_START_MS = 90000;

    // The hello check compares this list as a JSON array, so the order of the entries counts as
    // well as their spelling.
    const std::vector<std::string> CAPABILITIES = {"udpStreaming", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv",
                                                   "sharedKeyChaCha20FullIv", "noMessageSigning"};

    // The rating table, written out here on its own.
    uint32_t expectedRating(uint32_t rtMs)
    {
        // Each row is an upper bound in milliseconds, not included in the row, and the rating
        // below it. The rows must stay in rising order because the first match wins: 4 ms passes
        // {2, 100} and stops at {5, 90}, while 5 ms goes on to {10, 80}.
        const uint32_t bounds[][2] = {{2, 100}, {5, 90},  {10, 80}, {15, 70}, {20, 60}, {25, 50},
                                      {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5}};
        for (const auto& b : bounds)
        {
            if (rtMs < b[0])
                return b[1];
        }
        // Reached from 100 ms upwards, where no row matches.
        return 1;
    }

    // An RTP packet (version 2, payload type 8) with a payload that names it: what groups send.
    std::vector<uint8_t> rtpPacket(uint16_t seq, size_t payloadBytes = 160)
    {
        // The sequence number goes into bytes 2 and 3, high byte first, as seqOf reads it back:
        // 300 becomes 0x01, 0x2C. The timestamp stays zero. The last four bytes are the
        // synchronisation source that the capture checks look for.
        std::vector<uint8_t> p = {0x80, 0x08, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0,
                                  0x5E, 0xC0, 0xDE, 0x01};
        // The text is 16 characters long, which is why the index wraps at 16. Its first six bytes
        // in hex are 53 4f 4e 56 45 4b, the tail of the pattern searched for in the captures, so
        // changing the text means changing both searches.
        const char* mark = "SONVEK-RTP-MARK-";
        for (size_t i = 0; i < payloadBytes; i++)
            p.push_back(static_cast<uint8_t>(mark[i % 16]));
        return p;
    }

    // Reads the sequence number that rtpPacket wrote. A blob too short to hold one gives 0xFFFF,
    // which lies outside the numbers sent here (0 to 999), so it cannot pass for an expected
    // packet.
    uint16_t seqOf(const std::vector<uint8_t>& rtp)
    {
        return rtp.size() >= 4 ? static_cast<uint16_t>((rtp[2] << 8) | rtp[3]) : 0xFFFF;
    }

    // Copies the bytes into a pool buffer, sends it, and then drops the reference that allocate
    // gave this function. The function must return void because of the ASSERT inside, and a
    // failure there ends only this helper, not the calling test.
    void sendBlob(Leaf& leaf, BufferPool& pool, uint16_t token, const std::vector<uint8_t>& bytes, bool fast = true)
    {
        ReferencedBuffer* rb = pool.allocate(bytes.data(), bytes.size());
        ASSERT_NE(rb, nullptr);
        leaf.sendStreamBlob(token, rb, fast);
        rb->__release_a_reference();
    }

    // The UDP path is in use when the streamer has proven it and the relay has enabled it.
    bool udpInUse(Leaf& leaf)
    {
        bool inUse = false;
        // The streamer pointer and the flag are read on the link's own queue, so the test thread
        // does not race with the work that changes them. The wait makes it fine to capture the
        // local by reference, and the null check has to come before isConnected.
        leaf._te.submitAndWait("test", [&] {
            inUse = leaf._skus != nullptr && leaf._skus->isConnected() && leaf._udpCanSendToFarEnd;
        });
        return inUse;
    }

    // Tells a link that made no streamer at all from one whose streamer is not proven yet;
    // udpInUse returns false for both.
    bool hasStreamer(Leaf& leaf)
    {
        bool has = false;
        leaf._te.submitAndWait("test", [&] { has = leaf._skus != nullptr; });
        return has;
    }

    // Asks the relay for its counters and picks the answer by its tag, so a tag must not repeat
    // within one relay's life, or an older answer would match. The result is an object keyed by
    // connection. If no answer comes it is a null json, for which empty() is true, so callers can
    // poll.
    json relayStats(Child& relay, const std::string& tag)
    {
        relay.send(json{{"stats", tag}}.dump());
        auto got = waitForRelayEvents(relay, "stats", 1, [&](const json& j) { return j["tag"] == tag; });
        return got.empty() ? json() : got.front()["conns"];
    }

    // Holds what the tests share. The certificates are made once for the suite, while each test
    // gets a fresh log and pool. The log and pool are fixture members and so outlive the links,
    // which are locals of the test bodies.
    class LeafTraffic : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { pki = new Pki(); }
        static void TearDownTestSuite()
        {
            delete pki;
            pki = nullptr;
        }

        // A fatal failure here makes gtest skip the test body, so no test runs without
        // certificates.
        void SetUp() override { ASSERT_TRUE(pki->ok) << "openssl could not make the test certificates"; }

        // Builds the command line that starts the Python relay. The exporter label, salt, suffix
        // and iteration counts come from the product's own constants, so both ends derive keys
        // from the same values and a changed constant needs no edit in the script. The -u switch
        // turns off Python's output buffering, so READY and the events arrive as they are printed.
        std::string relayCmd(int port, const std::string& extra, const std::string& bind = "127.0.0.1",
                             const std::string& cert = "relay-ip")
        {
            return "/usr/bin/python3 -u " + std::string(TRAFFIC_RELAY_SCRIPT) + " --scenario relay --bind " + bind +
                   " --port " + std::to_string(port) + " --cert " + pki->path(cert + ".pem") + " --key " +
                   pki->path(cert + ".key") + " --label " + ProtocolUtils::KEYING_MATERIAL_EXPORTER_LABEL +
                   " --salt " + Crypto::KDF_FIXED_SALT + " --suffix " + Crypto::PASSPHRASE_MATERIAL_SUFFIX +
                   " --key-iterations " + std::to_string(Crypto::KDF_ITERATIONS) + " --material-iterations " +
                   std::to_string(Crypto::PASSPHRASE_MATERIAL_ITERATIONS) + " " + extra;
        }

        // Describes a relay reached over TLS, with a client certificate and with the relay's own
        // certificate checked against the test CA. The default relay certificate goes with the
        // loopback address; a test that uses other addresses changes the certificate and sets sni
        // to match.
        Kestrix relay(const std::string& host, int port)
        {
            Kestrix k;
            k.host.address = host;
            k.host.port = port;
            k.protocol = Kestrix::kxpTlsTcp;
            k.certificate = pki->pem("client.pem");
            k.certificateKey = pki->pem("client.key");
            k.caCertificates.push_back(pki->pem("ca.pem"));
            k.verifyPeer = true;
            k.connectionTimeoutSecs = 10;
            return k;
        }

        // Makes a configured link that is not started yet, so tests can register streams first.
        // The link keeps reporting to ev, so ev must outlive it; the tests ensure that by
        // declaring ev before the link.
        std::unique_ptr<Leaf> makeLeaf(const Kestrix& k, RecordingEvents& ev, bool udp = false)
        {
            KestrixCluster cl;
            cl.kestrixs.push_back(k);
            auto leaf = std::make_unique<Leaf>(&ev, nullptr, "device", "node");
            leaf->setIpAddressResolutionPolicy(ConfigurationObjects::arpIpv4Only);
            ConfigurationObjects::EngineNetworkingKxUdpStreaming params;
            params.enabled = udp;
            leaf->setUdpStreamingParams(params);
            // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a
            // value.
            EXPECT_TRUE(leaf->configure(&cl));
            return leaf;
        }

        std::string out(const std::string& name)
        {
            // The counter is static, so names stay distinct across the whole test process, even
            // when a loop asks for the same name in each round.
            static int n = 0;
            return pki->path(name + "-" + std::to_string(++n) + ".out");
        }

        static Pki* pki;
        CapturingLogger log;
        BufferPool pool;
    };

    Pki* LeafTraffic::pki = nullptr;
}

TEST_F(LeafTraffic, TwoLinksShareAStreamAndCarryBlobsBothWays)
{
    const int port = freePort();
    Child relayProc(relayCmd(port, ""), out("share"));
    ASSERT_TRUE(relayProc.waitForOutput("READY", RELAY_START_MS));

    // Declared before the links, because locals are destroyed in reverse order and the links
    // report into these objects.
    RecordingEvents ev1, ev2;
    RecordingStreams s1, s2;
    auto l1 = makeLeaf(relay("127.0.0.1", port), ev1);
    auto l2 = makeLeaf(relay("127.0.0.1", port), ev2);

    // Registered before the links are up: they go out once the relay has accepted the link.
    EXPECT_EQ(l1->registerStream(&s1, "M1", "G1"), 1);
    // Tokens count up from 1 within one link, and 0 means the registration was refused. Each link
    // counts on its own, so l2 also starts at 1 below.
    EXPECT_EQ(l1->registerStream(&s1, "M1", "G2"), 2);
    EXPECT_EQ(l1->registerStream(&s1, "M1", "G1"), 0) << "same mission and stream twice";
    EXPECT_EQ(l2->registerStream(&s2, "M1", "G1", "239.1.2.3", 70000, nullptr, 5000, true, 7), 1);
    l1->start();
    l2->start();
    ASSERT_TRUE(s1.waitForNote("connected", 1));
    ASSERT_TRUE(s1.waitForNote("connected", 2));
    ASSERT_TRUE(s2.waitForNote("connected", 1));

    // One hello per link, with the capabilities in order.
    auto hellos = waitForRelayEvents(relayProc, "hello", 2);
    ASSERT_EQ(hellos.size(), 2u);
    for (const auto& h : hellos)
    {
        EXPECT_EQ(h["json"]["capabilities"], json(CAPABILITIES));
        EXPECT_EQ(h["txn"], 0);
    }

    auto regs = waitForRelayEvents(relayProc, "register", 3);
    ASSERT_EQ(regs.size(), 3u);
    // The registrations of the two links can arrive in any order, so l2's is picked out by its
    // leaf id. If none matches, l2reg stays null and the is_object check stops the test.
    json l2reg;
    for (const auto& r : regs)
    {
        EXPECT_NE(r["txn"], 0) << "registrations are tracked";
        if (r["json"]["leafId"] == l2->getInternalId())
            l2reg = r["json"];
    }
    ASSERT_TRUE(l2reg.is_object());
    // The whole object is compared, so an extra or missing field fails too. The receive port given
    // was 70000, of which the low 16 bits are sent: 70000 - 65536 = 4464. The transmit address
    // given as nullptr arrives as an empty string.
    EXPECT_EQ(l2reg, json({{"leafId", l2->getInternalId()},
                           {"deviceId", "device"},
                           {"nodeId", "node"},
                           {"missionId", "M1"},
                           {"streamId", "G1"},
                           {"clientToken", 1},
                           {"multicastReflectRxAddress", "239.1.2.3"},
                           {"multicastReflectRxPort", 70000 & 0xFFFF},
                           {"multicastReflectTxAddress", ""},
                           {"multicastReflectTxPort", 5000},
                           {"forwardToUnicastMesh", true},
                           {"securityLevel", 7}}));

    // Both links hold G1 under one server token; G2 has its own.
    std::map<std::string, std::set<int>> tokens;
    // A set per stream merges equal tokens: G1 is registered twice, so a size of 1 shows that both
    // links got the same server token.
    for (const auto& r : waitForRelayEvents(relayProc, "registered", 3))
        tokens[r["streamId"]].insert(r["serverToken"].get<int>());
    EXPECT_EQ(tokens["G1"].size(), 1u);
    EXPECT_EQ(tokens["G2"].size(), 1u);
    EXPECT_NE(*tokens["G1"].begin(), *tokens["G2"].begin());

    // Blobs both ways, the largest one included, each delivered with its own length.
    const std::vector<size_t> sizes = {1, 172, ProtocolUtils::MAX_PAYLOAD_SIZE - 2};
    for (size_t i = 0; i < sizes.size(); i++)
    {
        std::vector<uint8_t> b(sizes[i]);
        // Each blob starts at its own value and counts up modulo 256, so a swapped, shifted or cut
        // blob shows at its ends. Blob 1 with 172 bytes starts at 31 and ends at 31 + 171 = 202.
        for (size_t j = 0; j < b.size(); j++)
            b[j] = static_cast<uint8_t>(i * 31 + j);
        sendBlob(*l1, pool, 1, b);
        sendBlob(*l2, pool, 1, b);
    }
    sendBlob(*l1, pool, 2, {9, 9, 9});
    ASSERT_TRUE(s2.waitForBlobs(1, sizes.size()));
    ASSERT_TRUE(s1.waitForBlobs(1, sizes.size()));
    for (RecordingStreams* s : {&s1, &s2})
    {
        auto got = s->blobs(1);
        // An exact count, not a minimum: each link sent as many blobs on G1 as it should receive,
        // so a blob echoed to its sender would make the number too large.
        ASSERT_EQ(got.size(), sizes.size());
        for (size_t i = 0; i < sizes.size(); i++)
        {
            ASSERT_EQ(got[i].size(), sizes[i]);
            EXPECT_EQ(got[i][0], static_cast<uint8_t>(i * 31));
            EXPECT_EQ(got[i].back(), static_cast<uint8_t>(i * 31 + sizes[i] - 1));
        }
    }
    // Only l1 is on G2, so its three bytes have no other receiver and must not come back to it.
    EXPECT_TRUE(s1.blobs(2).empty());

    // Unregistration tells the owner and the relay.
    l1->unregisterStream(1);
    EXPECT_EQ(s1.reasonOf(1), IStreamNotifications::drUnregistered);
    auto unreg = waitForRelayEvents(relayProc, "unregister");
    ASSERT_EQ(unreg.size(), 1u);
    // The relay is told its own server token, not the client token 1 that unregisterStream was
    // called with.
    EXPECT_EQ(unreg[0]["json"]["serverToken"], *tokens["G1"].begin());
    EXPECT_NE(unreg[0]["txn"], 0);
    l1->stop();
    l2->stop();
}

// Gives each stream id its own canned answer and checks what the stream's owner is told. Only the
// exact text "NotAllowed" gives drNotAllowed; another letter case, a trailing space, an empty
// result or an unknown word gives the general denial.
TEST_F(LeafTraffic, RegistrationAnswers)
{
    const json answers = {{"OKTOKEN", {{"result", "OK"}}},
                          {"OKZERO", {{"result", "OK"}, {"serverToken", 0}}},
                          {"DENIED", {{"result", "NotAllowed"}}},
                          {"DENIEDCASE", {{"result", "notallowed"}}},
                          {"DENIEDMORE", {{"result", "NotAllowed "}}},
                          {"EMPTY", {{"result", ""}}},
                          {"OTHER", {{"result", "Busy"}}},
                          {"STRAY", {{"result", "OK"}, {"clientTokenDelta", 100}}}};
    const int port = freePort();
    // The single quotes keep the JSON together as one shell argument, so the answers must not
    // contain a single quote themselves.
    Child relayProc(relayCmd(port, "--answers '" + answers.dump() + "'"), out("answers"));
    ASSERT_TRUE(relayProc.waitForOutput("READY", RELAY_START_MS));

    // The streams are registered in this order, and OKTOKEN has to stay last because the test
    // waits for it as the sign that the others are done. STRAY is answered with a client token 100
    // too high, which fits no stream here, so its owner hears nothing.
    struct
    {
        const char* streamId;
        const char* expect;         // "connected", "disconnected" or "" (nothing)
        // -1 stands for a note without a reason, as with "connected".
        int reason;
    } cases[] = {{"STRAY", "", -1},
                 {"OKZERO", "connected", -1},
                 {"DENIED", "disconnected", IStreamNotifications::drNotAllowed},
                 {"DENIEDCASE", "disconnected", IStreamNotifications::drGeneralDenial},
                 {"DENIEDMORE", "disconnected", IStreamNotifications::drGeneralDenial},
                 {"EMPTY", "disconnected", IStreamNotifications::drGeneralDenial},
                 {"OTHER", "disconnected", IStreamNotifications::drGeneralDenial},
                 {"OKTOKEN", "connected", -1}};

    RecordingEvents ev;
    RecordingStreams s;
    auto leaf = makeLeaf(relay("127.0.0.1", port), ev);
    std::map<std::string, uint16_t> token;
    for (const auto& c : cases)
        token[c.streamId] = leaf->registerStream(&s, "M", c.streamId);
    leaf->start();

    // Answers are handled in registration order: once the last has been, all have.
    ASSERT_TRUE(s.waitForNote("connected", token["OKTOKEN"]));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.streamId);
        size_t n = 0;
        for (const auto& note : s.notes())
        {
            if (note.token != token[c.streamId])
                continue;
            n++;
            EXPECT_EQ(note.kind, c.expect);
            EXPECT_EQ(note.reason, c.reason);
        }
        // Catches missing and repeated notes alike: one per answered stream, none for STRAY.
        EXPECT_EQ(n, std::string(c.expect).empty() ? 0u : 1u);
    }

    // "OK" without a server token leaves the stream unable to send; with one it sends.
    sendBlob(*leaf, pool, token["OKZERO"], {1, 2, 3});
    // Sent second on purpose. Once this blob has been counted, one from OKZERO would have arrived
    // before it, so a count of exactly 1 shows that the first was not sent.
    sendBlob(*leaf, pool, token["OKTOKEN"], {4, 5, 6});
    json stats;
    ASSERT_TRUE(eventually([&] {
        // A new tag for each poll, so that each reads fresh counters and not the answer to an
        // earlier request.
        stats = relayStats(relayProc, "s" + std::to_string(Utils::getTickMs()));
        return !stats.empty() && stats.begin().value()["tlsBlobsIn"] >= 1;
    }));
    EXPECT_EQ(stats.begin().value()["tlsBlobsIn"], 1);
    leaf->stop();
}

TEST_F(LeafTraffic, FramesTheLinksQueueRefusesGoBackToTheirPool)
{
    const int port = freePort();
    Child relayProc(relayCmd(port, ""), out("refused"));
    ASSERT_TRUE(relayProc.waitForOutput("READY", RELAY_START_MS));

    RecordingEvents ev;
    auto leaf = makeLeaf(relay("127.0.0.1", port), ev);
    leaf->start();
    ASSERT_GE(ev.waitForKind("connected"), 0);
    ASSERT_EQ(waitForRelayEvents(relayProc, "hello", 1).size(), 1u);

    // With the queue refusing work, nothing but the connection thread takes buffers from the pool:
    // each frame it reads is one allocation, and its refused task must give the buffer back.
    leaf->_te.disableSubmissions();
    // Work queued before the switch may still allocate buffers. The baseline below is taken only
    // after it has finished, or those allocations could be counted as frames.
    ASSERT_TRUE(eventually([&] { return leaf->_te.isIdle(); }));
    IPoolBase::PoolStats_t before;
    leaf->_bufferPool->getStats(&before);
    constexpr int FRAMES = 3;
    for (int i = 0; i < FRAMES; i++)
        relayProc.send(json{{"frame", {{"op", static_cast<int>(ProtocolUtils::hello)}}}}.dump());
    ASSERT_TRUE(eventually([&] {
        // The allocation count only has to grow by the number of frames: starting from 5, the wait
        // ends at 8. It shows that the frames were read, not yet that their buffers came back.
        IPoolBase::PoolStats_t s;
        leaf->_bufferPool->getStats(&s);
        return s.allocations >= before.allocations + FRAMES;
    }));
    leaf->_te.enableSubmissions();
    leaf->stop();

    // Taken after the stop, when the link no longer holds buffers for its own use, so a buffer
    // still active belongs to a refused frame. The leaf object itself still exists, which keeps
    // its pool readable.
    IPoolBase::PoolStats_t after;
    leaf->_bufferPool->getStats(&after);
    EXPECT_EQ(after.activeObjects, 0u) << "buffers of refused frames never came back";
}

TEST_F(LeafTraffic, UnansweredRegistrationDropsTheLinkAndTheNextLinkRegistersAgain)
{
    const int port = freePort();
    Child relayProc(relayCmd(port, "--hello-back --answers '{\"MUTE\":{\"silent\":true}}'"), out("mute"));
    ASSERT_TRUE(relayProc.waitForOutput("READY", RELAY_START_MS));

    RecordingEvents ev;
    RecordingStreams s;
    Kestrix k = relay("127.0.0.1", port);
    // Short, so that the unanswered request expires soon; it is also the lower bound checked for
    // the time until the link drops.
    k.transactionTimeoutMs = 300;
    auto leaf = makeLeaf(k, ev);
    ASSERT_EQ(leaf->registerStream(&s, "M", "MUTE"), 1);
    const auto startedAt = std::chrono::steady_clock::now();
    leaf->start();
    // The index of the event is kept so that the searches for "disconnected" below start from this
    // point.
    const int up = ev.waitForKind("connected");
    ASSERT_GE(up, 0);
    ASSERT_EQ(waitForRelayEvents(relayProc, "register").size(), 1u);

    // The owner's housekeeping notices the expired request.
    auto housekeepUntil = [&](const std::function<bool()>& done) {
        // Each try runs one housekeeping pass, gives the link 50 ms to act on it, and only then
        // checks the condition. Waiting without these calls would not bring the time-out to light.
        return eventually([&] {
            leaf->performHouseKeeping();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return done();
        }, HANG_MS);
    };
    // The time-out of 0 turns waitForKind into a plain look, so that the loop goes on calling
    // housekeeping instead of blocking inside the wait.
    ASSERT_TRUE(housekeepUntil([&] { return ev.waitForKind("disconnected", static_cast<size_t>(up), 0) >= 0; }));
    // The request went out after the start; it cannot have expired sooner than its time-out.
    const auto downAfter = std::chrono::steady_clock::now() - startedAt;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(downAfter).count(), 300);
    EXPECT_EQ(ev.events()[static_cast<size_t>(ev.waitForKind("disconnected", static_cast<size_t>(up)))].reason(), 3);
    EXPECT_GT(log.count("transaction timeout on txn"), 0u);
    EXPECT_GT(log.count("dropping connection"), 0u);
    // The stream loses its link but stays registered with the leaf. That is why a second register
    // request turns up below without another call to registerStream.
    EXPECT_EQ(s.reasonOf(1), IStreamNotifications::drNoLink);

    // The next link registers the stream again.
    EXPECT_TRUE(housekeepUntil([&] { return relayEvents(relayProc, "register").size() >= 2; }));
    leaf->stop();
}

// Sends one request per script entry, waits for its report, and then checks each report against
// its entry. The lags sit on both sides of several limits of the rating table, such as 4 and 5, 49
// and 50, or 99 and 100.
TEST_F(LeafTraffic, RoundTripReportsCarryTheRatingOfTheirTime)
{
    // How the relay answers each request in turn: lag (ms taken off the echoed clientTs), server
    // times, or no clientTs at all; a negative lag puts clientTs in the link's future.
    const json script = json::parse(R"([
        {"lag": 0}, {"lag": 1}, {"lag": 2}, {"lag": 4}, {"lag": 5}, {"lag": 49}, {"lag": 50}, {"lag": 74},
        {"lag": 75}, {"lag": 99}, {"lag": 100},
        {"lag": 0, "serverIoRxTsNs": 5000000, "serverIoTxTsNs": 7500000},
        {"lag": 0, "serverIoRxTsNs": null},
        {"omitClientTs": true},
        {"lag": -100000},
        {"lag": 3}])");
    const int port = freePort();
    Child relayProc(relayCmd(port, "--rt '" + script.dump() + "'"), out("rt"));
    ASSERT_TRUE(relayProc.waitForOutput("READY", RELAY_START_MS));

    RecordingEvents ev;
    auto leaf = makeLeaf(relay("127.0.0.1", port), ev);
    leaf->sendRoundtripRequest();       // not sent while the link is down
    leaf->start();
    ASSERT_GE(ev.waitForKind("connected"), 0);

    auto reportsSoFar = [&] {
        std::vector<json> r;
        for (const auto& e : ev.events())
        {
            if (e.kind == "roundtrip")
                r.push_back(e.detail);
        }
        return r;
    };
    size_t want = 0;
    for (size_t i = 0; i < script.size(); i++)
    {
        // One request at a time: waiting for each report before the next request keeps the reports
        // in script order, which the checking loop relies on.
        leaf->sendRoundtripRequest();
        // An answer from the link's future gives no report; the next request's report shows that.
        if (script[i].value("lag", 0) < 0)
            continue;
        want++;
        ASSERT_TRUE(eventually([&] { return reportsSoFar().size() >= want; }, HANG_MS)) << i;
    }
    auto reports = reportsSoFar();
    // Of the 16 entries, the one with the negative lag gives no report, which leaves 15. Had it
    // given one, that report would have come before the last entry's and raised the count.
    ASSERT_EQ(reports.size(), script.size() - 1);
    // One request per entry and no more, so the request made before the start did not reach the
    // relay later either.
    EXPECT_EQ(relayEvents(relayProc, "roundtrip").size(), script.size());
    EXPECT_GT(log.count("handleIncoming_roundtrip_Response - now"), 0u);

    // Two indexes are needed because r stands still for the entry without a report: the last
    // entry, i = 15, belongs to report r = 14.
    for (size_t i = 0, r = 0; i < script.size(); i++)
    {
        const json& c = script[i];
        if (c.value("lag", 0) < 0)
            continue;
        SCOPED_TRACE(c.dump());
        const json& d = reports[r++];
        const uint32_t rtMs = d["rtMs"];
        // Rated from the reported time and not from the lag, since the real travel time comes on
        // top. A lag of 49 may be reported as 49, rated 20, or as 50, rated 10.
        EXPECT_EQ(d["rating"], expectedRating(rtMs));
        if (c.contains("omitClientTs"))
        {
            // Measured against time 0: the link's clock itself.
            EXPECT_GT(rtMs, 100u);
            continue;
        }
        EXPECT_GE(rtMs, c["lag"].get<uint32_t>());
        const double srv = d["serverProcessingMs"].get<double>();
        // The transmit time is tested first because that entry has a receive time as well: 7500000
        // - 5000000 ns is 2.5 ms. An entry with only the receive key has it set to null, which
        // must give -1. The others use the relay's own times, so only the sign is known.
        if (c.contains("serverIoTxTsNs"))
            EXPECT_DOUBLE_EQ(srv, 2.5);
        else if (c.contains("serverIoRxTsNs"))
            EXPECT_EQ(srv, -1);
        else
            EXPECT_GE(srv, 0);
        EXPECT_EQ(d["internalId"], leaf->getInternalId());
        EXPECT_EQ(d["host"], "127.0.0.1");
        EXPECT_EQ(d["port"], port);
        EXPECT_EQ(d["protocol"], "tcp");
        EXPECT_EQ(d["path"], "/");
    }
    EXPECT_EQ(ev.waitForKind("disconnected", 0, 0), -1) << "answered round trips keep the link";
    leaf->stop();
}

// Sends wrong and right challenges and checks that only the right ones are answered, then verifies
// each signature with the openssl tool, independently of the link's own code.
TEST_F(LeafTraffic, ChallengeIsSignedOnlyForTheSessionsKeyingMaterial)
{
    const int port = freePort();
    Child relayProc(relayCmd(port, ""), out("auth"));
    ASSERT_TRUE(relayProc.waitForOutput("READY", RELAY_START_MS));

    RecordingEvents ev;
    Kestrix k = relay("127.0.0.1", port);
    // The certificate is sent as the text the reference names.
    k.certificate = "@file://" + pki->path("client.pem");
    k.certificateKey = "@file://" + pki->path("client.key");
    auto leaf = makeLeaf(k, ev);
    leaf->start();
    ASSERT_GE(ev.waitForKind("connected"), 0);
    auto conns = waitForRelayEvents(relayProc, "conn");
    ASSERT_EQ(conns.size(), 1u);
    const std::string keymat = conns[0]["keymat"];

    // "keymat" and "keymat-lower" are words for which the relay puts in the session's real
    // material, as it is or in lower case. The zeros, "deadbeef" and the shortened prefix count as
    // wrong material, and the empty string as none, which gives the log counts checked below.
    const std::vector<std::string> challenges = {std::string(64, '0'), "", "keymat-lower", "deadbeef",
                                                 keymat.substr(0, 62), "keymat"};
    for (const auto& c : challenges)
        relayProc.send(json{{"challenge", c}}.dump());
    // Handled in order: once the answer to the last is in, every earlier one has been handled.
    auto answers = waitForRelayEvents(relayProc, "peerauth", 2);
    ASSERT_EQ(answers.size(), 2u);
    // The wait above returns as soon as two answers are in. The pause gives an unwanted third one
    // time to show before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(relayEvents(relayProc, "peerauth").size(), 2u);
    EXPECT_GE(log.count("not this session's keying material"), 3u);
    EXPECT_GE(log.count("no material found"), 1u);

    std::string lower = keymat;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // In the order of the accepted challenges, lower case first, so that materials[i] belongs to
    // answers[i].
    const std::string materials[] = {lower, keymat};
    for (size_t i = 0; i < 2; i++)
    {
        SCOPED_TRACE(i);
        const json& a = answers[i];
        EXPECT_EQ(a["txn"], 0) << "the answer is not tracked";
        const std::string cert = a["json"]["cert"];
        // The configuration held only a file reference, so a PEM header here shows that the link
        // sent the file's text and not the reference.
        EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
        const std::string sigHex = a["json"]["sig"];
        ASSERT_FALSE(sigHex.empty());
        EXPECT_EQ(sigHex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

        const std::string base = pki->path("auth-" + std::to_string(i));
        // Each temporary stream is destroyed at the end of its statement, which writes out and
        // closes the file before openssl reads it.
        std::ofstream(base + ".cert.pem") << cert;
        // Written in binary and without a newline, because the signature covers just the bytes of
        // the challenge text.
        std::ofstream(base + ".material", std::ios::binary) << materials[i];
        std::ofstream(base + ".other", std::ios::binary) << materials[1 - i];
        std::string sig;
        // Two hex digits make one byte, so "0A" becomes 10; the j + 1 bound keeps substr from
        // taking a lone last digit.
        for (size_t j = 0; j + 1 < sigHex.size(); j += 2)
            sig += static_cast<char>(std::stoi(sigHex.substr(j, 2), nullptr, 16));
        std::ofstream(base + ".sig", std::ios::binary) << sig;
        // The public key is taken from the certificate the link sent, so the check also ties the
        // signature to that certificate.
        ASSERT_EQ(sh("openssl x509 -in " + base + ".cert.pem -pubkey -noout > " + base + ".pub 2>/dev/null"), 0);
        const std::string verify = "openssl dgst -sha256 -verify " + base + ".pub -signature " + base + ".sig ";
        EXPECT_EQ(sh(verify + base + ".material >/dev/null 2>&1"), 0);
        // Over exactly the text received: the other letter case does not verify.
        EXPECT_NE(sh(verify + base + ".other >/dev/null 2>&1"), 0);
    }
    EXPECT_EQ(ev.waitForKind("disconnected", 0, 0), -1);
    leaf->stop();
}

// Runs each kind of offer against a new relay and link, and checks on which path the blobs arrive.
// Both of the relay's counters are compared, and a packet capture over all cases confirms the
// result from outside.
TEST_F(LeafTraffic, UdpOffersMoveStreamTrafficOffTls)
{
    struct
    {
        const char* name;
        int cryptoType;
        bool policyEnabled;
        bool udp;
        const char* logLine;        // what the link logs about the offer
    } cases[] = {{"AES-256 full IV", 1, true, true, "UDP streaming setup to 127.0.0.1"},
                 {"AES-256 IV table", 2, true, true, "UDP streaming setup to 127.0.0.1"},
                 {"ChaCha20 full IV", 3, true, true, "UDP streaming setup to 127.0.0.1"},
                 {"ChaCha20 IV table", 4, true, false, "ChaCha20 with an IV table refused"},
                 {"policy disables UDP", 1, false, false, "ignoring because UDP streaming is disabled"}};

    // In a namespace of its own, so that a capture on its loopback sees only this test's datagrams.
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespaces here";
    // Moves this thread into the namespace until the scope ends. The relay processes and link
    // threads started meanwhile inherit it, so their loopback traffic is what the capture sees.
    NetNamespace::Scope in(ns);
    ASSERT_TRUE(in.entered());
    PacketCapture cap(ns, "lo", "udp", "127.0.0.1");
    ASSERT_TRUE(cap.started());

    // Each case has its own port, so that the single capture read at the end can be split by case:
    // the first uses 17440 and the fourth 17443.
    const int firstUdpPort = 17440;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
    {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // A new log per case, because the first three wait for the same line and would otherwise
        // be satisfied by an earlier case.
        CapturingLogger caseLog;
        const int port = freePort();
        Child relayProc(relayCmd(port, "--offer-type " + std::to_string(c.cryptoType) + " --udp-port " +
                                           std::to_string(firstUdpPort + static_cast<int>(i))),
                        out("udp"));
        ASSERT_TRUE(relayProc.waitForOutput("READY", RELAY_START_MS));

        RecordingEvents ev;
        RecordingStreams s;
        auto leaf = makeLeaf(relay("127.0.0.1", port), ev, c.policyEnabled);
        ASSERT_EQ(leaf->registerStream(&s, "M", "G1"), 1);
        leaf->start();
        ASSERT_TRUE(s.waitForNote("connected", 1, UDP_SETUP_MS)) << relayProc.output() << "\nthe link logged:\n" << caseLog.tail();
        ASSERT_EQ(waitForRelayEvents(relayProc, "offer").size(), 1u);
        ASSERT_TRUE(eventually([&] { return caseLog.count(c.logLine) > 0; }, UDP_SETUP_MS)) << caseLog.tail();

        if (c.udp)
        {
            // op 17 both ways: the relay saw the link's datagrams and enabled the path, the link
            // saw the relay's answers and enabled it too.
            ASSERT_EQ(waitForRelayEvents(relayProc, "udpfirst").size(), 1u);
            ASSERT_EQ(waitForRelayEvents(relayProc, "enable").size(), 1u);
            // The blobs must wait for this: one sent before the path is in use would go over TLS
            // and upset the exact counts below.
            ASSERT_TRUE(eventually([&] { return udpInUse(*leaf); }, UDP_SETUP_MS));
        }
        else
        {
            // The log line awaited above shows that the offer has already been handled, so a
            // missing streamer means a refusal and not a late start.
            EXPECT_FALSE(hasStreamer(*leaf));
        }

        const int blobs = 20;
        for (int i = 0; i < blobs; i++)
            sendBlob(*leaf, pool, 1, rtpPacket(static_cast<uint16_t>(i)));
        json stats;
        // Polls the counter of the path this case should take; the exact checks afterwards also
        // make sure that the other path carried nothing.
        const char* counted = c.udp ? "udpBlobsIn" : "tlsBlobsIn";
        ASSERT_TRUE(eventually([&] {
            stats = relayStats(relayProc, "s" + std::to_string(Utils::getTickMs()));
            return !stats.empty() && stats.begin().value()[counted] >= blobs;
        }, HANG_MS));
        // The relay opened each datagram with the key it offered.
        EXPECT_EQ(stats.begin().value()["udpBlobsIn"], c.udp ? blobs : 0);
        EXPECT_EQ(stats.begin().value()["tlsBlobsIn"], c.udp ? 0 : blobs);
        if (!c.udp)
        {
            EXPECT_TRUE(relayEvents(relayProc, "enable").empty());
            EXPECT_TRUE(relayEvents(relayProc, "udpfirst").empty());
        }
        leaf->stop();
    }

    // Datagrams went to the relay's port exactly where the path was taken, and none of them shows
    // the RTP it carries.
    std::map<int, size_t> toPort;
    bool clearRtp = false;
    std::istringstream lines(cap.fields("-e udp.dstport -e udp.payload"));
    std::string line;
    while (std::getline(lines, line))
    {
        // Removes any colons between the hex bytes, so that the payload can be searched as one run
        // of digits.
        line.erase(std::remove(line.begin(), line.end(), ':'), line.end());
        // atoi stops at the first character that is not a digit, so only the port at the start of
        // the line is read.
        toPort[atoi(line.c_str())]++;
        // The packet's synchronisation source and the start of its payload.
        if (line.find("5ec0de01534f4e56454b") != std::string::npos)
            clearRtp = true;
    }
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
    {
        SCOPED_TRACE(cases[i].name);
        // The map's operator[] gives 0 for a port without datagrams, which is what the refused
        // cases expect.
        const size_t n = toPort[firstUdpPort + static_cast<int>(i)];
        // A minimum, because the datagrams that set up the path go to the same port as the 20
        // blobs.
        if (cases[i].udp)
            EXPECT_GE(n, 20u);
        else
            EXPECT_EQ(n, 0u);
    }
    EXPECT_FALSE(clearRtp);
}

// Each link lives in its own namespace and shares a network only with the relay's, so all blobs
// must pass through the relay. The same traffic runs once over TLS and once over UDP.
TEST_F(LeafTraffic, ThousandBlobsInOrderThroughARelayInAThirdNamespace)
{
    NetNamespace nsA;
    if (!nsA.ok())
        GTEST_SKIP() << "no network namespaces here";
    NetNamespace nsB;
    NetNamespace nsR;
    // Two separate subnets, each joining one link's namespace to the relay's.
    VethPair va(&nsA, "10.93.1.2/24", &nsR, "10.93.1.1/24");
    VethPair vb(&nsB, "10.93.2.2/24", &nsR, "10.93.2.1/24");
    ASSERT_TRUE(va.ok());
    ASSERT_TRUE(vb.ok());

    struct
    {
        const char* name;
        bool udp;
    } cases[] = {{"TLS", false}, {"UDP", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int relayPort = 7443;
        const int udpPort = 7444;
        Child relayProc("ip netns exec " + nsR.name() + " " +
                            relayCmd(relayPort,
                                     "--udp-port " + std::to_string(udpPort) +
                                         (c.udp ? " --offer-type 1" : ""),
                                     "0.0.0.0", "relay-dns"),
                        out("ns"));
        ASSERT_TRUE(relayProc.waitForOutput("READY", RELAY_START_MS));

        // Threads of a link start in the namespace its queue was made in.
        RecordingEvents evA, evB;
        RecordingStreams sA, sB;
        // Declared outside the blocks below, since a link has to be made while the thread is in
        // its namespace but is used long after that scope has ended.
        std::unique_ptr<Leaf> a;
        std::unique_ptr<Leaf> b;
        {
            NetNamespace::Scope in(nsA);
            ASSERT_TRUE(in.entered());
            Kestrix k = relay("10.93.1.1", relayPort);
            k.sni = "relay.test";
            a = makeLeaf(k, evA, true);
        }
        {
            NetNamespace::Scope in(nsB);
            ASSERT_TRUE(in.entered());
            Kestrix k = relay("10.93.2.1", relayPort);
            k.sni = "relay.test";
            b = makeLeaf(k, evB, true);
        }
        ASSERT_EQ(a->registerStream(&sA, "M", "G1"), 1);
        ASSERT_EQ(b->registerStream(&sB, "M", "G1"), 1);
        a->start();
        b->start();
        ASSERT_TRUE(sA.waitForNote("connected", 1, UDP_SETUP_MS));
        ASSERT_TRUE(sB.waitForNote("connected", 1, UDP_SETUP_MS));
        if (c.udp)
        {
            ASSERT_TRUE(eventually([&] { return udpInUse(*a) && udpInUse(*b); }, UDP_SETUP_MS));
            ASSERT_EQ(waitForRelayEvents(relayProc, "enable", 2).size(), 2u);
        }

        // Stays empty in the TLS case, which the check near the end of the loop uses to skip the
        // datagram tests.
        std::unique_ptr<PacketCapture> cap;
        if (c.udp)
        {
            // Listens at the relay's end of the first link's cable, so it sees the traffic of link
            // a and not that of b.
            cap = std::make_unique<PacketCapture>(nsR, va.nameB(), "udp", "10.93.1.2");
            ASSERT_TRUE(cap->started());
        }

        // In batches the relay's socket buffer always holds.
        const int total = 1000;
        // The next batch starts only when both sides have the current one, so at most 50 blobs per
        // link are under way. Datagrams lost to a full buffer would not be sent again, and the
        // count would not be reached.
        const int batch = 50;
        for (int sent = 0; sent < total; sent += batch)
        {
            for (int i = sent; i < sent + batch; i++)
            {
                sendBlob(*a, pool, 1, rtpPacket(static_cast<uint16_t>(i)));
                sendBlob(*b, pool, 1, rtpPacket(static_cast<uint16_t>(i)));
            }
            ASSERT_TRUE(sB.waitForBlobs(1, static_cast<size_t>(sent + batch))) << sent;
            ASSERT_TRUE(sA.waitForBlobs(1, static_cast<size_t>(sent + batch))) << sent;
        }
        for (RecordingStreams* s : {&sA, &sB})
        {
            auto got = s->blobs(1);
            ASSERT_EQ(got.size(), static_cast<size_t>(total));
            bool inOrder = true;
            // Compares the sequence number and then the full bytes, folded into one flag so that a
            // fault gives one failure instead of up to a thousand.
            for (int i = 0; i < total; i++)
                inOrder = inOrder && seqOf(got[static_cast<size_t>(i)]) == i && got[static_cast<size_t>(i)] ==
                                                                                   rtpPacket(static_cast<uint16_t>(i));
            EXPECT_TRUE(inOrder);
        }

        json stats = relayStats(relayProc, c.name);
        ASSERT_EQ(stats.size(), 2u);
        for (auto& [id, st] : stats.items())
        {
            SCOPED_TRACE(id);
            // Each link sent 1000 blobs and received the other's 1000, so both directions must
            // show the full total on the path of this case.
            EXPECT_EQ(st[c.udp ? "udpBlobsIn" : "tlsBlobsIn"], total);
            EXPECT_EQ(st[c.udp ? "udpBlobsOut" : "tlsBlobsOut"], total);
        }

        if (cap)
        {
            // Datagrams to the relay's port, none of them showing the RTP they carry.
            const std::string lines = cap->fields("-e udp.dstport -e udp.payload");
            size_t toRelay = 0;
            bool clearRtp = false;
            std::istringstream in(lines);
            std::string line;
            while (std::getline(in, line))
            {
                line.erase(std::remove(line.begin(), line.end(), ':'), line.end());
                // The comma makes the port match exactly. Datagrams from the relay to the link
                // have another destination port and are not counted, but their payload is still
                // searched below.
                if (line.rfind(std::to_string(udpPort) + ",", 0) == 0)
                    toRelay++;
                // The packet's synchronisation source and the start of its payload.
                if (line.find("5ec0de01534f4e56454b") != std::string::npos)
                    clearRtp = true;
            }
            EXPECT_GE(toRelay, static_cast<size_t>(total));
            EXPECT_FALSE(clearRtp);
        }
        // The links stop while the relay is still running and before the recording objects they
        // report to go out of scope.
        a->stop();
        b->stop();
    }
}
