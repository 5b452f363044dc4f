// Frames handed straight to a link that is not connected: dispatch, stream messages, the checks of
// frames from the UDP path, offers the link cannot use, and client tokens.
#include "LeafTestSupport.h"

#include "BufferPool.h"
#include "ProtocolUtils.h"
#include "CapturingLogger.h"
#include "ReferencedBuffer.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace LeafTest;
using nlohmann::json;

namespace
{
    std::vector<uint8_t> header(uint16_t op, uint32_t txn, uint16_t payloadSize, bool networkOrder,
                                uint8_t version = 1)
    {
        ProtocolUtils::ProtocolHeader_t h{};
        h.version = version;
        h.op = networkOrder ? htons(op) : op;
        h.txn = networkOrder ? htonl(txn) : txn;
        h.payloadSize = networkOrder ? htons(payloadSize) : payloadSize;
        std::vector<uint8_t> f(sizeof(h));
        memcpy(f.data(), &h, sizeof(h));
        return f;
    }

    // A frame as the connection thread hands it on: header in host order.
    std::vector<uint8_t> jsonFrame(uint16_t op, const json& j, uint32_t txn = 0)
    {
        const std::string text = j.dump();
        auto f = header(op, txn, static_cast<uint16_t>(text.size()), false);
        f.insert(f.end(), text.begin(), text.end());
        return f;
    }

    std::vector<uint8_t> streamFrame(uint16_t token, const std::string& blob, bool networkOrder = false)
    {
        auto f = header(ProtocolUtils::forwardStreamMessage, 0, static_cast<uint16_t>(blob.size() + 2), networkOrder);
        f.push_back(static_cast<uint8_t>(token >> 8));
        f.push_back(static_cast<uint8_t>(token));
        f.insert(f.end(), blob.begin(), blob.end());
        return f;
    }

    class LeafFrames : public ::testing::Test
    {
    protected:
        LeafFrames() : leaf(&events, nullptr, "device", "node")
        {
            ConfigurationObjects::Kestrix k;
            k.host.address = "127.0.0.1";
            k.host.port = 7443;
            ConfigurationObjects::KestrixCluster cl;
            cl.kestrixs.push_back(k);
            leaf.configure(&cl);
        }

        // Runs on the link's queue, where frames are handled.
        void onQueue(const std::function<void()>& fn) { leaf._te.submitAndWait("test", fn); }

        bool deliver(const std::vector<uint8_t>& frame)
        {
            ReferencedBuffer* rb = pool.allocate(frame.data(), frame.size());
            bool r = false;
            onQueue([&] { r = leaf.processIncomingMessage(rb); });
            return r;
        }

        // From the UDP path, as the streamer's reader hands frames over.
        bool fromUdp(const std::vector<uint8_t>& frame)
        {
            ReferencedBuffer* rb = pool.allocate(frame.data(), frame.size());
            bool r = leaf.onPacketReceived(0, rb);
            onQueue([] {});
            return r;
        }

        // A stream of the link that the relay accepted under serverToken.
        uint16_t registered(const char* streamId, uint16_t serverToken)
        {
            uint16_t t = leaf.registerStream(&streams, "M", streamId);
            deliver(jsonFrame(ProtocolUtils::registerStream_Response,
                              {{"result", "OK"}, {"clientToken", t}, {"serverToken", serverToken}}));
            return t;
        }

        CapturingLogger log;
        RecordingEvents events;
        RecordingStreams streams;
        BufferPool pool;
        Leaf leaf;
    };
}

TEST_F(LeafFrames, StreamMessagesReachTheStreamOfTheirServerToken)
{
    const uint16_t t = registered("G", 0x0102);
    ASSERT_TRUE(streams.waitForNote("connected", t, 0));

    EXPECT_TRUE(deliver(streamFrame(0x0102, "abc")));
    auto got = streams.blobs(t);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::string(got[0].begin(), got[0].end()), "abc");

    EXPECT_TRUE(deliver(streamFrame(0x0201, "x")));
    EXPECT_EQ(log.count("stream 513 not found"), 1u);

    // No room for the token: dropped and counted, never delivered with a wrapped length.
    for (uint16_t size : {0, 1})
    {
        auto f = header(ProtocolUtils::forwardStreamMessage, 0, size, false);
        f.resize(f.size() + size, 0x01);
        EXPECT_TRUE(deliver(f));
    }
    EXPECT_EQ(leaf.getDroppedInboundFrameCount(), 2u);
    EXPECT_EQ(streams.blobs(t).size(), 1u);

    // Unknown ops are logged and dropped; the next frame is handled as usual.
    EXPECT_TRUE(deliver(header(12, 0, 0, false)));
    EXPECT_TRUE(deliver(header(30, 0, 0, false)));
    EXPECT_EQ(log.count("unsupported op 12"), 1u);
    EXPECT_EQ(log.count("unsupported op 30"), 1u);
    EXPECT_TRUE(deliver(streamFrame(0x0102, "next")));
    EXPECT_EQ(streams.blobs(t).size(), 2u);

    // A second acceptance under another token moves the stream; the old token leads nowhere, even
    // after the stream is gone.
    deliver(jsonFrame(ProtocolUtils::registerStream_Response,
                      {{"result", "OK"}, {"clientToken", t}, {"serverToken", 300}}));
    deliver(streamFrame(0x0102, "old"));
    deliver(streamFrame(300, "new"));
    EXPECT_EQ(log.count("stream 258 not found"), 1u);
    leaf.unregisterStream(t);
    deliver(streamFrame(300, "gone"));
    deliver(streamFrame(0x0102, "gone"));
    EXPECT_EQ(streams.blobs(t).size(), 3u);
    EXPECT_EQ(log.count("stream 300 not found"), 1u);
}

