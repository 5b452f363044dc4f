// The relay's UDP media path in a running server: op 16 with each connection's own keys, keep-alive
// replies and op 17 over real sockets, forgeries, the empty datagram, a broken media socket (op 18,
// reopen, op 16 again), the UDP step of forwarding and the crypto types refused at start. The TLS
// side is a connection whose frames the test records.
#include "CapturingLogger.h"
#include "ConfigJson.h"
#include "Crypto.h"
#include "CryptoCertificates.h"
#include "CryptoTransformer.h"
#include "Kestrix.h"
#include "NetTestSupport.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"
#include "SkuDatagram.h"
#include "UdpSocketConnection.h"
#include "UtilsText.h"
#include "links/Connection.h"
#include "routing/Reflectors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using ConfigurationObjects::KestrixUdpStreaming;
using nlohmann::json;

namespace
{
    // A client link whose frames are recorded instead of written, and whose UDP capability the test
    // sets as a hello would.
    class ProbeConnection : public Connection
    {
    public:
        ProbeConnection(Kestrix* kx, uint64_t id) : Connection(nullptr, id, -1, kx, nullptr) { setType(ctClient); }

        // Runs on whichever relay thread sends the frame while the test thread counts and reads,
        // hence the mutex around _frames.
        void enqueue(ReferencedBuffer* rb) override
        {
            std::lock_guard<std::mutex> g(_m);
            const ProtocolUtils::ProtocolHeader_t* h =
                reinterpret_cast<const ProtocolUtils::ProtocolHeader_t*>(rb->getBuffer());
            // Stored as the op and the payload after the ten-byte header. The buffer must hold at
            // least those ten bytes, or the size subtraction would wrap.
            _frames.push_back({h->op, std::string(reinterpret_cast<const char*>(rb->getBuffer()) + 10, rb->getSize() - 10)});
        }
        bool isUdpStreamingSupported() override { return _supported; }
        bool isUdpStreamingEnabled() override { return _enabled; }
        // Keeps the base class's clearing and resets the test's own flags too, since the
        // overridden getters answer from these flags and not from the base class's state.
        void clearUdpStreamingRemote() override
        {
            Connection::clearUdpStreamingRemote();
            _supported = false;
            _enabled = false;
        }
        // Fixed to the one family that startRelay enables for media, so the announcement carries
        // the IPv4 external address.
        int getIpFamily() override { return AF_INET; }

        size_t count(uint16_t op)
        {
            std::lock_guard<std::mutex> g(_m);
            size_t n = 0;
            for (auto& f : _frames)
                n += (f.first == op);
            return n;
        }
        // Searches from the newest frame back, so after a second announcement it returns that one
        // and not the first. Without a match it returns an empty string, which announcement()
        // turns into a discarded JSON value.
        std::string last(uint16_t op)
        {
            std::lock_guard<std::mutex> g(_m);
            for (auto it = _frames.rbegin(); it != _frames.rend(); ++it)
                if (it->first == op)
                    return it->second;
            return "";
        }

        // Atomic because the test changes the flags while relay threads may be reading them
        // through the getters.
        std::atomic<bool> _supported{true};
        std::atomic<bool> _enabled{false};

    private:
        std::mutex _m;
        std::vector<std::pair<uint16_t, std::string>> _frames;
    };

