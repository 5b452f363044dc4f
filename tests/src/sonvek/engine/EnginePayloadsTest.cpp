// Blobs, raw payloads, application RTP, presence and discovered assets on a running engine in a
// namespace of the test's own, joined by a veth pair to a second namespace where tshark and Python
// look at what leaves. Received packets are made by Python and handed to the group's receive steps.

#include "EngineGroupDocuments.h"
#include "EngineTestSupport.h"
#include "EngineVethFixture.h"
#include "Group.h"
#include "NetTestSupport.h"
#include "PacketCapture.h"
#include "RecordingGroupSubscriber.h"
#include "UtilsText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using nlohmann::json;

namespace
{
    using EngineTest::audioGroup;

    // Reads two digits for each byte, so "0aff" becomes 0x0a and 0xff. A single digit left at the
    // end is ignored; a pair that is not hexadecimal makes stoul throw, which fails the test.
    std::vector<uint8_t> fromHex(const std::string& hex)
    {
        std::vector<uint8_t> out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return out;
    }

    // Splits tshark's comma-separated output into rows of cells. A field missing in the middle
    // stays as an empty cell and keeps the later columns in place, but an empty last cell is lost,
    // so the last column asked for should be one that is present.
    std::vector<std::vector<std::string>> captureRows(const std::string& text)
    {
        std::vector<std::vector<std::string>> out;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
        {
            if (line.empty())
                continue;
            std::vector<std::string> cols;
            std::istringstream cells(line);
            std::string c;
            while (std::getline(cells, c, ','))
                cols.push_back(c);
            out.push_back(cols);
        }
        return out;
    }

    // Keeps what the payload and node events carry, besides recording them in order.
    class PayloadSubscriber : public RecordingGroupSubscriber
    {
    public:
        struct Payload
        {
            std::string id;
            std::string json;
            std::vector<uint8_t> bytes;
        };

        // The payload is kept before the base class records the event. A test that has waited for
        // the event can therefore count on finding its bytes; the other way round, it could look
        // too early.
        void onGroupBlobReceived(const char* id, const char* info, const uint8_t* b, size_t n, const char* x) override
        {
            keep(&_blobs, id, info, b, n);
            RecordingGroupSubscriber::onGroupBlobReceived(id, info, b, n, x);
        }
        void onGroupRtpReceived(const char* id, const char* hdr, const uint8_t* b, size_t n, const char* x) override
        {
            keep(&_rtp, id, hdr, b, n);
            RecordingGroupSubscriber::onGroupRtpReceived(id, hdr, b, n, x);
        }
        void onGroupRawReceived(const char* id, const uint8_t* b, size_t n, const char* x) override
        {
            // A raw event has no description, and the null is stored as an empty text.
            keep(&_raw, id, nullptr, b, n);
            RecordingGroupSubscriber::onGroupRawReceived(id, b, n, x);
        }
        void onGroupNodeDiscovered(const char* id, const char* j, const char* x) override
        {
            // The leading letter puts discovery, rediscovery and loss into one list that keeps
            // their order. The joined text is temporary but lives until keep has copied it.
            keep(&_nodes, id, (std::string("D") + j).c_str(), nullptr, 0);
            RecordingGroupSubscriber::onGroupNodeDiscovered(id, j, x);
        }
        void onGroupNodeRediscovered(const char* id, const char* j, const char* x) override
        {
            keep(&_nodes, id, (std::string("R") + j).c_str(), nullptr, 0);
            RecordingGroupSubscriber::onGroupNodeRediscovered(id, j, x);
        }
        void onGroupNodeUndiscovered(const char* id, const char* j, const char* x) override
        {
            keep(&_nodes, id, (std::string("U") + j).c_str(), nullptr, 0);
            RecordingGroupSubscriber::onGroupNodeUndiscovered(id, j, x);
        }

        // Hands out copies, so a test can walk a list while the engine goes on adding to it.
        std::vector<Payload> blobs() { return copy(_blobs); }
        std::vector<Payload> rtp() { return copy(_rtp); }
        std::vector<Payload> raw() { return copy(_raw); }
        // Node events: json is the kind (D, R or U) followed by the descriptor text.
        std::vector<Payload> nodes() { return copy(_nodes); }

    private:
        // Copies everything at once, because the pointers belong to the caller of the event. Node
        // events pass a null pointer with length 0, which gives an empty byte list.
        void keep(std::vector<Payload>* v, const char* id, const char* j, const uint8_t* b, size_t n)
        {
            std::lock_guard<std::mutex> g(_m);
            v->push_back(Payload{id, j ? j : "", std::vector<uint8_t>(b, b + n)});
        }
        std::vector<Payload> copy(const std::vector<Payload>& v)
        {
            // The list comes in by reference, so it is the member itself that is copied, and that
            // happens under the lock.
            std::lock_guard<std::mutex> g(_m);
            return v;
        }
        std::mutex _m;
        std::vector<Payload> _blobs, _rtp, _raw, _nodes;
    };

    // Python makes the received packets, so that the readers are checked against an independent
    // writer. Each line: name, hex.
    const char* PACKET_MAKER = R"PY(
import struct, sys, uuid
own = uuid.UUID(sys.argv[1]).bytes
other = uuid.UUID('11111111-2222-3333-4444-555555555555').bytes
zero = bytes(16)
def bh(target, version=1, pt=3): return struct.pack('!BBB', version, 0, pt) + own + target
def audio(header, blob, words=9, profile=0x0779, cc=0):
    rtp = struct.pack('!BBHII', 0x90 | cc, 0x80 | 66, 4242, 777, 31337) + bytes(4 * cc)
    return rtp + struct.pack('!HH', profile, words) + header + b'\0' * (4 * words - len(header)) + blob
def emit(name, b): print(name, b.hex())
emit('audio_all', audio(bh(zero), b'to-everyone'))
emit('audio_own', audio(bh(own), b'to-me'))
emit('audio_other', audio(bh(other), b'to-someone-else'))
emit('audio_empty', audio(bh(zero), b''))
emit('audio_len8', audio(bh(zero)[:32], b'short-block', words=8))
emit('audio_0778', audio(bh(zero), b'wrong-profile', profile=0x0778))
emit('audio_v2', audio(bh(zero, version=2), b'version-two'))
emit('audio_csrc', audio(bh(zero), b'after-csrcs', cc=2))
emit('audio_truncated', audio(bh(zero), b'')[:40])
emit('presence_all', bh(zero, pt=1) + b'x' * 100)
emit('presence_header_only', bh(zero))
emit('presence_v2', bh(zero, version=2) + b'nope')
emit('presence_short', bh(zero)[:34])
# Application RTP: CSRC count 2, a two-word extension, payload type 96 (and 97, not handled).
def app(pt): return struct.pack('!BBHII', 0x92, 0x80 | pt, 513, 123456, 0xCAFEBABE) + struct.pack('!II', 1, 2) + struct.pack('!HH', 0xBEDE, 2) + b'EXT-EXT!' + b'app-payload'
emit('rtp96', app(96))
emit('rtp97', app(97))
)PY";

    // Listens on a multicast group inside the namespace and prints, as hex, the first datagram that
    // holds the marker; writes the ready file once joined.
    const char* LISTENER = R"PY(
