#include "SharedKeyUdpStreamer.h"

#include "CryptoSharedConstants.h"
#include "ProtocolUtils.h"
#include "CapturingLogger.h"

#include "TransportTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

using nlohmann::json;
typedef ConfigurationObjects::KestrixUdpStreaming KUS;

namespace
{
    const char* const PASSWORD = "00112233445566778899aabbccddeeff0f1e2d3c4b5a6978";
    const char* const OTHER_PASSWORD = "ffeeddccbbaa99887766554433221100";
    constexpr uint64_t SESSION = 0x1122334455667788ull;
    constexpr uint16_t IV_TABLE_BYTES = 8192;
    constexpr int PEER_START_WAIT_MS = 60000;
    constexpr int PEER_LINE_WAIT_MS = 30000;

    std::string hexOf(const std::string& s)
    {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : s)
        {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    // sku_peer.py on 127.0.0.1: the far end of the path, deriving its key and opening datagrams with
    // Python's standard library and python3-cryptography only.
    class PythonPeer
    {
    public:
        PythonPeer(int cryptoType, const char* password, uint16_t ivBytes, bool replies)
        {
            int in[2];
            int out[2];
            if (pipe(in) != 0 || pipe(out) != 0)
                return;
            const std::string script = std::string(SV_TEST_SOURCE_DIR) + "/sku_peer.py";
            std::vector<std::string> args = {"python3",
                                             script,
                                             "--type",
                                             std::to_string(cryptoType),
                                             "--password",
                                             password,
                                             "--iv-bytes",
                                             std::to_string(ivBytes),
                                             "--salt",
                                             Crypto::KDF_FIXED_SALT,
                                             "--suffix",
                                             Crypto::PASSPHRASE_MATERIAL_SUFFIX,
                                             "--key-iterations",
                                             std::to_string(Crypto::KDF_ITERATIONS),
                                             "--material-iterations",
                                             std::to_string(Crypto::PASSPHRASE_MATERIAL_ITERATIONS)};
            if (!replies)
                args.push_back("--no-replies");
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);

            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
            posix_spawn_file_actions_addclose(&fa, in[1]);
            posix_spawn_file_actions_addclose(&fa, out[0]);
            bool spawned = posix_spawnp(&_pid, "python3", &fa, nullptr, argv.data(), environ) == 0;
            posix_spawn_file_actions_destroy(&fa);
            close(in[0]);
            close(out[1]);
            _toPeer = in[1];
            _fromPeer = out[0];
            if (!spawned)
            {
                _pid = -1;
                return;
            }
            // Starting Python with its crypto module takes seconds on a loaded machine.
            std::string first = readLine(PEER_START_WAIT_MS);
            if (first.rfind("PORT ", 0) == 0)
                _port = atoi(first.c_str() + 5);
        }

        ~PythonPeer()
        {
            command(json{{"quit", true}});
            close(_toPeer);
            close(_fromPeer);
            if (_pid > 0)
            {
                kill(_pid, SIGTERM);
                waitpid(_pid, nullptr, 0);
            }
        }

        int port() const { return _port; }

        void command(const json& j)
        {
            std::string line = j.dump() + "\n";
            (void)!write(_toPeer, line.data(), line.size());
        }

        // Sends datagrams to the streamer and waits until the peer has sent them.
        bool send(const json& items)
        {
            command(json{{"send", items}});
            json j = next();
            return j.contains("sent");
        }

        // The next line the peer prints, as JSON; null on a hang or when the peer has ended.
        json next()
        {
            std::string line = readLine();
            if (line.empty())
                return json();
            return json::parse(line, nullptr, false);
        }

        // The next n datagrams the peer received from the streamer.
        std::vector<json> datagrams(size_t n)
        {
            std::vector<json> got;
            while (got.size() < n)
            {
                json j = next();
                if (j.is_null() || j.is_discarded())
                    break;
                got.push_back(j);
            }
            return got;
        }

    private:
        std::string readLine(int limitMs = PEER_LINE_WAIT_MS)
        {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
            while (true)
            {
                size_t eol = _pending.find('\n');
                if (eol != std::string::npos)
                {
                    std::string line = _pending.substr(0, eol);
                    _pending.erase(0, eol + 1);
                    return line;
                }
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return "";
                pollfd p{_fromPeer, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                    return "";
                char buf[4096];
                ssize_t n = read(_fromPeer, buf, sizeof(buf));
                if (n <= 0)
                    return "";
                _pending.append(buf, static_cast<size_t>(n));
            }
        }

        pid_t _pid = -1;
        int _toPeer = -1;
        int _fromPeer = -1;
        int _port = 0;
        std::string _pending;
    };

    json datagram(int op, uint64_t session, uint32_t ctr, const std::string& payload, int version = 1)
    {
        return json{{"op", op}, {"session", session}, {"ctr", ctr}, {"payload", hexOf(payload)}, {"version", version}};
    }

    void configure(SharedKeyUdpStreamer& s, int port, int cryptoType, const char* password, uint16_t ivBytes)
    {
        s.setSessionId(SESSION);
        s.setTxPacketCtr(1000);
        s.setCryptoDetails(static_cast<KUS::CryptoType_t>(cryptoType), password, ivBytes);
        s.setTxAddress("127.0.0.1", AF_INET);
        s.setTxPort(port);
        s.setKeepAliveIntervalSecs(60);
    }

    bool hasThread(const std::string& name)
    {
        for (const auto& n : processThreadNames())
        {
            if (n == name)
                return true;
        }
        return false;
    }

    struct Form
    {
        const char* name;
        int type;
        const char* password;
        uint16_t ivBytes;
    };
}

// Both directions against an independent peer, in every accepted form: every datagram the peer
// opens holds version 1, the session and a rising counter; the keep-alive replies prove the path
// once; frames go out unchanged and come in with the sender's address attached.
TEST(SharedKeyUdpStreamer, TalksToAnIndependentPeerInEveryForm)
{
    const Form forms[] = {
        {"plain", 0, "", 0},
        {"AES-256-CBC, full IV", KUS::ctSharedKeyAes256FullIv, PASSWORD, 0},
        {"AES-256-CBC, IV table", KUS::ctSharedKeyAes256IdxIv, PASSWORD, IV_TABLE_BYTES},
        {"ChaCha20, full IV", KUS::ctSharedKeyChaCha20FullIv, PASSWORD, 0},
    };

    for (const Form& f : forms)
    {
        SCOPED_TRACE(f.name);
        CapturingLogger log;
        RecordingReceiver receiver;
        PythonPeer peer(f.type, f.password, f.ivBytes, true);
        ASSERT_GT(peer.port(), 0);
        const bool sealed = f.password[0] != 0;

        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 77);
        configure(streamer, peer.port(), f.type, f.password, f.ivBytes);
        ASSERT_TRUE(streamer.start());
        EXPECT_TRUE(hasThread("skus"));

        // Five keep-alives at once; each reply measures a round trip, and only the first reply
        // announces the path.
        std::vector<json> keepAlives = peer.datagrams(5);
        ASSERT_EQ(5u, keepAlives.size());
        ASSERT_TRUE(log.waitFor("udp keepalive roundtrip =", EVENT_WAIT_MS, 5));
        EXPECT_EQ(1, receiver.connected());
        EXPECT_EQ(77u, receiver.lastCtx());
        EXPECT_TRUE(streamer.isConnected());
        EXPECT_TRUE(hasThread("udpSocketSender"));

        const std::string frame = std::string("\x01\x00\x09\x00\x00\x00\x00\x00\x05\x00" "voice", 15);
        BufferPool pool;
        ReferencedBuffer* rb = pool.allocate(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        streamer.enqueue(rb);
        rb->__release_a_reference();
        std::vector<json> data = peer.datagrams(1);
        ASSERT_EQ(1u, data.size());

        std::vector<json> all = keepAlives;
        all.push_back(data[0]);
        for (size_t i = 0; i < all.size(); i++)
        {
            const json& d = all[i];
            ASSERT_FALSE(d.contains("error")) << d.dump();
            EXPECT_EQ(1, d["version"]);
            EXPECT_EQ(0, d["flags"]);
            EXPECT_EQ(SESSION, d["session"].get<uint64_t>());
            EXPECT_EQ(i < 5 ? 1 : 0, d["op"]);
            // A keep-alive takes two counter values and carries the first; the frame takes the next.
            EXPECT_EQ(sealed ? 1001u + 2 * i : 0u, d["ctr"].get<uint32_t>());
        }
        EXPECT_EQ(16u, keepAlives[0]["payload"].get<std::string>().size());
        EXPECT_EQ(hexOf(frame), data[0]["payload"].get<std::string>());

        ASSERT_TRUE(peer.send(json::array({datagram(0, SESSION, 50, "from the relay")})));
        ASSERT_TRUE(receiver.waitForPayload("from the relay"));
        EXPECT_EQ("127.0.0.1", receiver.received().back().from);
        EXPECT_EQ(peer.port(), receiver.received().back().fromPort);
        EXPECT_EQ(0u, streamer.getRejectedDatagramCount());

        // The reader waits up to an hour for traffic: only the kill packet ends that wait, so any
        // bound well below an hour shows it; this one is generous for a loaded machine.
        auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(streamer.stop());
        auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_EQ(1u, log.count("sent kill packet"));
        EXPECT_GE(receiver.disconnected(), 1);
        EXPECT_FALSE(streamer.isConnected());
        EXPECT_TRUE(streamer.isQueueEmpty());
    }
}

// The datagram counter on receipt: anything up to half the counter space ahead is taken, so a gap
// of 25 or more lost datagrams does not end the path; equal and older counters, counter 0 and
// datagrams of another session are dropped, and the last one never moves the window.
TEST(SharedKeyUdpStreamer, ReceiveCounterRule)
{
    struct Row
    {
        uint32_t ctr;
        bool ownSession;
        bool accepted;
    };
    const Row rows[] = {
        {100, true, true},                  // nothing accepted yet: any counter
        {100, true, false},                 // repeated
        {99, true, false},                  // older
        {101, true, true},
        {126, true, true},                  // 24 lost in between
        {125, true, false},
        {300, false, false},                // another session...
        {200, true, true},                  // ...did not move the window to 300
        {200u + 0x80000000u, true, false},  // exactly half the space ahead counts as behind
        {200u + 0x7FFFFFFFu, true, true},
        {0xFFFFFFFFu, true, true},
        {0, true, false},                   // never sent
        {1, true, true},                    // past the wrap
        {2, true, true},
    };

    CapturingLogger log;
    RecordingReceiver receiver;
    PythonPeer peer(KUS::ctSharedKeyAes256FullIv, PASSWORD, 0, false);
    ASSERT_GT(peer.port(), 0);
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 1);
    configure(streamer, peer.port(), KUS::ctSharedKeyAes256FullIv, PASSWORD, 0);
    ASSERT_TRUE(streamer.start());
    ASSERT_EQ(5u, peer.datagrams(5).size());