    // An engine's end of the media path, keyed from its op 16 the way the engine keys itself.
    struct EngineEnd
    {
        // Everything an engine needs comes from the announcement: the session id, the port and the
        // hex password from which the key is derived. Both transformers use that one key, so an
        // EngineEnd built from another client's op 16 cannot open this client's datagrams.
        explicit EngineEnd(const json& op16)
        {
            sessionId = op16.at("sessionId").get<uint64_t>();
            port = op16.at("port").get<uint16_t>();
            const std::string pwd = op16.at("streamingPwd").get<std::string>();
            const auto type = static_cast<KestrixUdpStreaming::CryptoType_t>(op16.at("cryptoType").get<int>());
            const uint16_t ivBytes = op16.at("bytesInIvField").get<uint16_t>();
            // Two hex digits make one byte; the extra byte leaves room for an odd digit and keeps
            // the buffer non-empty for an empty password.
            std::vector<uint8_t> secret(pwd.size() / 2 + 1);
            size_t n = Utils::hexStringToBytes(pwd.c_str(), secret.data());
            uint8_t key[32];
            EXPECT_EQ(sizeof(key), Crypto::aesKeyFromPassword(secret.data(), n, key));
            // Only the ChaCha20 full-IV type selects ChaCha20; the other types run AES-256-CBC
            // here, with or without an IV table.
            auto alg = (type == KestrixUdpStreaming::ctSharedKeyChaCha20FullIv) ? Crypto::Transformer::chacha20
                                                                                : Crypto::Transformer::aes256Cbc;
            enc.reset(Crypto::newEncryptor(alg, key, 256));
            dec.reset(Crypto::newDecryptor(alg, key, 256));
            // A non-zero bytesInIvField means the IVs come from a table. It is derived from the
            // key alone, with no salt passed in, so both ends can compute the same table without
            // sending it.
            if (ivBytes != 0)
            {
                uint8_t* t = nullptr;
                EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase(key, 32, ivBytes, &t, nullptr, nullptr));
                table.assign(t, t + ivBytes);
                // The derivation hands over an array made with new[], which is freed here once its
                // bytes are in the member vector.
                delete[] t;
                enc->setIvTable(table.data(), table.size() / 2);
                dec->setIvTable(table.data(), table.size() / 2);
            }
            sd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            // The port is left at zero, so the kernel picks one. Each EngineEnd thus has a source
            // port of its own, which the test later compares with the address the relay has
            // stored.
            bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
        // The unique_ptr members rule out copies, so the descriptor is closed exactly once.
        ~EngineEnd() { close(sd); }