import socket, struct, sys
group, port, iface, marker, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].encode(), sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(iface))
s.settimeout(60)
open(ready, 'w').close()
while True:
    d = s.recv(65536)
    if marker in d:
        print(d.hex(), flush=True)
        break
)PY";

    // Sends each hex argument as one datagram to a multicast group from the given interface address.
    const char* SENDER = R"PY(
import socket, sys
group, port, iface = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
for h in sys.argv[4:]:
    s.sendto(bytes.fromhex(h), (group, port))
)PY";

    // The reverse of fromHex, high digit first: 0x0a becomes "0a".
    std::string toHex(const std::vector<uint8_t>& b)
    {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (uint8_t c : b)
        {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

    // The node id a node event's descriptor names.
    std::string nodeOf(const std::string& eventText)
    {
        // Skips the kind letter and parses without exceptions. A text that does not parse is not
        // an object, so it yields an empty id instead of throwing.
        json d = json::parse(eventText.substr(1), nullptr, false);
        return d.is_object() && d.contains("identity") ? d["identity"].value("nodeId", "") : "";
    }
}

class EnginePayloadsTest : public EngineTest::VethEngineFixture<PayloadSubscriber>
{
protected:
    // The first address is the near end, where the main engine runs; the second belongs to the far
    // namespace and is the one the Python scripts send and listen from.
    EnginePayloadsTest() : VethEngineFixture("10.77.0.1/24", "10.77.0.2/24") {}

    void SetUp() override
    {
        VethEngineFixture::SetUp();
        // The base set-up may skip the test or fail, and a fatal failure there only leaves that
        // function. Going on would write scripts into an environment that is not complete.
        if (IsSkipped() || HasFatalFailure())
            return;
        EngineTest::writeFile(dir.path() + "/maker.py", PACKET_MAKER);
        EngineTest::writeFile(dir.path() + "/listen.py", LISTENER);
        EngineTest::writeFile(dir.path() + "/send.py", SENDER);
    }

    void TearDown() override
    {
        // The second engine stops while its namespace and its subscriber still exist; the base
        // teardown comes after it.
        EngineTest::haltEngine(peer);
        VethEngineFixture::TearDown();
    }

    // Both engines start through here, so they differ in nothing but their data directory, network
    // interface and subscriber.
    static Engine* launch(IGroupNotifications* subscriber, const std::string& dataDirectory, const std::string& nic)
    {
        return EngineTest::launchEngine(EngineTest::enginePolicy(dataDirectory, nic), subscriber);
    }

    void startEngine()
    {
        engine = launch(&rec, dir.path(), veth->nameA());
        // A fatal assertion leaves only this function, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the whole test.
        ASSERT_NE(engine, nullptr);
        nodeId = engine->getEngineUserIdentity()->nodeId;
    }

    // A second engine on the far end of the veth pair; its threads, and so its sockets, live in the
    // second namespace.
    void startPeer()
    {
        // A directory of its own keeps the two engines from sharing stored data.
        const std::string peerDir = dir.path() + "/peer";
        ASSERT_EQ(EngineTest::run("mkdir -p " + peerDir), 0);
        ASSERT_TRUE(nsB.run([&] { peer = launch(&recB, peerDir, veth->nameB()); }));
        ASSERT_NE(peer, nullptr);
        peerNodeId = peer->getEngineUserIdentity()->nodeId;
        // The tests tell the two sides apart by node id, so equal ids would make their checks
        // meaningless.
        ASSERT_NE(peerNodeId, nodeId);
    }

    // Both engines create and join the same group.
    bool createAndJoinOnBoth(const json& doc)
    {
        const std::string id = doc.value("id", "");
        // The main engine is connected before the second one even creates the group. The presence
        // test relies on this order, in which the peer is the second to join.
        if (!create(doc) || !joinConnected(id))
            return false;
        peer->createGroup(doc.dump().c_str());
        if (!recB.waitFor("GroupCreated", id))
            return false;
        peer->joinGroup(id.c_str());
        return recB.waitFor("GroupConnected", id);
    }

    // Python in the second namespace sends the datagrams, in order, over the veth pair.
    void pythonSends(const std::string& address, int port, const std::vector<std::vector<uint8_t>>& datagrams)
    {
        std::string cmd = "python3 " + dir.path() + "/send.py " + address + " " + std::to_string(port) + " 10.77.0.2";
        // Each datagram becomes one argument in hexadecimal, two characters for a byte, so bytes
        // that a shell would change get through intact.
        for (const auto& d : datagrams)
            cmd += " " + toHex(d);
        int status = -1;
        nsB.exec(cmd, &status);
        ASSERT_EQ(status, 0) << cmd;
    }

    // Every event raised by the tasks queued so far has been delivered.
    void drain()
    {
        // A task already queued may queue an event behind the first empty task. The second one is
        // queued after the first has run, so it lands behind that event too.
        onEngineQueue([] {});
        onEngineQueue([] {});
    }

    // A minimal group that sends and receives on one address. Type 2 gives a presence group here
    // and type 3 a raw one.
    static json group(const std::string& id, int type, const std::string& address, int port)
    {
        return json{{"id", id}, {"type", type}, {"rx", {{"address", address}, {"port", port}}},
                    {"tx", {{"address", address}, {"port", port}}}};
    }

    // The engine's send calls take over the array and free it, so each call needs a fresh one from
    // new[]. The length is passed separately, which lets the bytes include zeros.
    static uint8_t* arrayOf(const std::string& s)
    {
        uint8_t* p = new uint8_t[s.size()];
        memcpy(p, s.data(), s.size());
        return p;
    }

    std::map<std::string, std::vector<uint8_t>> pythonPackets()
    {
        std::map<std::string, std::vector<uint8_t>> out;
        // The node id goes to the script so that it can write packets that name this engine as
        // source or target.
        std::istringstream in(commandOutput("python3 " + dir.path() + "/maker.py " + nodeId));
        std::string name, hex;
        // Names and bytes are read as pairs of words, so a packet must not be empty: its name
        // would then be paired with the name after it.
        while (in >> name >> hex)
            out[name] = fromHex(hex);
        return out;
    }

    // Starts a Python listener in the second namespace; join() gives its datagrams.
    struct Listener
    {
        // The thread has to be joined before the object goes away, or the destructor of
        // std::thread ends the program.
        std::thread t;
        std::string out;
        std::vector<std::vector<uint8_t>> join()
        {
            // The text is written by the other thread, so it is read only after the join.
            t.join();
            std::vector<std::vector<uint8_t>> d;
            std::istringstream in(out);
            std::string hex;
            while (in >> hex)
                d.push_back(fromHex(hex));
            return d;
        }
    };
    std::unique_ptr<Listener> listen(const std::string& address, int port, const std::string& marker)
    {
        auto l = std::make_unique<Listener>();
        const std::string ready = dir.path() + "/ready-" + std::to_string(port);
        // The file name depends on the port alone. A file left by an earlier listener on the same
        // port would end the wait below before the new one has joined its group.
        unlink(ready.c_str());
        // The marker stands in single quotes so that the double quotes of a JSON fragment reach
        // Python unchanged.
        const std::string cmd = "python3 " + dir.path() + "/listen.py " + address + " " + std::to_string(port) +
                                " 10.77.0.2 '" + marker + "' " + ready;
        // The unique_ptr may move to the caller, but the object stays where it is, so the thread
        // can keep this plain pointer.
        Listener* raw = l.get();
        l->t = std::thread([this, raw, cmd] { raw->out = nsB.exec(cmd); });
        // Returning only once the file exists means the membership is in place, so a datagram sent
        // next is not missed.
        EXPECT_TRUE(eventually([&] { return access(ready.c_str(), F_OK) == 0; }));
        return l;
    }

    std::string nodeId;
    PayloadSubscriber recB;
    Engine* peer = nullptr;
    std::string peerNodeId;
};

TEST_F(EnginePayloadsTest, PayloadsLeaveInTheirWireFormsAndSentFollowsTheHandOver)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_TRUE(create(audioGroup("a1", "239.7.37.1", 33701)));
    ASSERT_TRUE(create(group("p1", 2, "239.7.37.2", 33702)));
    ASSERT_TRUE(create(group("r1", 3, "239.7.37.3", 33703)));
    ASSERT_TRUE(create(audioGroup("idle", "239.7.37.4", 33704)));
    // The group "idle" is created but not joined, which leaves it without a link for the refusals
    // below.
    for (const char* id : {"a1", "p1", "r1"})
        ASSERT_TRUE(joinConnected(id));

    PacketCapture capture(nsB, veth->nameB(), "udp portrange 33701-33703 or udp port 9", "10.77.0.1");
    ASSERT_TRUE(capture.started());

    const std::string blob(100, 'B');
    // The length is given because the text holds a zero byte: 3 letters, the zero, 5 letters and
    // 0xff make 10.
    const std::string raw = std::string("raw\0bytes\xff", 10);
    engine->sendGroupBlob("a1", arrayOf(blob), blob.size(),
                          R"({"payloadType":3,"rtpHeader":{"pt":100,"marker":true,"seq":7,"ssrc":1234,"ts":99}})");
    engine->sendGroupBlob("p1", arrayOf(blob), blob.size(), R"({"payloadType":1})");
    engine->sendGroupRtp("a1", arrayOf("app-rtp"), 7, R"({"pt":96,"seq":5,"ssrc":77,"ts":1000})");
    engine->sendGroupRaw("r1", arrayOf(raw), raw.size(), nullptr);
    // An array of length zero is still a valid hand-over: the blob leaves with its header and no
    // data, and it counts as the second sent event on a1.
    engine->sendGroupBlob("a1", new uint8_t[0], 0, R"({"rtpHeader":{"pt":100}})");
    ASSERT_TRUE(rec.waitFor("GroupBlobSent", "a1", 2));
    ASSERT_TRUE(rec.waitFor("GroupBlobSent", "p1"));
    ASSERT_TRUE(rec.waitFor("GroupRtpSent", "a1"));
    ASSERT_TRUE(rec.waitFor("GroupRawSent", "r1"));

    // Refusals: each raises the failed event, naming its reason, and nothing else; the unknown id
    // none at all. Every handed-over array is freed once (ASan checks).
    struct Refusal
    {
        const char* what;
        std::function<void()> send;
        const char* event;
        const char* id;
        const char* reason;
    } refusals[] = {
        {"blob without payload type", [&] { engine->sendGroupBlob("a1", arrayOf("x"), 1, "{}"); }, "GroupBlobSendFailed", "a1", "invalid payload type: on an audio group a blob travels as RTP, and its information needs rtpHeader.pt"},
        {"transaction without target", [&] { engine->sendGroupBlob("p1", arrayOf("x"), 1, R"({"txnTimeoutSecs":5,"txnId":"t"})"); }, "GroupBlobSendFailed", "p1", "transaction in effect but no target"},
        {"transaction without id", [&] { engine->sendGroupBlob("p1", arrayOf("x"), 1, R"({"txnTimeoutSecs":5,"target":"11111111-2222-3333-4444-555555555555"})"); }, "GroupBlobSendFailed", "p1", "transaction in effect but no transaction id"},
        {"blob on a raw group", [&] { engine->sendGroupBlob("r1", arrayOf("x"), 1, nullptr); }, "GroupBlobSendFailed", "r1", "not an audio or presence group"},
        {"blob on a group with no link", [&] { engine->sendGroupBlob("idle", arrayOf("x"), 1, R"({"rtpHeader":{"pt":100}})"); }, "GroupBlobSendFailed", "idle", "no connection or relay stream"},
        {"raw on an audio group", [&] { engine->sendGroupRaw("a1", arrayOf("x"), 1, nullptr); }, "GroupRawSendFailed", "a1", "not a raw group"},
        {"rtp on a presence group", [&] { engine->sendGroupRtp("p1", arrayOf("x"), 1, R"({"pt":96})"); }, "GroupRtpSendFailed", "p1", "not an audio group"},
        {"rtp with unreadable header", [&] { engine->sendGroupRtp("a1", arrayOf("x"), 1, "{oops"); }, "GroupRtpSendFailed", "a1", "the RTP header JSON does not read"},
        {"rtp without payload type", [&] { engine->sendGroupRtp("a1", arrayOf("x"), 1, "{}"); }, "GroupRtpSendFailed", "a1", "invalid payload type: pt must be 0 to 127"},
        {"rtp on a group with no link", [&] { engine->sendGroupRtp("idle", arrayOf("x"), 1, R"({"pt":96})"); }, "GroupRtpSendFailed", "idle", "no connection or relay stream"},
    };
    for (const Refusal& r : refusals)
    {
        SCOPED_TRACE(r.what);
        // Several rows share an event and a group, so each takes the count before its own send.
        // The same number then serves as the zero-based index of the new event's JSON.
        const size_t before = rec.count(r.event, r.id);
        r.send();
        ASSERT_TRUE(rec.waitFor(r.event, r.id, before + 1));
        const nlohmann::json detail = nlohmann::json::parse(rec.jsonOf(r.event, r.id, before), nullptr, false);
        // Compared as a whole object, so any member beside the reason would fail too.
        EXPECT_EQ(nlohmann::json({{"reason", r.reason}}), detail);
    }
    // An unknown id has no group to report on. The last call also passes no data and no header at
    // all.
    engine->sendGroupBlob("nope", arrayOf("x"), 1, nullptr);
    engine->sendGroupRaw("nope", arrayOf("x"), 1, nullptr);
    engine->sendGroupRtp("nope", nullptr, 0, nullptr);
    // Lets the queue work through the three calls; only then does the absence of events mean
    // anything.
    drain();
    EXPECT_TRUE(rec.namesFor("nope").empty());
    // The refusals must not have raised a sent event as well, so the counts are still those of the
    // first sends.
    EXPECT_EQ(rec.count("GroupBlobSent", "a1"), 2u);
    EXPECT_EQ(rec.count("GroupRtpSent", "a1"), 1u);

    // tshark on the far side: the blob rides in a 0x0779 block of 9 words, the header naming us.
    const std::string fields = capture.fields("-d udp.port==33701,rtp -e udp.dstport -e rtp.p_type -e rtp.marker "
                                              "-e rtp.seq -e rtp.ssrc -e rtp.ext.profile -e rtp.ext.len -e udp.payload");
    _SonvekNodeId_t own = {};
    ASSERT_TRUE(Utils::nodeIdFromString(nodeId.c_str(), &own));
    // One flag for each wire form, because checks inside a branch say nothing if no packet ever
    // reaches it.
    bool sawAudioBlob = false, sawEmptyBlob = false, sawRtp = false, sawPresenceBlob = false, sawRaw = false;
    for (const auto& r : captureRows(fields))
    {
        ASSERT_GE(r.size(), 8u) << fields;
        std::string hex = r[7];
        // The bytes may be printed with colons between them; fromHex needs plain digits.
        hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
        const std::vector<uint8_t> p = fromHex(hex);
        // Base 0 lets stoul accept the profile as hexadecimal with 0x or as decimal.
        if (r[0] == "33701" && !r[5].empty() && std::stoul(r[5], nullptr, 0) == 0x0779)
        {
            EXPECT_EQ(std::stoul(r[6]), 9u);
            // 12 bytes of RTP header, 4 of extension header and 9 words of 4 bytes make 52, the
            // offset at which the blob starts.
            ASSERT_GE(p.size(), 52u);
            EXPECT_EQ(p[16], 1);   // version
            // The block starts at byte 16 with three single bytes, version first and payload type
            // third, so the source id fills bytes 19 to 34 and the target the 16 after it. That
            // makes 35 bytes, padded to 36 to fill whole words.
            EXPECT_EQ(0, memcmp(&p[19], own.id, 16));
            // 52 bytes in front and the 100-byte blob give 152; the blob without data is exactly
            // 52 long.
            if (p.size() == 152)
            {
                sawAudioBlob = true;
                EXPECT_EQ(r[1], "100");
                EXPECT_EQ(r[3], "7");
                EXPECT_EQ(std::stoul(r[4], nullptr, 0), 1234u);
                EXPECT_EQ(p[18], 3);   // blob payload type
                EXPECT_EQ(std::string(p.begin() + 52, p.end()), blob);
            }
            else if (p.size() == 52)
                sawEmptyBlob = true;
        }
        else if (r[0] == "33701" && r[1] == "96")
        {
            sawRtp = true;
            EXPECT_EQ(std::stoul(r[4], nullptr, 0), 77u);
            // This packet has no extension, so the data follows the 12-byte header directly.
            EXPECT_EQ(std::string(p.begin() + 12, p.end()), "app-rtp");
        }
        else if (r[0] == "33702" && p.size() == 135 && p[0] == 1)
        {
            // On a presence group the same 35-byte block travels without RTP around it and without
            // padding: 35 + 100 = 135.
            sawPresenceBlob = true;
            EXPECT_EQ(p[2], 1);
            EXPECT_EQ(0, memcmp(&p[3], own.id, 16));
            EXPECT_EQ(std::string(p.begin() + 35, p.end()), blob);
        }
        else if (r[0] == "33703")
        {
            sawRaw = true;
            EXPECT_EQ(std::string(p.begin(), p.end()), raw);
        }
    }
    EXPECT_TRUE(sawAudioBlob && sawEmptyBlob && sawRtp && sawPresenceBlob && sawRaw) << fields;

    // A queue that no longer runs tasks still frees what it was handed.
    engine->stop();
    // No event is awaited here, as the queue is stopped; the memory checker is what notices an
    // array that was not freed.
    engine->sendGroupBlob("a1", arrayOf(blob), blob.size(), nullptr);
    engine->sendGroupRaw("r1", arrayOf(raw), raw.size(), nullptr);
}

