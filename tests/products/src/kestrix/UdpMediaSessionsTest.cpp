// The relay's session table of the encrypted UDP media path against an engine's end built the way
// the engine builds it (key from the announced hex text, IV table from the key): per-connection
// keys, binding by address, forgeries, the counter rule and the content an engine may send.
#include "Crypto.h"
#include "CryptoTransformer.h"
#include "ProtocolUtils.h"
#include "SkuDatagram.h"
#include "UtilsText.h"
#include "media/UdpMediaSessions.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using ConfigurationObjects::KestrixUdpStreaming;

namespace
{
    // An engine's end of one announced session.
    struct SessionEngineEnd
    {
        SessionEngineEnd(KestrixUdpStreaming::CryptoType_t type, uint64_t session, const UdpMediaSessions::Announcement_t& a)
            : sessionId(session)
        {
            std::vector<uint8_t> secret(a.streamingPwd.size() / 2 + 1);
            size_t n = Utils::hexStringToBytes(a.streamingPwd.c_str(), secret.data());
            uint8_t key[32];
            EXPECT_EQ(sizeof(key), Crypto::aesKeyFromPassword(secret.data(), n, key));
            auto alg = (type == KestrixUdpStreaming::ctSharedKeyChaCha20FullIv) ? Crypto::Transformer::chacha20
                                                                                : Crypto::Transformer::aes256Cbc;
            enc.reset(Crypto::newEncryptor(alg, key, 256));
            dec.reset(Crypto::newDecryptor(alg, key, 256));
            if (a.bytesInIvField != 0)
            {
                uint8_t* t = nullptr;
                EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase(key, 32, a.bytesInIvField, &t, nullptr, nullptr));
                table.assign(t, t + a.bytesInIvField);
                delete[] t;
                enc->setIvTable(table.data(), table.size() / 2);
                dec->setIvTable(table.data(), table.size() / 2);
            }
        }

        std::vector<uint8_t> seal(uint8_t op, uint32_t ctr, const std::string& content, uint64_t claimedSession = 0)
        {
            uint8_t header[15];
            ProtocolUtils::makeSkuHeader(header, op, claimedSession ? claimedSession : sessionId, ctr);
            SmartBuffer<uint8_t> out;
            size_t n = ProtocolUtils::sealSkuDatagram(header, reinterpret_cast<const uint8_t*>(content.data()),
                                                      content.size(), enc.get(), out);
            return std::vector<uint8_t>(out.getBuffer(), out.getBuffer() + n);
        }

        // The content of a datagram from the relay, when it opens under this end's key and names
        // this end's session.
        bool open(const uint8_t* d, size_t n, ProtocolUtils::SkuDatagram_t& out)
        {
            return ProtocolUtils::openSkuDatagram(d, n, dec.get(), work, out) == ProtocolUtils::soOk &&
                   out.sessionId == sessionId;
        }

        uint64_t sessionId;
        std::unique_ptr<Crypto::Transformer> enc, dec;
        std::vector<uint8_t> table;
        SmartBuffer<uint8_t> work;      // the plaintext of the last datagram opened
    };

    sockaddr_storage v4(const char* ip, uint16_t port)
    {
        sockaddr_storage s{};
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, ip, &a->sin_addr);
        return s;
    }

    uint16_t portOf(const sockaddr_storage& s)
    {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&s)->sin_port);
    }

    UdpMediaSessions::OpenResult_t openAt(UdpMediaSessions& t, const std::vector<uint8_t>& d, const sockaddr_storage& from,
                                          UdpMediaSessions::Opened_t& out)
    {
        return t.open(d.data(), d.size(), from, out);
    }
}

class UdpMediaSessionsByType : public ::testing::TestWithParam<KestrixUdpStreaming::CryptoType_t>
{
};