        void sendRaw(const std::vector<uint8_t>& d)
        {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            sendto(sd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        // A non-zero claimed replaces the session id in the header while the key stays this
        // engine's own, which is how a forgery is made. The counter is raised before use, so the
        // first datagram carries 1, and forged ones use up a number too.
        std::vector<uint8_t> seal(uint8_t op, const std::string& content, uint64_t claimed = 0)
        {
            uint8_t header[15];
            ProtocolUtils::makeSkuHeader(header, op, claimed ? claimed : sessionId, ++ctr);
            SmartBuffer<uint8_t> out;
            size_t n = ProtocolUtils::sealSkuDatagram(header, reinterpret_cast<const uint8_t*>(content.data()),
                                                      content.size(), enc.get(), out);
            return std::vector<uint8_t>(out.getBuffer(), out.getBuffer() + n);
        }
        // The next datagram from the relay, raw; empty after the hang bound (or after waitMs).
        std::vector<uint8_t> receive(int waitMs = EVENT_WAIT_MS)
        {
            // A timeout and a poll error both give an empty vector, and so does a received
            // datagram of zero length. With waitMs 0 this only looks at what has already arrived.
            pollfd p{sd, POLLIN, 0};
            if (poll(&p, 1, waitMs) != 1)
                return {};
            std::vector<uint8_t> b(9000);
            ssize_t n = recv(sd, b.data(), b.size(), 0);
            b.resize(n > 0 ? static_cast<size_t>(n) : 0);
            return b;
        }
        // True only if the datagram opens under this key and also names this session. The payload
        // is copied into content, so it stays valid when work is reused by the next call; on
        // failure content keeps its old value.
        bool open(const std::vector<uint8_t>& d, ProtocolUtils::SkuDatagram_t& out, std::string& content)
        {
            if (ProtocolUtils::openSkuDatagram(d.data(), d.size(), dec.get(), work, out) != ProtocolUtils::soOk ||
                out.sessionId != sessionId)
                return false;
            content.assign(reinterpret_cast<const char*>(out.payload), out.payloadSize);
            return true;
        }

        uint64_t sessionId = 0;
        uint16_t port = 0;
        uint32_t ctr = 0;
        int sd = -1;
        std::unique_ptr<Crypto::Transformer> enc, dec;
        std::vector<uint8_t> table;
        SmartBuffer<uint8_t> work;
    };

    // Binds to port zero, reads back the port the kernel chose and closes the socket so that the
    // relay can bind the port itself.
    int freeUdpPort()
    {
        int sd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(sd, reinterpret_cast<sockaddr*>(&a), &n);
        close(sd);
        return ntohs(a.sin_port);
    }

    // Reports the chosen media port through udpPort. The external port in the configuration is 0,
    // and the announcement is then expected to name the listen port instead.
    std::unique_ptr<Kestrix> startRelay(int cryptoType, int& udpPort)
    {
        std::string cert, key;
        EXPECT_TRUE(Crypto::createSelfSignedIdentity("relay", {"localhost"}, {"127.0.0.1"}, 2, cert, key));
        udpPort = freeUdpPort();
        json j = {
            {"id", "udp-relay"},
            {"listenPort", freeLoopbackPort()},
            {"ipFamily", 4},
            {"interfaceName", "lo"},
            {"ioPools", 2},
            {"certificate", {{"certificate", cert}, {"key", key}}},
            {"tls", {{"verifyPeers", false}}},
            {"udpStreaming",
             {{"enabled", true},
              {"cryptoType", cryptoType},
              {"listenPort", udpPort},
              {"ipv4", {{"enabled", true}, {"external", {{"address", "127.0.0.1"}, {"port", 0}}}}},
              {"ipv6", {{"enabled", false}}}}},
            {"watchdog", {{"enabled", false}}},
            {"configurationCheckSignalName", ""},
            {"limits", {{"denyNewConnectionCpuThreshold", 1000}}},
        };
        ConfigurationObjects::KestrixServer cfg;
        from_json(j, cfg);
        std::unique_ptr<Kestrix> kx(new Kestrix(&cfg));
        // Start is expected to succeed for a refused crypto type as well: that only leaves the
        // media path off, while the relay itself runs.
        EXPECT_TRUE(kx->start());
        return kx;
    }

    // The test holds a reference of its own, beside the server's.
    RefPtr<ProbeConnection> addProbe(Kestrix& kx, uint64_t id)
    {
        RefPtr<ProbeConnection> c(new ProbeConnection(&kx, id));
        // The connection map is changed on the main queue, where the relay uses it. Capturing by
        // reference is fine because the call returns only after the job has run.
        kx.getMainQueue().submitAndWait("addProbe",
                                        [&kx, &c, id]() { kx.connections().put(id, RefPtr<IConnection>(c.get())); });
        return c;
    }

    json announcement(const RefPtr<ProbeConnection>& c)
    {
        std::string text = c->last(ProtocolUtils::serverMediaStreamingInfo);
        // Parsing without exceptions: bad or missing text gives a discarded value, which the test
        // can assert on instead of being ended by a throw.
        return json::parse(text, nullptr, false);
    }

    template <typename F>
    auto onMainQueue(Kestrix& kx, F fn) -> decltype(fn())
    {
        // The result is created first and assigned inside the job, so fn must return a type that
        // can be default-constructed and assigned; void will not do.
        decltype(fn()) r{};
        kx.getMainQueue().submitAndWait("probe", [&]() { r = fn(); });
        return r;
    }
}

// The parameter is the cryptoType given to startRelay, so each test below runs once for every
// accepted type.
class KestrixUdpMedia : public ::testing::TestWithParam<int>
{
};

TEST_P(KestrixUdpMedia, OwnKeysPerConnectionKeepalivesAndForgeries)
{
    int udpPort = 0;
    std::unique_ptr<Kestrix> kx = startRelay(GetParam(), udpPort);
    // Declared after kx, so the test's references to the probes go before the Kestrix they point
    // to.
    RefPtr<ProbeConnection> a = addProbe(*kx, 101);
    RefPtr<ProbeConnection> b = addProbe(*kx, 102);
    kx->sendServerMediaStreamingInfo(101);
    kx->sendServerMediaStreamingInfo(102);
    // The announcements are sent asynchronously, so the frames are waited for and not read
    // straight after the calls.
    ASSERT_TRUE(eventually([&] { return a->count(16) == 1 && b->count(16) == 1; }));
    json ja = announcement(a), jb = announcement(b);
    ASSERT_FALSE(ja.is_discarded());
    EXPECT_EQ(GetParam(), ja["cryptoType"].get<int>());
    EXPECT_EQ(101u, ja["sessionId"].get<uint64_t>());
    EXPECT_EQ(0u, ja["lastCtr"].get<uint32_t>());
    EXPECT_EQ("127.0.0.1", ja["address"].get<std::string>());
    EXPECT_EQ(udpPort, ja["port"].get<int>());
    EXPECT_EQ(15, ja["keepaliveIntervalSecs"].get<int>());
    EXPECT_NE(ja["streamingPwd"], jb["streamingPwd"]) << "every connection has keys of its own";

    EngineEnd ea(ja), eb(jb);
    // Anyone may send an empty datagram or a short one: dropped, the socket stays up.
    ea.sendRaw({});
    ea.sendRaw(std::vector<uint8_t>(16, 0x42));
    ea.sendRaw(ea.seal(ProtocolUtils::SKU_OP_KEEPALIVE, "ping-a"));
    // Neither of the two bad datagrams gets an answer, so the first thing to arrive must be the
    // reply to ping-a.
    std::vector<uint8_t> reply = ea.receive();
    ProtocolUtils::SkuDatagram_t d;
    std::string content;
    ASSERT_TRUE(ea.open(reply, d, content));
    EXPECT_EQ(ProtocolUtils::SKU_OP_KEEPALIVE_RESPONSE, d.op);
    // The relay counts its own datagrams for each session from 1; the dropped ones used up no
    // number.
    EXPECT_EQ(1u, d.ctr);
    EXPECT_EQ("ping-a", content);
    EXPECT_FALSE(eb.open(reply, d, content)) << "the other client's key does not open it";
    // The first keep-alive that opens under the client's key proves the path works, and only then
    // does the relay send op 17 over the TLS side.
    ASSERT_TRUE(eventually([&] { return a->count(ProtocolUtils::enableUdpStreaming) == 1; }));

    eb.sendRaw(eb.seal(ProtocolUtils::SKU_OP_KEEPALIVE, "ping-b"));
    ASSERT_TRUE(eb.open(eb.receive(), d, content));
    // b forges a's session id under its own key: no reply, a's address and counter stay.
    eb.sendRaw(eb.seal(ProtocolUtils::SKU_OP_KEEPALIVE, "forged", 101));
    ea.sendRaw(ea.seal(ProtocolUtils::SKU_OP_KEEPALIVE, "ping-a2"));
    ASSERT_TRUE(ea.open(ea.receive(), d, content));
    EXPECT_EQ("ping-a2", content);
    // The second reply to a carries 2, so the forgery between the two keep-alives did not advance
    // a's downlink counter either.
    EXPECT_EQ(2u, d.ctr);
    // Datagrams on the relay's socket are taken in order, so the forgery was judged before that reply.
    EXPECT_TRUE(eb.receive(0).empty()) << "the forgery was answered";
    EXPECT_EQ(1u, a->count(ProtocolUtils::enableUdpStreaming)) << "op 17 only for the first datagram";
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    socklen_t bl = sizeof(bound);
    sockaddr_in mine{};
    getsockname(ea.sd, reinterpret_cast<sockaddr*>(&mine), &bl);
    // The stored address must still be a's socket and not b's. It is read on the main queue, and
    // both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(mine.sin_port, onMainQueue(*kx, [&]() {
                  sockaddr_storage s;
                  kx->udpMedia().getUdpMediaSessions().getAddress(101, s);
                  return reinterpret_cast<sockaddr_in*>(&s)->sin_port;
              }));

    // The UDP step of forwarding: only a connection with UDP enabled takes it, sealed under its key.
    const std::string wire = std::string("\x01\x00\x00\x09\x00\x00\x00\x00\x00\x07\x12\x34voice", 17);
    BufferPool pool;
    // The allocated buffer already comes with a reference, which adopt takes over without adding
    // another. The pool is declared before the message, so it outlives it.
    RefPtr<ReferencedBuffer> msg =
        RefPtr<ReferencedBuffer>::adopt(pool.allocate(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
    UdpMedia& udp = kx->udpMedia();
    EXPECT_FALSE(onMainQueue(*kx, [&]() { return udp.isClientServedByUdp(a.get()); }))
        << "UDP not enabled by the client";
    // Stands for the client's agreement after op 17: having announced keys and a known address is
    // not enough to be served by UDP.
    a->_enabled = true;
    EXPECT_TRUE(onMainQueue(
        *kx, [&]() { return udp.isClientServedByUdp(a.get()) && udp.forwardToUdpClient(a.get(), msg.get()); }));
    // The test's reference is dropped before the datagram is read, so the delivery cannot depend
    // on the caller keeping the message.
    msg.reset();
    ASSERT_TRUE(ea.open(ea.receive(), d, content));
    EXPECT_EQ(ProtocolUtils::SKU_OP_NONE, d.op);
    // The whole message travels as the sealed content: 12 bytes of header and the 5 of "voice", 17
    // in all. Its zero bytes are why wire was built with an explicit length.
    EXPECT_EQ(wire, content);

    kx->stop();
}

// A broken media socket: clients on UDP are told with op 18, the socket is opened again and they
// are announced again with new keys, which work on the new socket.
TEST_P(KestrixUdpMedia, ReadFailureTellsReopensAndAnnouncesAgain)
{
    // Installed before the relay starts: its housekeeping reads the logger from its own queue.
    CapturingLogger log;
    int udpPort = 0;
    std::unique_ptr<Kestrix> kx = startRelay(GetParam(), udpPort);
    RefPtr<ProbeConnection> a = addProbe(*kx, 7);
    kx->sendServerMediaStreamingInfo(7);
    ASSERT_TRUE(eventually([&] { return a->count(16) == 1; }));
    json first = announcement(a);
    {
        // The scope closes this engine's socket before the failure is provoked; its keep-alive has
        // by then made the client's address known to the relay.
        EngineEnd e(first);
        e.sendRaw(e.seal(ProtocolUtils::SKU_OP_KEEPALIVE, "before"));
        ASSERT_FALSE(e.receive().empty());
    }
    // Op 18 goes to clients that are using UDP, so the probe has to count as one before the socket
    // breaks.
    a->_enabled = true;

    // Makes the read on the media socket fail, as the bytesRead=-1 line in the log confirms.
    kx->devTest(4);
    // The counts run from the start of the test: two op 16 frames are the original announcement
    // and the one after the reopening.
    ASSERT_TRUE(eventually([&] { return a->count(ProtocolUtils::disableUdpStreaming) == 1 && a->count(16) == 2; }));
    EXPECT_TRUE(log.contains("cb_udpMediaSocket: bytesRead=-1"));
    EXPECT_TRUE(log.contains("reopening udp streaming socket"));
    json second = announcement(a);
    EXPECT_NE(first["streamingPwd"], second["streamingPwd"]);

    // Built from the second announcement alone, so a reply that opens shows that the new keys and
    // the reopened socket work together.
    EngineEnd e(second);
    e.sendRaw(e.seal(ProtocolUtils::SKU_OP_KEEPALIVE, "after"));
    ProtocolUtils::SkuDatagram_t d;
    std::string content;
    ASSERT_TRUE(e.open(e.receive(), d, content));
    EXPECT_EQ("after", content);
    kx->stop();
}

// The types that start the media path; 4 and 0 are refused and have their own test below.
INSTANTIATE_TEST_SUITE_P(CryptoTypes, KestrixUdpMedia, ::testing::Values(1, 2, 3));

// ChaCha20 over an IV table, and a type the server does not know: no media socket, clients stay on
// TLS, and the reason is logged.
TEST(KestrixUdpMediaStart, RefusedCryptoTypesLeaveUdpOff)
{
    struct Case
    {
        int type;
        const char* line;
    };
    const Case cases[] = {{4, "reuses key stream and is refused"}, {0, "udp streaming crypto not supported"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        // A fresh logger for each case, installed before the relay starts, so the expected line
        // cannot be left over from the case before.
        CapturingLogger log;
        int udpPort = 0;
        std::unique_ptr<Kestrix> kx = startRelay(c.type, udpPort);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_FALSE(kx->udpMedia().isEnabled());
        EXPECT_EQ(-1, kx->udpMedia().socketFd());
        RefPtr<ProbeConnection> a = addProbe(*kx, 5);
        kx->sendServerMediaStreamingInfo(5);
        // An empty job that is waited for: work queued earlier on the main queue has run once it
        // returns, so a count of zero means no announcement was sent, not that it is still
        // pending.
        kx->getMainQueue().submitAndWait("drain", []() {});
        EXPECT_EQ(0u, a->count(16));
        kx->stop();
    }
}

// A registration may have its stream reflected only between multicast groups; a reflector from the
// configuration is the operator's choice and is set up whatever its addresses.
TEST(KestrixReflectors, OnlyMulticastAddressingUnlessConfigured)
{
    struct Case
    {
        const char* rx;
        const char* tx;
        bool ok;
    };
    const Case cases[] = {
        {"239.1.1.1", "239.1.1.2", true},   {"", "", true},
        {"ff15::1", "ff15::2", true},       {"239.1.1.1", "10.0.0.5", false},
        {"10.0.0.5", "239.1.1.2", false},   {"239.1.1.1", "", false},
        {"", "239.1.1.2", false},           {"relay.example", "239.1.1.2", false},
        {"255.255.255.255", "239.1.1.2", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.rx) + " / " + c.tx);
        EXPECT_EQ(c.ok, Reflectors::isMulticastAddressingAcceptable(c.rx, c.tx));
    }

    ConfigurationObjects::KestrixServer cfg;
    ConfigurationObjects::KestrixReflector sr;
    sr.id = "STATIC-ONE";
    cfg.staticReflectors.push_back(sr);
    CapturingLogger log;
    Kestrix kx(&cfg);
    // This id is not among the static reflectors, so the unicast tx address is refused: the result
    // is null and the reason is logged.
    EXPECT_EQ(nullptr, kx.reflectors().createReflector("CLIENT-STREAM", 9, "239.1.1.1", 5000, "10.9.9.9", 5002, "lo",
                                                       nullptr, ConfigurationObjects::KestrixReflector::drNone));
    EXPECT_TRUE(log.contains("is not multicast addressing"));
    // The configured id is "STATIC-ONE", so the lookup ignores case. Being configured, it gets its
    // reflector with loopback addresses at both ends, which the check above would refuse.
    std::unique_ptr<UdpSocketConnection> r =
        kx.reflectors().createReflector("static-one", 9, "127.0.0.1", 5000, "127.0.0.1", 5002, "lo", nullptr,
                                        ConfigurationObjects::KestrixReflector::drNone);
    EXPECT_NE(nullptr, r);
    // The caller owns the reflector and gives it up here by moving it into destroyReflector, while
    // the Kestrix that created it still exists.
    Reflectors::destroyReflector(std::move(r));
}
