// Application payloads between two engines: each runs in its own process, driven by the plain C host
// built against the installed tree, in its own network namespace; a veth pair joins the two. A sends
// blobs, RTP and raw bytes through the C calls; B's host records what its callbacks receive, tshark
// reads the wire on B's side and a Python standard-library listener in B's namespace takes the bytes
// of a raw group that no engine there joined.

#include "CHostSupport.h"
#include "PacketCapture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace CHostTest;

namespace
{
    const char* ADDRESS_A = "10.83.0.1";
    const char* ADDRESS_B = "10.83.0.2";
    const int PORT_AUDIO = 32010;
    const int PORT_RAW = 32020;
    const int PORT_PYTHON = 32030;
    const char* NODE_A = "{3c9d4e1a-5b6f-4a70-8c1d-2e3f4a5b6c7d}";
    const char* NODE_B = "{4dae5f2b-6c70-4b81-9d2e-3f4a5b6c7d8e}";

    std::string hexOfText(const std::string& bytes)
    {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes)
        {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    // Every byte value, in an order that differs per payload.
    std::string pattern(size_t size, unsigned step)
    {
        std::string out;
        for (size_t i = 0; i < size; i++)
            out += static_cast<char>((i * step + 11) & 0xff);
        return out;
    }

    // The node id as the 16 bytes of the blob header, in hex.
    std::string nodeHex(std::string id)
    {
        id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c == '{' || c == '}' || c == '-'; }), id.end());
        return id;
    }

    json group(const std::string& id, int type, const std::string& address, int port)
    {
        json g = {{"id", id},
                  {"type", type},
                  {"name", id},
                  {"rx", {{"address", address}, {"port", port}}},
                  {"tx", {{"address", address}, {"port", port}}},
                  {"timeline", {{"enabled", false}}}};
        if (type == 1)
        {
            g["txAudio"] = {{"encoder", 1}, {"enabled", true}, {"framingMs", 20}};
            g["audio"] = {{"enabled", false}};
        }
        return g;
    }

    // Joins a multicast group on B's side of the wire and prints the first datagram as hex.
    const char* LISTENER = R"PY(