TEST_F(EnginePayloadsTest, ReceivedBlobsAndHandledRtpReachTheApplicationByTheirRules)
{
    // The groups are created but not joined: the packets go straight into the receive step, so no
    // socket or timing takes part.
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_TRUE(create(audioGroup("a1", "239.7.37.1", 33701)));
    ASSERT_TRUE(create(group("p1", 2, "239.7.37.2", 33702)));
    ASSERT_TRUE(create(group("r1", 3, "239.7.37.3", 33703)));
    const auto packets = pythonPackets();
    // Guards against a script that broke off half way, since the lookups below go by name.
    ASSERT_EQ(packets.size(), 15u);

    // The two results are separate. isBlob is what the step returns: true means the packet was
    // taken as a blob, even if it was meant for someone else or carried no bytes. delivered tells
    // whether the application heard of it. With two CSRCs the blob starts at 12 + 8 + 4 + 36 = 60
    // instead of 52, and the 34-byte presence packet is one short of a header.
    struct Case
    {
        const char* group;
        const char* packet;
        bool isBlob;
        const char* delivered;     // the blob bytes the application gets, null for none
    } cases[] = {
        {"a1", "audio_all", true, "to-everyone"},
        {"a1", "audio_own", true, "to-me"},
        {"a1", "audio_other", true, nullptr},
        {"a1", "audio_empty", true, nullptr},
        {"a1", "audio_len8", false, nullptr},
        {"a1", "audio_0778", false, nullptr},
        {"a1", "audio_v2", false, nullptr},
        {"a1", "audio_csrc", true, "after-csrcs"},
        {"a1", "audio_truncated", false, nullptr},
        {"p1", "presence_all", true, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {"p1", "presence_header_only", true, nullptr},
        {"p1", "presence_v2", false, nullptr},
        {"p1", "presence_short", false, nullptr},
        {"r1", "presence_all", false, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.packet);
        const std::vector<uint8_t>& p = packets.at(c.packet);
        const size_t before = rec.blobs().size();
        bool result = false;
        // Groups are used on the engine's queue. The helper waits for the task, so the local
        // result and the packet can be captured by reference.
        onEngineQueue([&] { result = engine->getGroup(c.group)->processAsBlob(0, p.data(), p.size(), nullptr); });
        // The event reaches the subscriber through the queue, later than the call that caused it.
        drain();
        EXPECT_EQ(result, c.isBlob);
        const auto blobs = rec.blobs();
        if (c.delivered == nullptr)
        {
            EXPECT_EQ(blobs.size(), before);
            continue;
        }
        ASSERT_EQ(blobs.size(), before + 1);
        EXPECT_EQ(std::string(blobs.back().bytes.begin(), blobs.back().bytes.end()), c.delivered);
        json info = json::parse(blobs.back().json);
        _SonvekNodeId_t source = {}, own = {};
        ASSERT_TRUE(Utils::nodeIdFromString(info["source"].get<std::string>().c_str(), &source)) << info.dump();
        ASSERT_TRUE(Utils::nodeIdFromString(nodeId.c_str(), &own));
        // Compared as bytes, because two texts for one id may differ in braces or letter case.
        EXPECT_EQ(Utils::compareNodeId(&source, &own), 0);
        EXPECT_EQ(info["size"], strlen(c.delivered));
        if (std::string(c.group) == "a1")
        {
            // The second RTP byte is 0x80 | 66, which is the marker bit and payload type 66.
            // Presence blobs have no RTP header and skip this check.
            EXPECT_EQ(info["rtpHeader"], json::parse(R"({"pt":66,"marker":true,"seq":4242,"ssrc":31337,"ts":777})"));
        }
    }

    // Handled RTP: the header as JSON and exactly the bytes after the CSRCs and the extension.
    const std::vector<uint8_t>& rtp96 = packets.at("rtp96");
    const std::vector<uint8_t>& rtp97 = packets.at("rtp97");
    // Runs the handled-RTP step on the queue and returns whether it took the packet, after any
    // resulting event has been delivered.
    auto handled = [&](const char* id, const std::vector<uint8_t>& p) {
        bool r = false;
        onEngineQueue([&] { r = engine->getGroup(id)->processAsHandledRtp(0, p.data(), p.size(), nullptr); });
        drain();
        return r;
    };
    // Without a registered handler the packet is left for other steps.
    EXPECT_FALSE(handled("a1", rtp96));
    engine->registerGroupRtpHandler("a1", 96);
    // Registering a type twice counts once: the single unregister further down is enough to end
    // the handling.
    engine->registerGroupRtpHandler("a1", 96);
    // The group is not an audio group, so the call leaves no handler there, as the check on the
    // queue shows.
    engine->registerGroupRtpHandler("p1", 96);
    drain();
    EXPECT_TRUE(handled("a1", rtp96));
    EXPECT_FALSE(handled("a1", rtp97));
    onEngineQueue([&] { EXPECT_TRUE(engine->getGroup("p1")->getRegisteredRtpHandlers().empty()); });
    const auto rtp = rec.rtp();
    // Four attempts were made by now, and only the one with a matching handler raised an event.
    ASSERT_EQ(rtp.size(), 1u);
    // 3405691582 is 0xCAFEBABE. The payload itself starts after 12 header bytes, 8 of CSRCs, 4 of
    // extension header and 8 of extension data, at byte 32.
    EXPECT_EQ(json::parse(rtp[0].json), json::parse(R"({"pt":96,"marker":true,"seq":513,"ssrc":3405691582,"ts":123456})"));
    EXPECT_EQ(std::string(rtp[0].bytes.begin(), rtp[0].bytes.end()), "app-payload");
    engine->unregisterGroupRtpHandler("a1", 96);
    // Removing a type that was not registered must do no harm.
    engine->unregisterGroupRtpHandler("a1", 50);
    drain();
    EXPECT_FALSE(handled("a1", rtp96));
}

TEST_F(EnginePayloadsTest, BlobEventsDeliverOnlyWhatIsAddressedToThisNode)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_TRUE(create(group("p1", 2, "239.7.37.2", 33702)));
    // Rewrites the node's own id in capitals with braces, to show that the target is compared as
    // an id and not as text.
    std::string upperBraced = "{";
    for (char c : nodeId)
        if (c != '{' && c != '}')
            upperBraced += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    upperBraced += "}";

    // A target that cannot be read as an id does not block delivery, but information that is not
    // JSON does, and so does a group the engine does not have.
    struct Case
    {
        std::string id;
        std::string info;
        bool delivered;
    } cases[] = {
        {"p1", "{}", true},
        {"p1", R"({"target":""})", true},
        {"p1", R"({"target":"00000000-0000-0000-0000-000000000000"})", true},
        {"p1", R"({"target":"{00000000-0000-0000-0000-000000000000}"})", true},
        {"p1", R"({"target":")" + upperBraced + R"("})", true},
        {"p1", R"({"target":"not-a-guid"})", true},
        {"p1", R"({"target":"11111111-2222-3333-4444-555555555555"})", false},
        {"p1", "", false},
        {"p1", "not json", false},
        {"gone", "{}", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.info);
        const size_t before = rec.blobs().size();
        const std::string bytes = "payload";
        // Calls the engine's own notification entry directly. The group is not joined, so nothing
        // else can add a blob during the test.
        engine->onGroupBlobReceived(c.id.c_str(), c.info.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                    bytes.size(), nullptr);
        drain();
        // Fatal on a mismatch, because the next check reads the last element, which would belong
        // to an earlier row or not exist.
        ASSERT_EQ(rec.blobs().size(), before + (c.delivered ? 1 : 0));
        if (c.delivered)
        {
            // The information text reaches the application as it came in, not rewritten.
            EXPECT_EQ(rec.blobs().back().json, c.info);
        }
    }
}