// A refusal's text is the relay's own choice: logged capped, and with nothing in it that could end
// the line or drive a terminal.
TEST_F(LeafFrames, RefusalTextFromThePeerIsLoggedCappedAndEscaped)
{
    uint16_t t = leaf.registerStream(&streams, "M", "G");
    std::string text = "Refused\n12:00:00 E forged line \x1b[31m\\";
    text += std::string(31000, 'z');
    deliver(jsonFrame(ProtocolUtils::registerStream_Response, {{"result", text}, {"clientToken", t}, {"serverToken", 9}}));
    ASSERT_TRUE(streams.waitForNote("disconnected", t, 0));
    std::vector<std::string> lines;
    for (const auto& l : log.lines())
        if (l.text.find("Refused") != std::string::npos)
            lines.push_back(l.text);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& l : lines)
    {
        EXPECT_LT(l.size(), 300u);
        EXPECT_NE(l.find("Refused\\x0a12:00:00 E forged line \\x1b[31m\\x5c"), std::string::npos) << l;
        EXPECT_NE(l.find("(" + std::to_string(text.size()) + " bytes)"), std::string::npos) << l;
        for (char c : l)
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << l;
    }
}

TEST_F(LeafFrames, AnyFrameEndsTheTrackingOfItsTransaction)
{
    static int timeouts[2];
    timeouts[0] = timeouts[1] = 0;
    auto cb = [](uint32_t, void* ctx) { (*static_cast<int*>(ctx))++; };
    uint32_t answered = leaf._txnManager.beginTracking(cb, &timeouts[0], 0);
    leaf._txnManager.beginTracking(cb, &timeouts[1], 0);
    deliver(header(30, answered, 0, false));
    leaf._txnManager.performHousekeeping();
    EXPECT_EQ(timeouts[0], 0);
    EXPECT_EQ(timeouts[1], 1);
}

TEST_F(LeafFrames, UdpFramesAreCheckedBeforeDispatch)
{
    const uint16_t t = registered("G", 258);
    auto oversize = header(ProtocolUtils::forwardStreamMessage, 0, 31745, true);
    oversize.resize(oversize.size() + 31745);
    auto claimsMore = header(ProtocolUtils::forwardStreamMessage, 0, 20, true);
    claimsMore.resize(claimsMore.size() + 5);
    auto holdsMore = header(ProtocolUtils::hello, 0, 2, true);
    holdsMore.resize(holdsMore.size() + 6);

    struct
    {
        const char* name;
        std::vector<uint8_t> frame;
        bool accepted;
        const char* logLine;
    } cases[] = {
        {"nine bytes", std::vector<uint8_t>(9, 1), false, "invalid packet size 9 received via UDP - discarding"},
        {"version 2", header(ProtocolUtils::hello, 0, 0, true, 2), false,
         "----------> invalid protocol version via UDP - discarding"},
        {"payload above the limit", oversize, false, "----------> invalid payload size via UDP - discarding"},
        {"claims more than it holds", claimsMore, false, "claims a payload of 20 bytes"},
        {"holds more than it claims", holdsMore, false, "claims a payload of 2 bytes"},
        {"header only", header(ProtocolUtils::hello, 0, 0, true), true, "handleIncoming_hello"},
        {"stream message", streamFrame(258, "udp", true), true, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger caseLog;
        EXPECT_EQ(fromUdp(c.frame), c.accepted);
        if (c.logLine != nullptr)
        {
            EXPECT_EQ(caseLog.count(c.logLine), 1u);
        }
    }
    auto got = streams.blobs(t);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::string(got[0].begin(), got[0].end()), "udp");
    EXPECT_EQ(leaf.getDroppedInboundFrameCount(), 2u);
}