    json items = json::array();
    std::vector<std::string> expected;
    size_t replays = 0;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
    {
        const std::string marker = "row " + std::to_string(i);
        items.push_back(datagram(0, rows[i].ownSession ? SESSION : SESSION + 1, rows[i].ctr, marker));
        if (rows[i].accepted)
            expected.push_back(marker);
        else if (rows[i].ownSession && rows[i].ctr != 0)
            replays++;
    }
    ASSERT_TRUE(peer.send(items));
    ASSERT_TRUE(receiver.waitForPayload(expected.back()));

    EXPECT_EQ(expected, receiver.payloads());
    EXPECT_EQ(replays, log.count("but duplicate/replayed packet"));
    EXPECT_EQ(1u, log.count("but packet too early or spoofed"));
    EXPECT_EQ(1u, log.count("received session 1234605616436508553 does not match active session "
                            "1234605616436508552"));
    EXPECT_EQ(replays + 2, streamer.getRejectedDatagramCount());
    EXPECT_EQ(1, receiver.connected());
    streamer.stop();
}

// Datagrams the checks refuse are dropped one by one with a line that says why, and none of them
// proves the path unless it passed the session check; the first good datagram is then delivered.
TEST(SharedKeyUdpStreamer, RefusesBadDatagramsWithClearLogs)
{
    struct Step
    {
        const char* name;
        json send;
        const char* logged;
        int connectedAfter;
    };
    const Step steps[] = {
        {"wrong version", json::array({datagram(0, SESSION, 10, "frame", 2)}), "bytesRead=48 but unsupported version 2", 0},
        {"too short to open", json::array({json{{"raw", "00112233445566778899aabbccddee"}}}),
         "bytesRead=15 but not sufficient", 0},
        {"not a multiple of the block", json::array({json{{"raw", "00112233445566778899aabbccddeeff0011"}}}),
         "bytesRead=18 but decryption failure", 0},
        {"longer than the largest datagram", json::array({json{{"raw", std::string(2 * 4097, 'a')}}}),
         "bytesRead=4097 but longer than 4096", 0},
        // Passes counter and session first, so it proves the path before its op is refused.
        {"keep-alive request from the relay", json::array({datagram(1, SESSION, 11, "12345678")}),
         "invalid op 1 from session=1234605616436508552", 1},
    };

    CapturingLogger log;
    RecordingReceiver receiver;
    PythonPeer peer(KUS::ctSharedKeyAes256FullIv, PASSWORD, 0, false);
    ASSERT_GT(peer.port(), 0);
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 1);
    configure(streamer, peer.port(), KUS::ctSharedKeyAes256FullIv, PASSWORD, 0);
    ASSERT_TRUE(streamer.start());
    ASSERT_EQ(5u, peer.datagrams(5).size());

    uint64_t rejected = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(peer.send(step.send));
        ASSERT_TRUE(log.waitFor(step.logged, EVENT_WAIT_MS));
        EXPECT_EQ(++rejected, streamer.getRejectedDatagramCount());
        EXPECT_EQ(step.connectedAfter, receiver.connected());
        EXPECT_TRUE(receiver.received().empty());
    }

    ASSERT_TRUE(peer.send(json::array({datagram(0, SESSION, 20, "good")})));
    ASSERT_TRUE(receiver.waitForPayload("good"));
    EXPECT_EQ(1u, receiver.received().size());
    streamer.stop();
}