TEST_F(EnginePayloadsTest, PresenceAnnouncesTracksExpiresAndPublishesGroupItems)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    json pg = group("p1", 2, "239.7.37.2", 33702);
    ASSERT_TRUE(create(pg));
    json a = audioGroup("a1", "239.7.37.1", 33701);
    a["alias"] = "ALPHA";
    ASSERT_TRUE(create(a));

    // Python in the other namespace hears the first announcement: the JSON before the zero byte.
    auto l = listen("239.7.37.2", 33702, nodeId);
    // The listener was ready before this join, so the first announcement cannot slip past it.
    ASSERT_TRUE(joinConnected("p1"));
    auto heard = l->join();
    ASSERT_EQ(heard.size(), 1u);
    const std::vector<uint8_t>& ann = heard[0];
    ASSERT_FALSE(ann.empty());
    // The closing zero byte is part of the datagram and is what allows the data to be read as a C
    // string below.
    EXPECT_EQ(ann.back(), 0);
    json pd = json::parse(std::string(reinterpret_cast<const char*>(ann.data())));
    EXPECT_EQ(pd["identity"]["nodeId"], nodeId);
    EXPECT_EQ(pd.value("announceOnReceive", false), true);
    // The "self" member belongs to local events only and must not go out on the wire.
    EXPECT_FALSE(pd.contains("self"));
    // The announcement promises its next update as an absolute time, so the difference to its own
    // time stamp is the promised interval in seconds.
    const long horizon = pd["nextUpdate"].get<long>() - pd["ts"].get<long>();
    EXPECT_GE(horizon, 48);
    EXPECT_LE(horizon, 50);

    // Our own node, as peers see it, with "self" true.
    ASSERT_TRUE(rec.waitFor("GroupNodeDiscovered", "p1"));
    EXPECT_EQ(rec.nodes()[0].json[0], 'D');
    EXPECT_EQ(json::parse(rec.nodes()[0].json.substr(1)).value("self", false), true);

    // Plays the part of the socket: adds the closing zero byte, runs the descriptor through the
    // group on the queue and waits for the resulting events.
    auto feed = [&](const std::string& text) {
        std::string withZero = text;
        withZero.push_back('\0');
        onEngineQueue([&] {
            engine->getGroup("p1")->processPresenceDescriptor(reinterpret_cast<const uint8_t*>(withZero.data()),
                                                              withZero.size());
        });
        drain();
    };
    auto trackedNodes = [&] {
        size_t n = 0;
        onEngineQueue([&] { n = engine->getGroup("p1")->getTrackedNodeCount(); });
        return n;
    };
    // Builds a descriptor with just the times and the id. An update time that is not later than
    // the time stamp announces a departure.
    auto remote = [](const std::string& id, long ts, long next, bool claimSelf = false) {
        json j = {{"ts", ts}, {"nextUpdate", next}, {"identity", {{"nodeId", id}}}};
        if (claimSelf)
            j["self"] = true;
        return j.dump();
    };
    const long now = static_cast<long>(time(nullptr));
    const std::string x = "{aaaaaaaa-0000-0000-0000-000000000001}";
    const std::string y = "{aaaaaaaa-0000-0000-0000-000000000002}";

    // Our own announcement coming back, a peer claiming our id, garbage, an untracked departure:
    // none touch the table.
    feed(std::string(reinterpret_cast<const char*>(ann.data())));
    feed(remote(nodeId, now, now + 40));
    feed("{not a descriptor");
    feed(remote(y, now, now));
    // The one tracked node is the engine itself.
    EXPECT_EQ(trackedNodes(), 1u);
    EXPECT_EQ(rec.count("GroupNodeUndiscovered", "p1"), 0u);

    // A peer that promises one second is dropped by housekeeping after one and a half.
    const auto t0 = std::chrono::steady_clock::now();
    // The peer claims to be "self"; the event must still say it is not, so the engine decides this
    // and does not believe the sender.
    feed(remote(x, now, now + 1, true));
    EXPECT_EQ(trackedNodes(), 2u);
    const auto discovered = rec.nodes().back();
    EXPECT_EQ(discovered.json[0], 'D');
    EXPECT_EQ(json::parse(discovered.json.substr(1)).value("self", false), false);
    ASSERT_TRUE(rec.waitFor("GroupNodeUndiscovered", "p1"));
    // The clock started before the descriptor went in, and expiry is due after 1500 ms, so 1400
    // leaves 100 ms of slack for rounding and still catches a node dropped after a single second.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
    EXPECT_EQ(trackedNodes(), 1u);

    // A departure of a tracked node goes at once.
    feed(remote(y, now, now + 40));
    EXPECT_EQ(trackedNodes(), 2u);
    // An update time of 0 is the form an engine itself uses on leaving. No waiting is needed: the
    // node is gone once feed returns.
    feed(remote(y, now + 1, 0));
    EXPECT_EQ(trackedNodes(), 1u);
    // One loss for x by expiry and one for y by departure.
    EXPECT_EQ(rec.count("GroupNodeUndiscovered", "p1"), 2u);

    // The audio group's item follows its state: joined and connected, then transmit-muted, then left.
    auto ownItem = [&](const std::string& id) {
        json item;
        for (const auto& n : rec.nodes())
        {
            if (n.id != "p1" || n.json[0] == 'U')
                continue;
            json d = json::parse(n.json.substr(1));
            if (!d.value("self", false))
                continue;
            for (const json& gi : d.value("groupAliases", json::array()))
                if (gi.value("groupId", "") == id)
                    item = gi;
        }
        return item;
    };
    ASSERT_TRUE(joinConnected("a1"));
    // The item is published through later events, so the test polls until the newest one shows the
    // state.
    ASSERT_TRUE(eventually([&] { return ownItem("a1").value("status", 0) == 3; })) << ownItem("a1").dump();
    EXPECT_EQ(ownItem("a1").value("alias", ""), "ALPHA");
    engine->muteGroupTx("a1");
    // Muting adds 8 to the 3 of a joined and connected group, so both facts stay visible in 11.
    ASSERT_TRUE(eventually([&] { return ownItem("a1").value("status", 0) == 11; })) << ownItem("a1").dump();
    engine->unmuteGroupTx("a1");
    engine->leaveGroup("a1");
    // The fallback is -1 here because 0 is the value being waited for; an item without a status
    // must not pass as left.
    ASSERT_TRUE(eventually([&] { return ownItem("a1").value("status", -1) == 0; })) << ownItem("a1").dump();
    EXPECT_EQ(ownItem("p1").value("status", 0), 3);
    // Only presence groups announce and report nodes.
    EXPECT_EQ(rec.count("GroupNodeDiscovered", "a1") + rec.count("GroupNodeRediscovered", "a1"), 0u);

    // The application's descriptor, beaconed at once; the node id stays ours.
    l = listen("239.7.37.2", 33702, "Zed");
    engine->updatePresenceDescriptor("", R"({"identity":{"nodeId":"evil","displayName":"Zed"},"comment":"hi"})", true);
    heard = l->join();
    ASSERT_EQ(heard.size(), 1u);
    pd = json::parse(std::string(reinterpret_cast<const char*>(heard[0].data())));
    EXPECT_EQ(pd["identity"]["displayName"], "Zed");
    EXPECT_EQ(pd["comment"], "hi");
    // The application's descriptor supplied an id of its own; the engine puts the real one back
    // before sending.
    EXPECT_EQ(pd["identity"]["nodeId"], nodeId);

    // Leaving says goodbye (nextUpdate 0) and reports every node gone, our own included.
    l = listen("239.7.37.2", 33702, "\"nextUpdate\":0");
    const size_t gone = rec.count("GroupNodeUndiscovered", "p1");
    engine->leaveGroup("p1");
    heard = l->join();
    ASSERT_EQ(heard.size(), 1u);
    pd = json::parse(std::string(reinterpret_cast<const char*>(heard[0].data())));
    // The fallback of 1 makes a missing member fail instead of looking like a goodbye.
    EXPECT_EQ(pd.value("nextUpdate", 1), 0);
    ASSERT_TRUE(rec.waitFor("GroupNodeUndiscovered", "p1", gone + 1));
}