// Each connection gets its own key (and IV table for AES with indexed IVs); the first datagram that
// opens under it binds the session's address; the relay's downlink opens only under the right key.
TEST_P(UdpMediaSessionsByType, OwnKeysBindAndKeepEachClientsDownlinkPrivate)
{
    const auto type = GetParam();
    UdpMediaSessions t;
    ASSERT_TRUE(t.configure(type));
    UdpMediaSessions::Announcement_t a1, a2;
    ASSERT_TRUE(t.announce(11, a1));
    ASSERT_TRUE(t.announce(22, a2));
    EXPECT_NE(a1.streamingPwd, a2.streamingPwd);
    for (const auto* a : {&a1, &a2})
    {
        EXPECT_EQ(0u, a->streamingPwd.size() % 2);
        EXPECT_GE(a->streamingPwd.size(), 256u);
        EXPECT_LE(a->streamingPwd.size(), 510u);
        for (char ch : a->streamingPwd)
            EXPECT_TRUE(isxdigit(static_cast<unsigned char>(ch)) && !islower(static_cast<unsigned char>(ch)));
        if (type == KestrixUdpStreaming::ctSharedKeyAes256IdxIv)
        {
            EXPECT_GE(a->bytesInIvField, 8192);
            EXPECT_LE(a->bytesInIvField, 40959);
        }
        else
        {
            EXPECT_EQ(0, a->bytesInIvField);
        }
    }
    SessionEngineEnd e1(type, 11, a1), e2(type, 22, a2);
    const sockaddr_storage at1 = v4("10.0.0.1", 4001), at2 = v4("10.0.0.2", 4002);

    UdpMediaSessions::Opened_t o;
    ASSERT_EQ(UdpMediaSessions::orAccepted, openAt(t, e1.seal(ProtocolUtils::SKU_OP_KEEPALIVE, 1, "ka-one"), at1, o));
    EXPECT_EQ(11u, o.sessionId);
    EXPECT_EQ(ProtocolUtils::SKU_OP_KEEPALIVE, o.op);
    EXPECT_TRUE(o.bound);
    EXPECT_EQ("ka-one", std::string(reinterpret_cast<const char*>(o.content), o.contentSize));
    ASSERT_EQ(UdpMediaSessions::orAccepted, openAt(t, e2.seal(0, 1, "data-two"), at2, o));
    EXPECT_EQ(22u, o.sessionId);
    sockaddr_storage got;
    ASSERT_EQ(sizeof(sockaddr_in), t.getAddress(11, got));
    EXPECT_EQ(4001, portOf(got));

    SmartBuffer<uint8_t> down;
    size_t n = t.seal(11, ProtocolUtils::SKU_OP_KEEPALIVE_RESPONSE, reinterpret_cast<const uint8_t*>("ka-one"), 6, down);
    ASSERT_GT(n, 0u);
    ProtocolUtils::SkuDatagram_t d;
    ASSERT_TRUE(e1.open(down.getBuffer(), n, d));
    EXPECT_EQ(ProtocolUtils::SKU_OP_KEEPALIVE_RESPONSE, d.op);
    EXPECT_EQ(1u, d.ctr);
    EXPECT_EQ("ka-one", std::string(reinterpret_cast<const char*>(d.payload), d.payloadSize));
    EXPECT_FALSE(e2.open(down.getBuffer(), n, d)) << "another client's key must not open it";
}

INSTANTIATE_TEST_SUITE_P(CryptoTypes, UdpMediaSessionsByType,
                         ::testing::Values(KestrixUdpStreaming::ctSharedKeyAes256FullIv,
                                           KestrixUdpStreaming::ctSharedKeyAes256IdxIv,
                                           KestrixUdpStreaming::ctSharedKeyChaCha20FullIv));

TEST(UdpMediaSessions, RefusesKeyStreamReuseAndUnknownTypes)
{
    UdpMediaSessions t;
    UdpMediaSessions::Announcement_t a;
    EXPECT_FALSE(t.configure(KestrixUdpStreaming::ctSharedKeyChaCha20IdxIv));
    EXPECT_FALSE(t.announce(1, a));
    EXPECT_FALSE(t.configure(KestrixUdpStreaming::ctUnknown));
    EXPECT_FALSE(t.configure(static_cast<KestrixUdpStreaming::CryptoType_t>(9)));
}

// A client that forges the other's session id, from its own address or a new one, reaches no
// session and moves nothing; a datagram under the right key is still the only thing that counts.
TEST(UdpMediaSessions, ForgedSessionIdMovesNothing)
{
    const auto type = KestrixUdpStreaming::ctSharedKeyChaCha20FullIv;
    UdpMediaSessions t;
    ASSERT_TRUE(t.configure(type));
    UdpMediaSessions::Announcement_t a1, a2;
    ASSERT_TRUE(t.announce(1, a1));
    ASSERT_TRUE(t.announce(2, a2));
    SessionEngineEnd victim(type, 1, a1), attacker(type, 2, a2);
    UdpMediaSessions::Opened_t o;
    ASSERT_EQ(UdpMediaSessions::orAccepted, openAt(t, victim.seal(1, 5, "v"), v4("10.0.0.1", 1000), o));
    ASSERT_EQ(UdpMediaSessions::orAccepted, openAt(t, attacker.seal(1, 1, "a"), v4("10.0.0.9", 9000), o));

    for (const sockaddr_storage& from : {v4("10.0.0.9", 9000), v4("10.0.0.9", 9001), v4("10.0.0.1", 1000)})
    {
        EXPECT_EQ(UdpMediaSessions::orNoSession, openAt(t, attacker.seal(0, 100, "forged", 1), from, o));
    }
    sockaddr_storage got;
    ASSERT_EQ(sizeof(sockaddr_in), t.getAddress(1, got));
    EXPECT_EQ(1000, portOf(got));
    EXPECT_EQ(5u, t.getLastRxCtr(1));
    EXPECT_EQ(1u, t.getLastRxCtr(2));
}

