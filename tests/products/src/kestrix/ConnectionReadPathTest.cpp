// The read path of a relay connection over runs of bytes as TLS would deliver them: reassembly,
// header checks, the upgrade request at the start of the stream and WebSocket frames; and the far
// end's address, which the read thread sets and clears while the reports read it.
#include "Kestrix.h"
#include "links/Connection.h"
#include "ProtocolUtils.h"
#include "CapturingLogger.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
    std::vector<uint8_t> relayFrame(uint16_t op, uint32_t txn, size_t payload, uint8_t version = 1)
    {
        std::vector<uint8_t> f(10 + payload, 'p');
        f[0] = version;
        f[1] = 0;
        f[2] = static_cast<uint8_t>(op >> 8);
        f[3] = static_cast<uint8_t>(op);
        f[4] = static_cast<uint8_t>(txn >> 24);
        f[5] = static_cast<uint8_t>(txn >> 16);
        f[6] = static_cast<uint8_t>(txn >> 8);
        f[7] = static_cast<uint8_t>(txn);
        f[8] = static_cast<uint8_t>(payload >> 8);
        f[9] = static_cast<uint8_t>(payload);
        return f;
    }

    // A client's binary WebSocket frame: inverted relay bytes, masked.
    std::vector<uint8_t> wsFrame(const std::vector<uint8_t>& relay, uint8_t opcode = 2, bool mask = true)
    {
        std::vector<uint8_t> out;
        out.push_back(static_cast<uint8_t>(0x80 | opcode));
        size_t n = relay.size();
        uint8_t m = mask ? 0x80 : 0;
        if (n <= 125)
        {
            out.push_back(static_cast<uint8_t>(m | n));
        }
        else
        {
            out.push_back(static_cast<uint8_t>(m | 126));
            out.push_back(static_cast<uint8_t>(n >> 8));
            out.push_back(static_cast<uint8_t>(n));
        }
        const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
        if (mask) out.insert(out.end(), key, key + 4);
        for (size_t i = 0; i < n; i++)
        {
            uint8_t b = static_cast<uint8_t>(~relay[i]);
            out.push_back(mask ? static_cast<uint8_t>(b ^ key[i % 4]) : b);
        }
        return out;
    }

    const std::string UPGRADE = "GET /relay HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

    class ReadPath : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            conn = Connection::create(nullptr, 1, -1, &kx, nullptr);
            conn->setType(IConnection::ctClient);
            ASSERT_TRUE(conn->start());
        }
        void TearDown() override { conn->stop(); }

        bool feed(const std::vector<uint8_t>& b) { return conn->processBytes(b.data(), b.size()); }
        bool feed(const std::string& s) { return conn->processBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
        size_t frames() { return log.count("frame op="); }

        CapturingLogger log;
        ConfigurationObjects::KestrixServer cfg;
        Kestrix kx{&cfg};
        RefPtr<Connection> conn;
    };
}

TEST_F(ReadPath, FramesAreReassembledWhateverTheCutsAndComeOutInHostOrder)
{
    std::vector<uint8_t> f = relayFrame(6, 0x01020304, 33);
    for (uint8_t b : f)
    {
        ASSERT_TRUE(feed(std::vector<uint8_t>{b}));
    }
    EXPECT_EQ(1u, frames());
    EXPECT_EQ(1u, log.count("frame op=6 txn=16909060 payloadSize=33"));

    std::vector<uint8_t> two = relayFrame(4, 1, 0);
    std::vector<uint8_t> big = relayFrame(2, 2, ProtocolUtils::MAX_PAYLOAD_SIZE);
    two.insert(two.end(), big.begin(), big.end());
    ASSERT_TRUE(feed(two));
    EXPECT_EQ(3u, frames());
    EXPECT_EQ(1u, log.count("frame op=4 txn=1 payloadSize=0"));
    EXPECT_EQ(1u, log.count("payloadSize=31744"));
}

TEST_F(ReadPath, BadHeadersEndTheLinkAndLaterBytesAreIgnored)
{
    struct Case
    {
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {relayFrame(1, 1, ProtocolUtils::MAX_PAYLOAD_SIZE + 1), "invalid payload size"},
        {relayFrame(1, 1, 4, 2), "invalid protocol version"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(conn->start());
        EXPECT_FALSE(feed(std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + 10))) << c.reason;
        EXPECT_EQ(1u, log.count(c.reason));
        EXPECT_TRUE(feed(relayFrame(3, 3, 0)));
        EXPECT_EQ(0u, frames());
        conn->stop();
    }
}