TEST_F(LeafFrames, ClientTokensSkipZeroAndTokensInUse)
{
    EXPECT_EQ(leaf.registerStream(&streams, "M", "A"), 1);
    onQueue([&] { leaf._localStreamToken = 65534; });
    EXPECT_EQ(leaf.registerStream(&streams, "M", "B"), 65535);
    EXPECT_EQ(leaf.registerStream(&streams, "M2", "A"), 2) << "0 and 1 are skipped";
    EXPECT_EQ(leaf.registerStream(&streams, "M2", "A"), 0);

    leaf.unregisterStream(1);
    EXPECT_EQ(streams.reasonOf(1), IStreamNotifications::drUnregistered);
    leaf.unregisterStream(1);
    EXPECT_EQ(log.count("stream not registered"), 1u);
    onQueue([&] { leaf._localStreamToken = 0; });
    EXPECT_EQ(leaf.registerStream(&streams, "M", "C"), 1) << "a token is free again once its stream is gone";
}

TEST_F(LeafFrames, OffersTheLinkCannotUseChangeNothing)
{
    ConfigurationObjects::EngineNetworkingKxUdpStreaming params;
    params.enabled = true;
    leaf.setUdpStreamingParams(params);
    // The family of the TLS link the offer came over.
    onQueue([&] { leaf._resolvedAddrInfoToUse.ss_family = AF_INET; });

    const json valid = {{"cryptoType", 1},   {"sessionId", 70000},     {"lastCtr", 5},
                        {"address", ""},     {"keepaliveIntervalSecs", 4}, {"port", 9},
                        {"streamingPwd", "00112233445566778899AABBCCDDEEFF"}, {"bytesInIvField", 0}};
    auto with = [&](const json& change) {
        json j = valid;
        j.update(change);
        return j;
    };
    struct
    {
        const char* name;
        json offer;
        const char* logLine;
    } cases[] = {{"session 0", with({{"sessionId", 0}}), "invalid parameters received from far-end"},
                 {"port 0", with({{"port", 0}}), "invalid parameters received from far-end"},
                 {"no password", with({{"streamingPwd", ""}}), "invalid parameters received from far-end"},
                 {"ChaCha20 with an IV table", with({{"cryptoType", 4}, {"bytesInIvField", 8192}}),
                  "ChaCha20 with an IV table refused"},
                 {"ChaCha20 full IV with an IV table", with({{"cryptoType", 3}, {"bytesInIvField", 2}}),
                  "ChaCha20 with an IV table refused"},
                 {"unresolvable address", with({{"address", "no-such-relay.invalid"}}),
                  "resolve 'no-such-relay.invalid'"}};

    auto streamer = [&] {
        SharedKeyUdpStreamer* s = nullptr;
        onQueue([&] { s = leaf._skus; });
        return s;
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger caseLog;
        EXPECT_FALSE(deliver(jsonFrame(ProtocolUtils::serverMediaStreamingInfo, c.offer)));
        EXPECT_EQ(caseLog.count(c.logLine), 1u);
        EXPECT_EQ(streamer(), nullptr);
    }
    auto notJson = header(ProtocolUtils::serverMediaStreamingInfo, 0, 3, false);
    notJson.insert(notJson.end(), {'{', 'x', '}'});
    EXPECT_FALSE(deliver(notJson));
    EXPECT_EQ(log.count("handleIncoming_serverMediaStreamingInfo - cannot parse payload"), 1u);

    // A usable offer (to the relay's own host, the address being empty) sets a streamer up; a
    // refused one leaves it and the relay's enabling alone; the next usable one replaces it.
    EXPECT_TRUE(deliver(jsonFrame(ProtocolUtils::serverMediaStreamingInfo, valid)));
    EXPECT_EQ(log.count("UDP streaming setup to 127.0.0.1:9"), 1u);
    SharedKeyUdpStreamer* first = streamer();
    ASSERT_NE(first, nullptr);
    deliver(header(ProtocolUtils::enableUdpStreaming, 0, 0, false));
    EXPECT_TRUE(leaf._udpCanSendToFarEnd);
    EXPECT_FALSE(deliver(jsonFrame(ProtocolUtils::serverMediaStreamingInfo, with({{"port", 0}}))));
    EXPECT_EQ(streamer(), first);
    EXPECT_TRUE(leaf._udpCanSendToFarEnd);
    EXPECT_TRUE(deliver(jsonFrame(ProtocolUtils::serverMediaStreamingInfo, with({{"sessionId", 1ULL << 40}}))));
    EXPECT_EQ(log.count("UDP streaming setup to 127.0.0.1:9"), 2u);
    EXPECT_FALSE(leaf._udpCanSendToFarEnd);
    deliver(header(ProtocolUtils::enableUdpStreaming, 0, 0, false));
    deliver(header(ProtocolUtils::disableUdpStreaming, 0, 0, false));
    EXPECT_FALSE(leaf._udpCanSendToFarEnd);

    // With UDP streaming off by policy the offer is only logged.
    params.enabled = false;
    leaf.setUdpStreamingParams(params);
    EXPECT_TRUE(deliver(jsonFrame(ProtocolUtils::serverMediaStreamingInfo, valid)));
    EXPECT_EQ(log.count("ignoring because UDP streaming is disabled"), 1u);
    EXPECT_EQ(log.count("UDP streaming setup to"), 2u);
}