import socket, sys
group, port, iface, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(iface))
s.settimeout(60)
open(ready, 'w').close()
print(s.recv(65536).hex(), flush=True)
)PY";

    struct Datagram
    {
        int port = 0;
        int payloadType = -1;
        unsigned profile = 0;
        std::string hex;   // the UDP payload
    };

    struct PayloadRun
    {
        std::string dir;
        std::string error;
        std::string skip;
        int statusA = -1;
        int statusB = -1;
        std::string outputA;
        std::string outputB;
        std::vector<json> eventsA;
        std::vector<json> eventsB;
        std::vector<Datagram> wire;
        std::string python;   // the listener's datagram, hex
        std::string blob, rtp, raw, rawPython;
    };

    void runHosts(PayloadRun& r)
    {
        TwoNamespaces ns;
        if (!startRun(r, "/tmp/sv_c_host_payloads_XXXXXX", ns, ADDRESS_A, ADDRESS_B))
            return;
        const std::string& dir = r.dir;
        NetNamespace& nsA = ns.a;
        NetNamespace& nsB = ns.b;
        const VethPair& veth = *ns.veth;

        r.error = buildHost(dir);
        if (r.error.empty())
            r.error = makeCertificate(dir, "payloads");
        if (!r.error.empty())
            return;
        for (const auto& side : {std::make_pair(std::string("a"), veth.nameA()), std::make_pair(std::string("b"), veth.nameB())})
        {
            json policy = certificatePolicy(dir, dir + "/" + side.first + "-data", side.second);
            policy["timelines"] = {{"enabled", false}};
            policy["database"] = {{"enabled", false}};
            writeFile(dir + "/" + side.first + "-policy.json", policy.dump());
        }
        writeFile(dir + "/a-identity.json", json{{"nodeId", NODE_A}, {"userId", "sender"}}.dump());
        writeFile(dir + "/b-identity.json", json{{"nodeId", NODE_B}, {"userId", "receiver"}}.dump());
        writeFile(dir + "/g-audio.json", group("g-audio", 1, "239.83.0.1", PORT_AUDIO).dump());
        writeFile(dir + "/g-raw.json", group("g-raw", 3, "239.83.0.2", PORT_RAW).dump());
        writeFile(dir + "/g-py.json", group("g-py", 3, "239.83.0.3", PORT_PYTHON).dump());

        r.blob = pattern(100, 37);
        r.rtp = pattern(300, 53);
        r.raw = pattern(256, 1);
        r.rawPython = pattern(700, 101);
        writeFile(dir + "/blob.bin", r.blob);
        writeFile(dir + "/rtp.bin", r.rtp);
        writeFile(dir + "/raw.bin", r.raw);
        writeFile(dir + "/py.bin", r.rawPython);
        writeFile(dir + "/blob.json", R"({"payloadType":3,"rtpHeader":{"pt":66,"seq":1,"ssrc":4660,"ts":100}})");
        writeFile(dir + "/rtp96.json", R"({"pt":96,"marker":true,"seq":4242,"ssrc":305419896,"ts":123456})");
        writeFile(dir + "/rtp97.json", R"({"pt":97,"seq":4240,"ssrc":305419896,"ts":123136})");
        writeFile(dir + "/rtp101.json", R"({"pt":101,"seq":4241,"ssrc":305419896,"ts":123296})");
        writeFile(dir + "/listen.py", LISTENER);

        // B takes payload type 96 itself (a type above 127 could never match and is refused; 101,
        // registered twice and unregistered once, is not taken); its health report marks the moment
        // the handlers are in place. It then waits for one payload of
        // each kind, and a little longer for anything that should not come.
        writeFile(dir + "/b-steps.txt", "send_record_bytes\n" + joinSteps(dir, {"g-audio", "g-raw"}) +
                                            "send_handler g-audio 200 -1\nsend_handler g-audio 96 0\n"
                                            "send_handler g-audio 101 0\nsend_handler g-audio 101 0\n"
                                            "send_unhandler g-audio 101 0\n"
                                            "send_health g-audio\nwait group_health_report g-audio 1 60000\n"
                                            "wait group_rtp_received g-audio 1 60000\n"
                                            "wait group_blob_received g-audio 1 60000\n"
                                            "wait group_raw_received g-raw 1 60000\nsleep 500\n"
                                            "leave g-audio\nleave g-raw\n");
        // A sends what must arrive (RTP of unhandled types first, which B must not hand over), then
        // the calls that are refused at once (0 bytes), by the group (wrong type) or by the engine
        // (unknown id); its own health report follows every one of them.
        writeFile(dir + "/a-steps.txt",
                  joinSteps(dir, {"g-audio", "g-raw", "g-py"}) +
                      "send_rtp g-audio hex:00112233445566778899 " + dir + "/rtp97.json 0\n"
                      "send_rtp g-audio hex:00112233445566778899 " + dir + "/rtp101.json 0\n"
                      "send_rtp g-audio " + dir + "/rtp.bin " + dir + "/rtp96.json 0\n"
                      "send_blob g-audio " + dir + "/blob.bin " + dir + "/blob.json 0\n"
                      "send_raw g-raw " + dir + "/raw.bin - 0\n"
                      "send_raw g-py " + dir + "/py.bin - 0\n"
                      "send_blob g-audio hex: " + dir + "/blob.json -1\n"
                      "send_rtp g-audio hex: " + dir + "/rtp96.json -1\n"
                      "send_raw g-raw hex: - -1\n"
                      "send_blob g-raw hex:01 " + dir + "/blob.json 0\n"
                      "send_rtp g-raw hex:02 " + dir + "/rtp96.json 0\n"
                      "send_raw g-audio hex:03 - 0\n"
                      "send_blob nosuch hex:04 " + dir + "/blob.json 0\n"
                      "send_rtp nosuch hex:05 " + dir + "/rtp96.json 0\n"
                      "send_raw nosuch hex:06 - 0\n"
                      "send_health g-audio\nwait group_health_report g-audio 1 60000\n"
                      "leave g-audio\nleave g-raw\nleave g-py\n");

        const std::string filter = "udp port " + std::to_string(PORT_AUDIO) + " or udp port " + std::to_string(PORT_RAW) +
                                   " or udp port " + std::to_string(PORT_PYTHON) + " or udp port " +
                                   std::to_string(PacketCapture::PROBE_PORT);
        PacketCapture capture(nsB, veth.nameB(), filter, ADDRESS_A);
        if (!capture.started())
        {
            r.error = "tshark did not start";
            return;
        }

        const std::string ready = dir + "/listener.ready";
        std::thread listener = nsB.thread([&r, dir, ready] {
            r.python = commandOutput("timeout 150 python3 '" + dir + "/listen.py' 239.83.0.3 " + std::to_string(PORT_PYTHON) +
                                     " " + ADDRESS_B + " '" + ready + "'");
        });
        const bool listening = eventually([&] { return access(ready.c_str(), F_OK) == 0; }, 60000);

        // B runs until it has what it waits for; A starts once B's handler is in place.
        std::thread hostB = nsB.thread([&r, dir] { r.outputB = commandOutputStatus(stepsCommand(dir, "b-"), &r.statusB); });
        const bool bReady = listening && eventually([&] {
            return !eventsOf(readEvents(dir + "/b-events.jsonl"), "group_health_report", "g-audio").empty();
        }, 120000);
        if (bReady)
            r.outputA = nsA.exec(stepsCommand(dir, "a-"), &r.statusA);
        hostB.join();
        listener.join();
        r.eventsA = readEvents(dir + "/a-events.jsonl");
        r.eventsB = readEvents(dir + "/b-events.jsonl");
        if (!bReady)
        {
            r.error = listening ? "B never had its handler in place: " + r.outputB : "the Python listener did not start";
            return;
        }

        std::istringstream lines(capture.fields("-d udp.port==" + std::to_string(PORT_AUDIO) +
                                                ",rtp -e udp.dstport -e rtp.p_type -e rtp.ext.profile -e udp.payload"));
        std::string line;
        while (std::getline(lines, line))
        {
            const std::vector<std::string> c = cells(line, 4);
            Datagram d;
            d.port = std::atoi(c[0].c_str());
            d.payloadType = c[1].empty() ? -1 : std::atoi(c[1].c_str());
            d.profile = c[2].empty() ? 0 : std::strtoul(c[2].c_str(), nullptr, 0);
            d.hex = withoutColons(c[3]);
            r.wire.push_back(d);
        }
    }

    std::string received(const PayloadRun& r, const std::string& id, const std::string& event)
    {
        for (const json& e : eventsOf(r.eventsB, "received_bytes", id))
            if (e["args"][1] == event)
                return e["args"][2].get<std::string>();
        return "<none>";
    }

    std::vector<Datagram> onPort(const PayloadRun& r, int port)
    {
        std::vector<Datagram> out;
        for (const Datagram& d : r.wire)
            if (d.port == port)
                out.push_back(d);
        return out;
    }
}