// Under another key neither end accepts the other's datagrams, and the path is never proven.
TEST(SharedKeyUdpStreamer, WrongKeyIsRefusedBothWays)
{
    CapturingLogger log;
    RecordingReceiver receiver;
    PythonPeer peer(KUS::ctSharedKeyAes256FullIv, OTHER_PASSWORD, 0, true);
    ASSERT_GT(peer.port(), 0);
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 1);
    configure(streamer, peer.port(), KUS::ctSharedKeyAes256FullIv, PASSWORD, 0);
    ASSERT_TRUE(streamer.start());
    std::vector<json> seen = peer.datagrams(5);
    ASSERT_EQ(5u, seen.size());
    // A wrong key fails the padding check but for about one datagram in 256 (the IVs are random);
    // such a datagram opens to noise, never to this session's header.
    for (const json& d : seen)
    {
        const bool refused = d.contains("error") || d["version"] != 1 || d["session"].get<uint64_t>() != SESSION;
        EXPECT_TRUE(refused) << d.dump();
    }

    // Likewise three datagrams make a miss of all of them negligible.
    ASSERT_TRUE(peer.send(
        json::array({datagram(0, SESSION, 10, "a"), datagram(0, SESSION, 11, "b"), datagram(0, SESSION, 12, "c")})));
    ASSERT_TRUE(log.waitFor("but decryption failure", EVENT_WAIT_MS));
    EXPECT_EQ(0, receiver.connected());
    EXPECT_TRUE(receiver.received().empty());
    EXPECT_FALSE(streamer.isConnected());
    streamer.stop();
}