TEST_F(EnginePayloadsTest, DiscoveredAssetsMakeAndRemoveOnlyTheirOwnGroups)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    // A local file that the asset's document refers to. Neither its contents nor the reference may
    // end up in the group's configuration, as the document came from the network.
    const std::string secretFile = dir.path() + "/local.pem";
    EngineTest::writeFile(secretFile, "-----BEGIN CERTIFICATE-----\nLOCALSECRET\n-----END CERTIFICATE-----\n");

    // An asset: a group, created with its local-effect members reset.
    json asset = group("asset1", 2, "239.7.37.5", 33705);
    // These members would change which interface is used, loop traffic back or record audio on
    // this machine, so an asset does not get to set them.
    asset["interfaceName"] = "lo";
    asset["allowLoopback"] = true;
    asset["rxCapture"] = {{"enabled", true}, {"maxMb", 1}};
    asset["kestrixs"] = json::array({{{"host", {{"address", "127.0.0.1"}, {"port", 1}}},
                                      {"certificate", "@file://" + secretFile},
                                      {"certificateKey", "@file://" + secretFile},
                                      {"caCertificates", json::array({"@file://" + secretFile})}}});
    // Calls the discovery listener directly, in place of a real announcement on the network.
    EngineTestAccess::discovery(*engine).onAssetDiscovered("asset1", asset.dump().c_str());
    ASSERT_TRUE(rec.waitFor("GroupCreated", "asset1"));
    const auto names = rec.namesFor("asset1");
    ASSERT_GE(names.size(), 2u);
    // The application hears of the asset before any event of the group made from it.
    EXPECT_EQ(names[0], "GroupAssetDiscovered");
    onEngineQueue([&] {
        const ConfigurationObjects::Group& cfg = engine->getGroup("asset1")->getConfiguration();
        EXPECT_NE(cfg.interfaceName, "lo");
        EXPECT_FALSE(cfg.allowLoopback);
        EXPECT_FALSE(cfg.rxCapture.enabled);
        // The relay entry itself is kept; just its certificate references are taken out. This
        // assertion is fatal to the lambda alone, which is enough to protect the element access
        // below.
        ASSERT_EQ(cfg.kestrixs.size(), 1u);
        EXPECT_EQ(cfg.kestrixs[0].certificate.find("LOCALSECRET"), std::string::npos);
        EXPECT_EQ(cfg.kestrixs[0].certificate.find("@file"), std::string::npos);
        EXPECT_TRUE(cfg.kestrixs[0].caCertificates.empty());
    });

    // The application's group under an id an asset later names survives that asset's undiscovery.
    ASSERT_TRUE(create(group("app1", 2, "239.7.37.6", 33706)));
    // The id already belongs to the application's group. The asset neither replaces that group nor
    // takes it over, so the undiscovery that follows has nothing to remove.
    EngineTestAccess::discovery(*engine).onAssetDiscovered("app1", group("app1", 2, "239.7.37.6", 33706).dump().c_str());
    EngineTestAccess::discovery(*engine).onAssetUndiscovered("app1", "{}");
    EngineTestAccess::discovery(*engine).onAssetUndiscovered("asset1", "{}");
    ASSERT_TRUE(rec.waitFor("GroupDeleted", "asset1"));
    // Removal takes several steps on the queue. Extra rounds give a wrong deletion of app1 time to
    // show before its absence is checked.
    drain();
    drain();
    EXPECT_EQ(rec.count("GroupDeleted", "app1"), 0u);
    EXPECT_EQ(rec.count("GroupAssetDiscovered", "app1"), 0u);
    onEngineQueue([&] { EXPECT_NE(engine->getGroup("app1"), nullptr); });
    // The notice that the asset is gone comes before the deletion, which has to be the group's
    // last event.
    EXPECT_EQ(rec.namesFor("asset1").back(), "GroupDeleted");
    EXPECT_EQ(rec.count("GroupAssetUndiscovered", "asset1"), 1u);

    // An asset that ages out while its discovery still waits on the queue (as under a flood): its
    // group goes once made, unless the asset was found again meanwhile.
    onEngineQueue([&] {
        // This runs on the queue itself, so tasks posted by the calls below cannot start until the
        // lambda ends. That makes the awkward order certain instead of a matter of timing.
        EngineDiscovery& d = EngineTestAccess::discovery(*engine);
        d.onAssetDiscovered("asset2", group("asset2", 2, "239.7.37.8", 33708).dump().c_str());
        d.onAssetUndiscovered("asset2", "{}");
        d.onAssetDiscovered("asset3", group("asset3", 2, "239.7.37.9", 33709).dump().c_str());
        d.onAssetUndiscovered("asset3", "{}");
        // Finding the asset again must cancel the pending removal.
        d.onAssetDiscovered("asset3", group("asset3", 2, "239.7.37.9", 33709).dump().c_str());
    });
    // Waits for a deletion and not for the absence of a group, because the group is first made and
    // then removed.
    ASSERT_TRUE(rec.waitFor("GroupDeleted", "asset2")) << "the group of an asset gone before it was made stays";
    ASSERT_TRUE(rec.waitFor("GroupCreated", "asset3"));
    drain();
    drain();
    onEngineQueue([&] {
        EXPECT_EQ(engine->getGroup("asset2"), nullptr);
        EXPECT_NE(engine->getGroup("asset3"), nullptr);
    });
    EXPECT_EQ(rec.count("GroupAssetUndiscovered", "asset2"), 1u);
    // Although the asset was reported twice, the application sees one discovery and one creation.
    EXPECT_EQ(rec.count("GroupAssetDiscovered", "asset3"), 1u);
    EXPECT_EQ(rec.count("GroupCreated", "asset3"), 1u);
    EXPECT_EQ(rec.count("GroupDeleted", "asset3"), 0u);

    // Refused: nothing forwarded, nothing created.
    struct Refusal
    {
        // The rows cover an id that differs from the document's own, ids holding path parts or a
        // control character, a text that is not JSON and a document without a usable group. The
        // control character is joined on separately, since "\x01b" would be read as the single
        // character 0x1b.
        std::string id;
        std::string json;
    } refusals[] = {
        {"x1", group("x2", 2, "239.7.37.7", 33707).dump()},
        {"../evil", group("../evil", 2, "239.7.37.7", 33707).dump()},
        {"a/b", group("a/b", 2, "239.7.37.7", 33707).dump()},
        {"a\\b", group("a\\b", 2, "239.7.37.7", 33707).dump()},
        {"..", group("..", 2, "239.7.37.7", 33707).dump()},
        {"", group("", 2, "239.7.37.7", 33707).dump()},
        {std::string("a\x01") + "b", group(std::string("a\x01") + "b", 2, "239.7.37.7", 33707).dump()},
        {"bad", "{not json"},
        {"bad", R"({"id":"bad"})"},
    };
    auto assetEvents = [&] {
        size_t n = 0;
        // A find anchored at position 0 tests for a prefix, and each true comparison adds one. The
        // prefix "GroupCreate" also catches events that report a failed creation.
        for (const auto& e : rec.events())
            n += (e.name.rfind("GroupAsset", 0) == 0 || e.name.rfind("GroupCreate", 0) == 0 || e.name == "GroupDeleted");
        return n;
    };
    const size_t before = assetEvents();
    for (const Refusal& r : refusals)
        EngineTestAccess::discovery(*engine).onAssetDiscovered(r.id.c_str(), r.json.c_str());
    // An undiscovered asset with no group: nothing either.
    EngineTestAccess::discovery(*engine).onAssetUndiscovered("never", "{}");
    drain();
    drain();
    // Compared with the count from before the refusals, because the earlier assets left events of
    // their own.
    EXPECT_EQ(assetEvents(), before);
}