// The counter rule shared with the engine: ahead by 1 to 2^31 - 1 of the last accepted counter
// (wrapping), never 0; a refused counter changes nothing.
TEST(UdpMediaSessions, CounterRuleOnTheRelaySide)
{
    const auto type = KestrixUdpStreaming::ctSharedKeyAes256FullIv;
    UdpMediaSessions t;
    ASSERT_TRUE(t.configure(type));
    UdpMediaSessions::Announcement_t a;
    ASSERT_TRUE(t.announce(7, a));
    SessionEngineEnd e(type, 7, a);
    const sockaddr_storage at = v4("10.0.0.7", 7000);
    struct Step
    {
        uint32_t ctr;
        UdpMediaSessions::OpenResult_t expect;
        uint32_t lastAfter;
    };
    const Step steps[] = {
        {10, UdpMediaSessions::orAccepted, 10},
        {10, UdpMediaSessions::orReplayed, 10},
        {9, UdpMediaSessions::orReplayed, 10},
        {0, UdpMediaSessions::orReplayed, 10},
        {10u + 0x80000000u, UdpMediaSessions::orReplayed, 10},
        {11, UdpMediaSessions::orAccepted, 11},
        {11u + 0x7FFFFFFFu, UdpMediaSessions::orAccepted, 11u + 0x7FFFFFFFu},
        {0xFFFFFFFFu, UdpMediaSessions::orAccepted, 0xFFFFFFFFu},
        {1, UdpMediaSessions::orAccepted, 1},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.ctr);
        UdpMediaSessions::Opened_t o;
        EXPECT_EQ(s.expect, openAt(t, e.seal(0, s.ctr, "x"), at, o));
        EXPECT_EQ(s.lastAfter, t.getLastRxCtr(7));
    }
    // Transmit counters: 0xFFFFFFFF is followed by 1.
    t.setLastTxCtr(7, 0xFFFFFFFFu);
    SmartBuffer<uint8_t> down;
    ASSERT_GT(t.seal(7, 0, reinterpret_cast<const uint8_t*>("y"), 1, down), 0u);
    EXPECT_EQ(1u, t.getLastTxCtr(7));
}

// Datagrams too short for any header, or whose plaintext cannot hold one, are dropped.
TEST(UdpMediaSessions, ShortDatagramsAreDropped)
{
    const auto type = KestrixUdpStreaming::ctSharedKeyChaCha20FullIv;
    UdpMediaSessions t;
    ASSERT_TRUE(t.configure(type));
    UdpMediaSessions::Announcement_t a;
    ASSERT_TRUE(t.announce(3, a));
    SessionEngineEnd e(type, 3, a);
    UdpMediaSessions::Opened_t o;
    const sockaddr_storage at = v4("10.0.0.3", 3000);
    EXPECT_EQ(UdpMediaSessions::orNotSufficient, t.open(nullptr, 0, at, o));
    std::vector<uint8_t> sixteen(16, 0x55);
    EXPECT_EQ(UdpMediaSessions::orNotSufficient, openAt(t, sixteen, at, o));
    // 16-byte IV and one byte of ChaCha20 ciphertext: one byte of plaintext, no header.
    std::vector<uint8_t> whole = e.seal(0, 1, "");
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + 17);
    EXPECT_EQ(UdpMediaSessions::orNoSession, openAt(t, cut, at, o));
    EXPECT_FALSE(t.isBound(3));
}

// A datagram from an unknown address costs at most a few trials, and the sessions waiting for their
// first datagram take turns, so each is reached after a bounded number of datagrams.
TEST(UdpMediaSessions, UnknownAddressesTryAFewWaitingSessionsInTurn)
{
    const auto type = KestrixUdpStreaming::ctSharedKeyAes256FullIv;
    UdpMediaSessions t;
    ASSERT_TRUE(t.configure(type));
    const uint64_t count = 3 * UdpMediaSessions::MAX_TRIALS_PER_DATAGRAM;
    UdpMediaSessions::Announcement_t last;
    for (uint64_t id = 1; id <= count; id++)
        ASSERT_TRUE(t.announce(id, last));
    SessionEngineEnd e(type, count, last);
    std::vector<uint8_t> d = e.seal(1, 1, "hello");
    UdpMediaSessions::Opened_t o;
    int tries = 0;
    while (openAt(t, d, v4("10.0.0.5", 5000), o) != UdpMediaSessions::orAccepted && tries < 10)
        tries++;
    EXPECT_EQ(2, tries) << "the newest session is tried with the third datagram";
    EXPECT_TRUE(t.isBound(count));
}