TEST_F(ReadPath, UpgradeSplitOverReadsThenSplitWebSocketFramesArriveWhole)
{
    std::string first = UPGRADE.substr(0, 3);
    std::string second = UPGRADE.substr(3) ;
    std::vector<uint8_t> frame = wsFrame(relayFrame(6, 5, 200));
    // The tail of the request's read already carries the start of the first frame.
    second.append(reinterpret_cast<const char*>(frame.data()), 1);
    ASSERT_TRUE(feed(first));
    EXPECT_FALSE(conn->isWebSocketServer());
    ASSERT_TRUE(feed(second));
    EXPECT_TRUE(conn->isWebSocketServer());
    EXPECT_EQ(1u, log.count("upgrading websocket connection"));
    ASSERT_TRUE(feed(std::vector<uint8_t>(frame.begin() + 1, frame.begin() + 40)));
    EXPECT_EQ(0u, frames());
    ASSERT_TRUE(feed(std::vector<uint8_t>(frame.begin() + 40, frame.end())));
    EXPECT_EQ(1u, log.count("frame op=6 txn=5 payloadSize=200"));

    // Other opcodes are dropped, unmasked binary frames are taken, the link stays.
    ASSERT_TRUE(feed(wsFrame(relayFrame(4, 4, 4), 9)));
    ASSERT_TRUE(feed(wsFrame(relayFrame(4, 4, 4), 1)));
    ASSERT_TRUE(feed(wsFrame(relayFrame(6, 6, 1), 2, false)));
    EXPECT_EQ(0u, log.count("frame op=4"));
    EXPECT_EQ(1u, log.count("frame op=6 txn=6 payloadSize=1"));

    // A WebSocket frame longer than any relay frame ends the link.
    std::vector<uint8_t> tooLong = {0x82, 0xFE, 0x7C, 0x0B};
    EXPECT_FALSE(feed(tooLong));
}

TEST_F(ReadPath, RequestsThatAreNoUpgradeEndTheLink)
{
    struct Case
    {
        std::string bytes;
        const char* logged;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "not a valid WebSocket upgrade request"},
        {"GET /" + std::string(9000, 'a'), "request longer than 8192 bytes"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(conn->start());
        EXPECT_FALSE(feed(c.bytes));
        EXPECT_EQ(1u, log.count(c.logged)) << c.logged;
        EXPECT_FALSE(conn->isWebSocketServer());
        conn->stop();
    }
    EXPECT_EQ(2u, log.count("invalid protocol version"));
}

TEST_F(ReadPath, UpgradeIsLookedForOnlyAtTheStartOfTheStream)
{
    ASSERT_TRUE(feed(relayFrame(4, 1, 0)));
    // "GET /" after relay data is relay data, and fails as such.
    EXPECT_FALSE(feed(UPGRADE));
    EXPECT_FALSE(conn->isWebSocketServer());
    EXPECT_EQ(1u, frames());
    EXPECT_EQ(1u, log.count("invalid protocol version"));
}

// A link's read thread sets its far end's address at every connect and clears it at every close,
// while the main queue's status report and link graph copy it: every copy is whole, the address or
// nothing (a sanitizer run of this case shows any unguarded access).
TEST_F(ReadPath, FarEndAddressReadsWholeWhileTheReadThreadSetsAndClearsIt)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int dialer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_GE(dialer, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(listener, 1));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
    ASSERT_EQ(0, connect(dialer, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    const std::string expected = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    std::atomic<bool> done{false};
    std::thread readThread([&] {
        for (int i = 0; i < 2000; i++)
        {
            conn->updateRemoteConnectedAddress(dialer);
            conn->clearRemoteConnectedAddress();
        }
        conn->updateRemoteConnectedAddress(dialer);
        done = true;
    });
    size_t reads = 0;
    size_t torn = 0;
    while (!done || reads == 0)
    {
        std::string seen = conn->getRemoteConnectedAddress();
        torn += !seen.empty() && seen != expected;
        reads++;
    }
    readThread.join();
    EXPECT_EQ(0u, torn) << "of " << reads << " reads";
    EXPECT_EQ(expected, std::string(conn->getRemoteConnectedAddress()));
    close(dialer);
    close(listener);
}