// Plain datagrams: 10 bytes cannot hold a header; an 11-byte keep-alive response without a payload
// proves the path but measures nothing.
TEST(SharedKeyUdpStreamer, PlainHeaderLimits)
{
    CapturingLogger log;
    RecordingReceiver receiver;
    PythonPeer peer(0, "", 0, false);
    ASSERT_GT(peer.port(), 0);
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 1);
    configure(streamer, peer.port(), 0, "", 0);
    ASSERT_TRUE(streamer.start());
    ASSERT_EQ(5u, peer.datagrams(5).size());

    ASSERT_TRUE(peer.send(json::array({json{{"raw", "01000211223344556677"}}})));
    ASSERT_TRUE(log.waitFor("bytesRead=10 but not sufficient", EVENT_WAIT_MS));
    EXPECT_EQ(0, receiver.connected());

    ASSERT_TRUE(peer.send(json::array({datagram(2, SESSION, 0, "")})));
    ASSERT_TRUE(receiver.waitUntil([&] { return receiver.connected() == 1; }));
    EXPECT_TRUE(streamer.isConnected());
    EXPECT_EQ(0u, log.count("udp keepalive roundtrip"));
    streamer.stop();
}

// When nothing has arrived for a keep-alive interval the housekeeping stops trusting the path and
// sends a keep-alive; its response restores the path without announcing it a second time.
TEST(SharedKeyUdpStreamer, HousekeepingTimeoutAndRecovery)
{
    CapturingLogger log;
    RecordingReceiver receiver;
    PythonPeer peer(KUS::ctSharedKeyChaCha20FullIv, PASSWORD, 0, true);
    ASSERT_GT(peer.port(), 0);
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 1);
    configure(streamer, peer.port(), KUS::ctSharedKeyChaCha20FullIv, PASSWORD, 0);
    streamer.setKeepAliveIntervalSecs(0);
    ASSERT_TRUE(streamer.start());
    ASSERT_EQ(5u, peer.datagrams(5).size());
    ASSERT_TRUE(log.waitFor("udp keepalive roundtrip =", EVENT_WAIT_MS, 5));
    ASSERT_TRUE(streamer.isConnected());

    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    streamer.performHouseKeeping();
    EXPECT_EQ(1u, log.count("apparent timeout, assuming udp disconnect for now"));
    std::vector<json> next = peer.datagrams(1);
    ASSERT_EQ(1u, next.size());
    EXPECT_EQ(1, next[0]["op"]);
    ASSERT_TRUE(log.waitFor("udp keepalive received and not connected, assuming connected", EVENT_WAIT_MS));
    EXPECT_TRUE(streamer.isConnected());
    EXPECT_EQ(1, receiver.connected());
    streamer.stop();
}