// Two engines, one on each end of the veth pair: what A sends as blobs on an audio group reaches B's
// application through B's socket by the target rule, byte for byte, naming A as the source. The cases
// go out in table order on one socket, so the last delivered one shows that B has read them all.
TEST_F(EnginePayloadsTest, BlobsFromAnotherEngineArriveByTheirTarget)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(startPeer());
    ASSERT_TRUE(createAndJoinOnBoth(audioGroup("a2", "239.7.37.11", 33711)));

    struct Case
    {
        const char* what;
        std::string target;     // empty: no target member
        std::string bytes;
        bool delivered;
    } cases[] = {
        {"a third node", "11111111-2222-3333-4444-555555555555", "not-for-b", false},
        {"no bytes", "", "", false},
        {"no target", "", std::string("all\0of\xff them", 11), true},
        {"the null node id", "00000000-0000-0000-0000-000000000000", "null-target", true},
        {"B itself", peerNodeId, std::string(1200, 'q'), true},
    };
    // Counts up to 3: two of the five rows must not reach the other side.
    size_t expected = 0;
    for (const Case& c : cases)
    {
        // The payload type and the SSRC are arbitrary values that must come out the same on the
        // far side.
        json info = {{"payloadType", 5}, {"rtpHeader", {{"pt", 100}, {"ssrc", 4321}}}};
        if (!c.target.empty())
            info["target"] = c.target;
        engine->sendGroupBlob("a2", arrayOf(c.bytes), c.bytes.size(), info.dump().c_str());
        expected += c.delivered ? 1 : 0;
    }
    // The sender reports all five as sent. Whom a blob is for is decided by the receiver, not
    // here.
    ASSERT_TRUE(rec.waitFor("GroupBlobSent", "a2", std::size(cases)));
    ASSERT_TRUE(recB.waitFor("GroupBlobReceived", "a2", expected));

    const auto blobs = recB.blobs();
    // The wait above is satisfied by at least this many; the exact count shows that neither of the
    // first two rows slipped through.
    ASSERT_EQ(blobs.size(), expected);
    size_t n = 0;
    _SonvekNodeId_t a = {};
    ASSERT_TRUE(Utils::nodeIdFromString(nodeId.c_str(), &a));
    for (const Case& c : cases)
    {
        if (!c.delivered)
            continue;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text(blobs[n].bytes), c.bytes);
        json info = json::parse(blobs[n].json);
        _SonvekNodeId_t source = {};
        ASSERT_TRUE(Utils::nodeIdFromString(info.value("source", "").c_str(), &source)) << info.dump();
        // The sender did not put a source into its information, so the id found here was added by
        // the engine.
        EXPECT_EQ(Utils::compareNodeId(&source, &a), 0) << info.dump();
        EXPECT_EQ(info.value("payloadType", 0), 5);
        EXPECT_EQ(info["rtpHeader"].value("ssrc", 0u), 4321u);
        n++;
    }
    // The empty blob crossed too: B's blob step took it (and said so) rather than hearing it as voice.
    EXPECT_TRUE(log.contains("no blob bytes in processAsBlob"));
    // Had the empty packet been passed on as audio, the receiving side would have reported a
    // talker.
    EXPECT_EQ(recB.count("GroupRxStarted", "a2"), 0u);
    // A does not hear its own blobs.
    EXPECT_TRUE(rec.blobs().empty());
}