// A client that comes back from the same address under a new announcement (a new connection, or new
// keys) takes the address over; the earlier session waits for a datagram of its own again.
TEST(UdpMediaSessions, NewAnnouncementTakesOverTheAddress)
{
    const auto type = KestrixUdpStreaming::ctSharedKeyAes256IdxIv;
    UdpMediaSessions t;
    ASSERT_TRUE(t.configure(type));
    UdpMediaSessions::Announcement_t a1, a2;
    ASSERT_TRUE(t.announce(1, a1));
    SessionEngineEnd first(type, 1, a1);
    const sockaddr_storage at = v4("10.0.0.1", 1000);
    UdpMediaSessions::Opened_t o;
    ASSERT_EQ(UdpMediaSessions::orAccepted, openAt(t, first.seal(1, 1, "k"), at, o));

    ASSERT_TRUE(t.announce(2, a2));
    SessionEngineEnd second(type, 2, a2);
    ASSERT_EQ(UdpMediaSessions::orAccepted, openAt(t, second.seal(1, 1, "k"), at, o));
    EXPECT_EQ(2u, o.sessionId);
    EXPECT_TRUE(o.bound);
    EXPECT_TRUE(t.isBound(2));
    EXPECT_FALSE(t.isBound(1));

    // New keys for a bound session: its old key no longer opens anything, the new one binds again.
    UdpMediaSessions::Announcement_t again;
    ASSERT_TRUE(t.announce(2, again));
    EXPECT_FALSE(t.isBound(2));
    EXPECT_NE(UdpMediaSessions::orAccepted, openAt(t, second.seal(1, 2, "k"), at, o));
    SessionEngineEnd renewed(type, 2, again);
    EXPECT_EQ(UdpMediaSessions::orAccepted, openAt(t, renewed.seal(1, 1, "k"), at, o));

    t.forget(2);
    EXPECT_FALSE(t.has(2));
    sockaddr_storage got;
    EXPECT_EQ(0u, t.getAddress(2, got));
}

// What an engine may put into a data datagram: one whole op 9 message, little-endian header.
TEST(UdpMediaSessions, OnlyWholeStreamMessagesFromTheEngine)
{
    auto msg = [](uint8_t version, uint16_t op, uint16_t payloadSize, size_t total) {
        std::vector<uint8_t> m(total, 0xAB);
        if (total >= 10)
        {
            m[0] = version;
            m[1] = 0;
            m[2] = static_cast<uint8_t>(op);
            m[3] = static_cast<uint8_t>(op >> 8);
            m[4] = 0x78; m[5] = 0x56; m[6] = 0x34; m[7] = 0x12;    // txn 0x12345678, little-endian
            m[8] = static_cast<uint8_t>(payloadSize);
            m[9] = static_cast<uint8_t>(payloadSize >> 8);
        }
        return m;
    };
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    const Case cases[] = {
        {"token and 3 bytes", msg(1, 9, 5, 15), true},
        {"token only", msg(1, 9, 2, 12), true},
        {"largest payload", msg(1, 9, 31744, 31754), true},
        {"header without token", msg(1, 9, 0, 10), false},
        {"shorter than its payload size", msg(1, 9, 6, 15), false},
        {"longer than its payload size", msg(1, 9, 4, 15), false},
        {"payload over the limit", msg(1, 9, 31745, 31755), false},
        {"another op", msg(1, 16, 5, 15), false},
        {"big-endian op 9", msg(1, 0x0900, 5, 15), false},
        {"version 2", msg(2, 9, 5, 15), false},
        {"nine bytes", msg(1, 9, 0, 9), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProtocolUtils::ProtocolHeader_t h{};
        EXPECT_EQ(c.ok, UdpMediaSessions::readStreamMessageFromEngine(c.bytes.data(), c.bytes.size(), h));
        if (c.ok)
        {
            EXPECT_EQ(9, h.op);
            EXPECT_EQ(0x12345678u, h.txn);
            EXPECT_EQ(c.bytes.size() - 10, h.payloadSize);
        }
    }
}