// With nowhere to send (the socket never comes up) the queue keeps the newest 1024 datagrams.
TEST(SharedKeyUdpStreamer, QueueKeepsTheNewest1024)
{
    CapturingLogger log;
    RecordingReceiver receiver;
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 1);
    streamer.setSessionId(SESSION);
    ASSERT_TRUE(streamer.start());
    EXPECT_TRUE(streamer.isQueueEmpty());

    BufferPool pool;
    ReferencedBuffer* rb = pool.allocate(reinterpret_cast<const uint8_t*>("frame"), 5);
    for (size_t i = 0; i < SharedKeyUdpStreamer::MAX_QUEUED_DATAGRAMS; i++)
        streamer.enqueue(rb);
    EXPECT_EQ(1024u, streamer.getQueuedDatagramCount());
    EXPECT_EQ(0u, log.count("queue overflowing"));
    streamer.enqueue(rb);
    rb->__release_a_reference();
    EXPECT_EQ(1024u, streamer.getQueuedDatagramCount());
    EXPECT_EQ(1u, streamer.getQueueOverflowDrops());
    EXPECT_EQ(1u, log.count("queue overflowing - discarding a packet"));
    EXPECT_FALSE(streamer.isQueueEmpty());
    streamer.stop();
}

// Settings that cannot work stop start() with a fatal line naming the reason, and nothing runs.
TEST(SharedKeyUdpStreamer, StartRefusesUnusableCrypto)
{
    struct Case
    {
        const char* name;
        int type;
        const char* password;
        uint16_t ivBytes;
        const char* reason;
    };
    const Case cases[] = {
        // A fixed IV table under a stream cipher would repeat key stream.
        {"ChaCha20 with an IV table", KUS::ctSharedKeyChaCha20IdxIv, PASSWORD, IV_TABLE_BYTES, "crypto type invalid"},
        {"ChaCha20 full IV with a table", KUS::ctSharedKeyChaCha20FullIv, PASSWORD, 16, "crypto type invalid"},
        {"unknown type", KUS::ctUnknown, PASSWORD, 0, "crypto type invalid"},
        {"type out of range", 5, PASSWORD, 0, "crypto type invalid"},
        {"password not hex", KUS::ctSharedKeyAes256FullIv, "not-hex", 0, "crypto password invalid"},
        // Long enough that no other log line (an address, a key id) holds it by chance.
        {"odd hex digits", KUS::ctSharedKeyAes256FullIv, "abcdef012345678", 0, "crypto password invalid"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        RecordingReceiver receiver;
        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 1);
        configure(streamer, 9, c.type, c.password, c.ivBytes);
        EXPECT_FALSE(streamer.start());
        EXPECT_EQ(std::vector<std::string>{std::string("exception encountered in start() [") + c.reason + "]"},
                  log.texts(ILogger::fatal));
        EXPECT_EQ(0u, log.count(c.password));
        EXPECT_FALSE(hasThread("skus"));
        BufferPool pool;
        ReferencedBuffer* rb = pool.allocate(reinterpret_cast<const uint8_t*>("x"), 1);
        streamer.enqueue(rb);
        rb->__release_a_reference();
        EXPECT_EQ(0u, streamer.getQueuedDatagramCount());
    }
}