// One run of both hosts, then what B's callbacks, the wire and the Python listener saw of it.
TEST(ApiCHostPayloads, SendCallsReachTheOtherEngineAndTheWire)
{
    PayloadRun r;
    runHosts(r);
    if (!r.skip.empty())
        GTEST_SKIP() << r.skip;
    ASSERT_EQ("", r.error);
    ASSERT_EQ(0, r.statusA) << r.outputA;
    ASSERT_EQ(0, r.statusB) << r.outputB << "\n--- A ---\n" << r.outputA << "\n--- wire: " << r.wire.size() << " datagrams; listener: " << r.python;

    {
        SCOPED_TRACE("blob");
        const auto got = eventsOf(r.eventsB, "group_blob_received", "g-audio");
        ASSERT_EQ(got.size(), 1u);
        const json info = json::parse(got[0]["args"][1].get<std::string>());
        EXPECT_EQ(info["source"], NODE_A) << info.dump();
        EXPECT_EQ(info["size"], r.blob.size());
        EXPECT_EQ(info["payloadType"], 3);
        EXPECT_EQ(received(r, "g-audio", "group_blob_received"), hexOfText(r.blob));
        // On the wire: the RTP header, the 0x0779 block of 9 words holding the header (version 1,
        // flags 0, the payload type, A's node id, no target, one pad byte), then the bytes.
        const auto audio = onPort(r, PORT_AUDIO);
        const auto blob = std::find_if(audio.begin(), audio.end(), [](const Datagram& d) { return d.profile == 0x0779; });
        ASSERT_NE(blob, audio.end());
        EXPECT_EQ(blob->hex.substr(0, 24), "90420001" "00000064" "00001234") << "the extension bit and the header given";
        EXPECT_EQ(blob->hex.substr(24), "07790009" "010003" + nodeHex(NODE_A) + std::string(32, '0') + "00" + hexOfText(r.blob));
        EXPECT_EQ(std::count_if(audio.begin(), audio.end(), [](const Datagram& d) { return d.profile == 0x0779; }), 1);
    }
    {
        SCOPED_TRACE("rtp");
        const auto got = eventsOf(r.eventsB, "group_rtp_received", "g-audio");
        ASSERT_EQ(got.size(), 1u) << "only the handled payload type";
        const json header = json::parse(got[0]["args"][1].get<std::string>());
        EXPECT_EQ(header, json::parse(R"({"pt":96,"marker":true,"seq":4242,"ssrc":305419896,"ts":123456})"));
        EXPECT_EQ(got[0]["args"][2], r.rtp.size());
        EXPECT_EQ(received(r, "g-audio", "group_rtp_received"), hexOfText(r.rtp));
        const auto audio = onPort(r, PORT_AUDIO);
        const auto p96 = std::find_if(audio.begin(), audio.end(), [](const Datagram& d) { return d.payloadType == 96; });
        ASSERT_NE(p96, audio.end());
        // Version 2, marker and type 96, then sequence number, timestamp and SSRC as given.
        EXPECT_EQ(p96->hex, "80e01092" "0001e240" "12345678" + hexOfText(r.rtp));
    }
    {
        SCOPED_TRACE("raw");
        ASSERT_EQ(eventsOf(r.eventsB, "group_raw_received", "g-raw").size(), 1u);
        EXPECT_EQ(received(r, "g-raw", "group_raw_received"), hexOfText(r.raw));
        const auto raw = onPort(r, PORT_RAW);
        ASSERT_EQ(raw.size(), 1u);
        EXPECT_EQ(raw[0].hex, hexOfText(r.raw)) << "the bytes leave unchanged";
        const std::string heard = r.python.substr(0, r.python.find('\n'));
        EXPECT_EQ(heard, hexOfText(r.rawPython)) << "the Python listener";
    }
    {
        SCOPED_TRACE("sender's events");
        // Each payload that left was announced once; each group of the wrong type refused its send.
        const struct
        {
            const char* event;
            const char* id;
            size_t count;
        } cases[] = {
            {"group_rtp_sent", "g-audio", 3},         {"group_blob_sent", "g-audio", 1},
            {"group_raw_sent", "g-raw", 1},           {"group_raw_sent", "g-py", 1},
            {"group_blob_send_failed", "g-raw", 1},   {"group_rtp_send_failed", "g-raw", 1},
            {"group_raw_send_failed", "g-audio", 1},  {"group_blob_send_failed", "g-audio", 0},
            {"group_rtp_send_failed", "g-audio", 0},  {"group_raw_send_failed", "g-raw", 0},
            {"group_blob_sent", "g-raw", 0},          {"group_rtp_sent", "g-raw", 0},
            {"group_raw_sent", "g-audio", 0},
        };
        for (const auto& c : cases)
            EXPECT_EQ(eventsOf(r.eventsA, c.event, c.id).size(), c.count) << c.event << " " << c.id;
        // Unknown ids only log.
        size_t nosuch = 0;
        for (const json& e : r.eventsA)
            nosuch += e.is_object() && e["args"].is_array() && !e["args"].empty() && e["args"][0] == "nosuch";
        EXPECT_EQ(nosuch, 0u);
        for (const char* op : {"sendGroupBlob", "sendGroupRtp", "sendGroupRaw"})
            EXPECT_NE(r.outputA.find(std::string(op) + "/group 'nosuch' not found"), std::string::npos) << op << "\n" << r.outputA;
    }
    if (!HasFailure())
        commandOutput("rm -rf '" + r.dir + "'");
}