// Presence between two engines: each reports the other as discovered; when A leaves, its last
// announcement (next update 0) makes B report it gone at once, long before any expiry could.
TEST_F(EnginePayloadsTest, PresenceEnginesDiscoverEachOtherAndSeeALeaveAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(startPeer());
    // The second to join asks the first to announce itself; without a minimum spacing the first one
    // answers within seconds rather than at its next period.
    json presence = group("p2", 2, "239.7.37.12", 33712);
    presence["presence"] = {{"minIntervalSecs", 0}};
    ASSERT_TRUE(createAndJoinOnBoth(presence));

    // Searches the whole history of a subscriber for an event of the given kind about the given
    // node. Once true it stays true, so polling cannot miss a short-lived state.
    auto reported = [](PayloadSubscriber& r, char kind, const std::string& node) {
        for (const auto& e : r.nodes())
            if (e.id == "p2" && e.json[0] == kind && nodeOf(e.json) == node)
                return true;
        return false;
    };
    const auto bound = std::chrono::seconds(30);
    // Asks every 20 ms and once more after the time is up, so an event arriving during the last
    // sleep still counts.
    auto waitUntil = [&](const std::function<bool()>& pred) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!pred() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return pred();
    };
    EXPECT_TRUE(waitUntil([&] { return reported(recB, 'D', nodeId); })) << "B never discovered A";
    EXPECT_TRUE(waitUntil([&] { return reported(rec, 'D', peerNodeId); })) << "A never discovered B";
    // The descriptor travels from the other engine, so "self" has to be false on this side,
    // although A sees its own node as "self".
    for (const auto& e : recB.nodes())
    {
        if (nodeOf(e.json) == nodeId)
        {
            EXPECT_FALSE(json::parse(e.json.substr(1)).value("self", false)) << e.json;
        }
    }

    engine->leaveGroup("p2");
    // The clock below starts after the leave is complete, so the time A needs for it is not
    // charged to B.
    ASSERT_TRUE(rec.waitFor("GroupLeft", "p2"));
    // The horizon A promised is about 48 s, its expiry half as much again: 20 s tells the two apart.
    const auto left = std::chrono::steady_clock::now();
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() - left < std::chrono::seconds(20))
    {
        gone = reported(recB, 'U', nodeId);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "B did not report A gone";
    // B has not left the group, so the goodbye from A must not remove B's own entry.
    EXPECT_FALSE(reported(recB, 'U', peerNodeId));
}

// Python datagrams through the socket: a raw group hands each to the application unchanged (even
// one shaped like a blob); on an audio group with handler 96 an application RTP packet arrives as its
// header and exactly the bytes after the CSRCs and the extension, and voice of another payload type
// is still heard.
TEST_F(EnginePayloadsTest, PythonDatagramsReachRawAndHandledRtpEventsThroughTheSocket)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_TRUE(create(group("r2", 3, "239.7.37.13", 33713)));
    ASSERT_TRUE(create(audioGroup("a3", "239.7.37.14", 33714)));
    ASSERT_TRUE(joinConnected("r2"));
    ASSERT_TRUE(joinConnected("a3"));
    // The same script as before supplies the packets, but this time they cross the link and the
    // engine's own socket.
    const auto packets = pythonPackets();

    std::vector<uint8_t> binary;
    // Steps of 7 run through all 256 byte values, since 7 and 256 share no factor, and 1400 bytes
    // still fit into one Ethernet frame.
    for (int i = 0; i < 1400; i++)
        binary.push_back(static_cast<uint8_t>(i * 7 + 3));
    // Covers a zero inside a short text, a long binary block, a packet shaped like a presence blob
    // and a single zero byte, none of which may be cut or interpreted.
    const std::vector<std::vector<uint8_t>> raw = {
        {'r', 'a', 'w', 0, 0xff}, binary, packets.at("presence_all"), {0x00},
    };
    pythonSends("239.7.37.13", 33713, raw);
    ASSERT_TRUE(rec.waitFor("GroupRawReceived", "r2", raw.size()));
    const auto got = rec.raw();
    ASSERT_EQ(got.size(), raw.size());
    // Compared in order as well as in content; the script sends them one after another from one
    // socket.
    for (size_t i = 0; i < raw.size(); i++)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].id, "r2");
        EXPECT_EQ(got[i].bytes, raw[i]);
    }
    EXPECT_TRUE(rec.blobs().empty());

    engine->registerGroupRtpHandler("a3", 96);
    // The registration goes through the queue, so it is given time to take effect before the
    // packet is sent.
    drain();
    pythonSends("239.7.37.14", 33714, {packets.at("rtp96")});
    ASSERT_TRUE(rec.waitFor("GroupRtpReceived", "a3"));
    drain();
    const auto rtp = rec.rtp();
    // The extra round before this shows that the packet raised one event and no second one
    // followed.
    ASSERT_EQ(rtp.size(), 1u);
    EXPECT_EQ(json::parse(rtp[0].json), json::parse(R"({"pt":96,"marker":true,"seq":513,"ssrc":3405691582,"ts":123456})"));
    EXPECT_EQ(text(rtp[0].bytes), "app-payload");
    // A handled packet must not be heard as voice too.
    EXPECT_EQ(rec.count("GroupRxStarted", "a3"), 0u);

    const std::string voice = "python3 " + std::string(SV_TEST_SOURCE_DIR) +
                              "/rx_sender.py 239.7.37.14 33714 10.77.0.2 talk 5151 0 100 10 --plain --ms 10";
    int status = -1;
    nsB.exec(voice, &status);
    // A sender that failed to run would otherwise look like an engine that hears nothing.
    ASSERT_EQ(status, 0) << voice;
    EXPECT_TRUE(rec.waitFor("GroupRxStarted", "a3"));
    // The voice packets must not have reached the RTP handler, so the count is still the one from
    // before.
    EXPECT_EQ(rec.rtp().size(), 1u);
}
