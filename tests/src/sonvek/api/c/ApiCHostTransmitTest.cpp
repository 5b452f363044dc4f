// The transmit road seen from outside: the plain C host drives an engine in one network namespace
// through the C API, and independent tools in a second namespace, joined by a veth pair, look at
// what leaves: tshark reads the packets, ffmpeg records the voice and sox and Python judge it, and
// Python's hashlib with the openssl command decrypt an encrypted stream. One run of the host serves
// every test of the suite; each group transmits in turn on its own port.

#include "CHostSupport.h"
#include "CryptoSharedConstants.h"
#include "PacketCapture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace CHostTest;

namespace
{
    const char* ADDRESS_A = "10.79.0.1";
    const int PORT_PCMU = 31010;
    const int PORT_CONTINUED = 31020;
    const int PORT_SMOOTHED = 31030;
    const int PORT_ENCRYPTED = 31040;
    const int PORT_LOST = 31050;
    const char* PASSWORD = "00112233445566778899aabbccddeeff";

    // One datagram of a group's port as tshark decoded it (RTP fields empty when it is not RTP).
    struct Datagram
    {
        int port = 0;
        double delta = 0;       // frame.time_delta, seconds
        double at = 0;          // frame.time_relative, seconds
        size_t udpPayload = 0;
        int version = -1;
        bool marker = false;
        int payloadType = -1;
        unsigned seq = 0, ts = 0, ssrc = 0, profile = 0;
        size_t payload = 0;     // RTP payload bytes after the header and its extension
        std::string hex;        // the UDP payload
    };

    bool isRanger(const Datagram& d) { return d.hex == "3237355252"; }

    // One transmission as a receiver sees it: ranger packets, begin notifications, voice, trailer.
    struct Transmission
    {
        size_t rangers = 0;
        size_t notes = 0;
        std::vector<Datagram> audio;
        std::vector<Datagram> trailer;
    };

    std::vector<Transmission> transmissions(const std::vector<Datagram>& port)
    {
        std::vector<Transmission> out;
        Transmission t;
        auto next = [&] {
            if (!t.audio.empty() || !t.trailer.empty())
            {
                out.push_back(t);
                t = Transmission();
            }
        };
        for (const Datagram& d : port)
        {
            if (isRanger(d))
            {
                next();
                t.rangers++;
            }
            else if (d.profile == 0x0779)
            {
                next();
                t.notes++;
            }
            else if (d.payload == 0)
            {
                t.trailer.push_back(d);
            }
            else
            {
                if (!t.trailer.empty())
                    next();
                t.audio.push_back(d);
            }
        }
        next();
        return out;
    }

    // What every clear transmission of the run must look like: two begin notifications, 160-byte
    // PCMU frames 160 timestamp units apart carrying the extension (alias "alpha") on the first
    // three and then on every tenth, the marker on the first only, then three header-only packets
    // with the end flag, one SSRC, consecutive sequence numbers and the timestamp that follows the
    // last frame.
    void expectTransmissionShape(const Transmission& t)
    {
        EXPECT_EQ(t.notes, 2u);
        ASSERT_GE(t.audio.size(), 3u);
        ASSERT_EQ(t.trailer.size(), 3u);
        std::vector<Datagram> all = t.audio;
        all.insert(all.end(), t.trailer.begin(), t.trailer.end());
        for (size_t i = 0; i < all.size(); i++)
        {
            SCOPED_TRACE(i);
            const Datagram& d = all[i];
            EXPECT_EQ(d.version, 2);
            EXPECT_EQ(d.payloadType, 0);
            EXPECT_EQ(d.ssrc, all[0].ssrc);
            EXPECT_EQ(d.marker, i == 0);
            if (i > 0)
            {
                EXPECT_EQ(d.seq, (all[i - 1].seq + 1) & 0xffff);
            }
            const bool withExtension = i >= t.audio.size() || i < 3 || (i - 2) % 10 == 0;
            EXPECT_EQ(d.profile, withExtension ? 0x0778u : 0u);
            if (withExtension && d.hex.size() >= 50)
            {
                EXPECT_EQ(d.hex.substr(40, 10), "616c706861") << "alias after the 4 base bytes";
            }
            if (i < t.audio.size())
            {
                EXPECT_EQ(d.payload, 160u);
                if (i > 0)
                {
                    EXPECT_EQ(d.ts - all[i - 1].ts, 160u);
                }
            }
            else
            {
                EXPECT_EQ(d.ts, t.audio.back().ts + 160);
                ASSERT_GE(d.hex.size(), 36u);
                EXPECT_EQ(std::stoul(d.hex.substr(34, 2), nullptr, 16) & 0x02, 0x02u) << "end flag";
            }
        }
    }

    json group(const std::string& id, const std::string& address, int port)
    {
        return json{{"id", id},
                    {"type", 1},
                    {"name", id},
                    {"alias", "alpha"},
                    {"rx", {{"address", address}, {"port", port}}},
                    {"tx", {{"address", address}, {"port", port}}},
                    {"txAudio",
                     {{"encoder", 1},
                      {"enabled", true},
                      {"framingMs", 20},
                      {"initialHeaderBurst", 3},
                      {"extensionSendInterval", 10},
                      {"trailingHeaderBurst", 3},
                      {"startTxNotifications", 2},
                      {"enableSmoothing", false}}},
                    {"audio", {{"enabled", false}}}};
    }

    // Everything one run of the host leaves behind.
    struct HostRun
    {
        std::string dir;
        std::string error;                   // why the run could not be made, empty when it was
        std::string skip;                    // why it cannot be made here at all
        int hostStatus = -1;
        std::string hostOutput;
        std::vector<json> events;
        std::map<int, std::vector<Datagram>> ports;
        std::string ffmpegLog;
    };

    std::vector<Datagram> parse(const std::string& text)
    {
        std::vector<Datagram> out;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
        {
            const std::vector<std::string> c = cells(line, 13);
            Datagram d;
            d.port = std::atoi(c[0].c_str());
            d.delta = std::atof(c[1].c_str());
            d.at = std::atof(c[2].c_str());
            d.udpPayload = std::strtoul(c[3].c_str(), nullptr, 10) - 8;
            d.version = c[4].empty() ? -1 : std::atoi(c[4].c_str());
            d.marker = (c[5] == "1" || c[5] == "True");
            d.payloadType = c[6].empty() ? -1 : std::atoi(c[6].c_str());
            d.seq = std::strtoul(c[7].c_str(), nullptr, 0);
            d.ts = std::strtoul(c[8].c_str(), nullptr, 0);
            d.ssrc = std::strtoul(c[9].c_str(), nullptr, 0);
            d.profile = c[10].empty() ? 0 : std::strtoul(c[10].c_str(), nullptr, 0);
            const size_t ext = c[11].empty() ? 0 : 4 + 4 * std::strtoul(c[11].c_str(), nullptr, 10);
            d.payload = (d.version == 2 && d.udpPayload >= 12 + ext) ? d.udpPayload - 12 - ext : 0;
            d.hex = withoutColons(c[12]);
            out.push_back(d);
        }
        return out;
    }

    // Builds the installed tree, the host, the documents and the tone; starts tshark and ffmpeg in
    // the tools' namespace; runs the host in the engine's; then collects what the tools saw.
    void runHost(HostRun& r)
    {
        TwoNamespaces ns;
        if (!startRun(r, "/tmp/sv_c_host_tx_XXXXXX", ns, ADDRESS_A, "10.79.0.2"))
            return;
        const std::string& dir = r.dir;
        int status = -1;
        NetNamespace& nsA = ns.a;
        NetNamespace& nsB = ns.b;
        const VethPair& veth = *ns.veth;

        r.error = buildHost(dir);
        if (!r.error.empty())
            return;
        // 16-bit samples: sox writes 32 by default, which the engine's WAVE reader refuses (the file
        // input would then play the file's bytes as raw engine-format audio).
        const std::string out = run("sox -n -r 16000 -c 2 -b 16 '" + dir + "/tone.wav' synth 3 sine 1000", &status);
        if (status != 0)
        {
            r.error = "sox: " + out;
            return;
        }

        r.error = makeCertificate(dir, "c-host");
        if (!r.error.empty())
            return;
        json policy = certificatePolicy(dir, dir + "/data", veth.nameA());
        policy["database"] = {{"type", 2}, {"fixedFileName", dir + "/engine.db"}};
        policy["timelines"] = {{"enabled", false}};
        writeFile(dir + "/policy.json", policy.dump());
        writeFile(dir + "/identity.json", R"({"nodeId":"{0b6c0d5e-2f1a-4b3c-9d8e-7f6a5b4c3d2f}","userId":"c-host"})");

        json pcmu = group("g-pcmu", "239.79.0.1", PORT_PCMU);
        json continued = group("g-cont", "239.79.0.2", PORT_CONTINUED);
        continued["txAudio"]["resetRtpOnTx"] = false;
        continued["rtpProfile"] = {{"latePacketSequenceRange", 7}};
        continued["rangerPackets"] = {{"hangTimerSecs", 1}, {"count", 2}};
        json smoothed = group("g-smooth", "239.79.0.3", PORT_SMOOTHED);
        smoothed["txAudio"]["enableSmoothing"] = true;
        json encrypted = group("g-crypt", "239.79.0.4", PORT_ENCRYPTED);
        encrypted["cryptoPassword"] = PASSWORD;
        json lost = group("g-loss", "239.79.0.5", PORT_LOST);
        lost["txImpairment"] = {{"applicationPercentage", 100}, {"lossPercentage", 100}};
        for (const json* g : {&pcmu, &continued, &smoothed, &encrypted, &lost})
            writeFile(dir + "/" + g->at("id").get<std::string>() + ".json", g->dump());
        const std::string uri = "file://" + dir + "/tone.wav";
        writeFile(dir + "/once.json", json{{"alias", "alpha"}, {"audioUri", {{"uri", uri}, {"repeatCount", 0}}}}.dump());
        writeFile(dir + "/loop.json", json{{"alias", "alpha"}, {"audioUri", {{"uri", uri}, {"repeatCount", -1}}}}.dump());

        // The end of the file ends g-pcmu and g-smooth; the others are ended by the host.
        std::string steps = joinSteps(dir, {"g-pcmu", "g-cont", "g-smooth", "g-crypt", "g-loss"});
        steps += "begin g-pcmu " + dir + "/once.json\nwait group_tx_ended g-pcmu 1 60000\n";
        steps += "begin g-cont " + dir + "/loop.json\nwait group_tx_started g-cont 1 60000\nsleep 1000\n"
                 "end g-cont\nwait group_tx_ended g-cont 1 60000\nsleep 1500\n"
                 "begin g-cont " + dir + "/loop.json\nwait group_tx_started g-cont 2 60000\nsleep 1000\n"
                 "end g-cont\nwait group_tx_ended g-cont 2 60000\n";
        steps += "begin g-smooth " + dir + "/once.json\nwait group_tx_ended g-smooth 1 60000\n";
        for (const char* id : {"g-crypt", "g-loss"})
            steps += std::string("begin ") + id + " " + dir + "/loop.json\nwait group_tx_started " + id +
                     " 1 60000\nsleep 1000\nend " + id + "\nwait group_tx_ended " + id + " 1 60000\n";
        writeFile(dir + "/steps.txt", steps);

        std::string filter = "udp port " + std::to_string(PacketCapture::PROBE_PORT);
        for (int p : {PORT_PCMU, PORT_CONTINUED, PORT_SMOOTHED, PORT_ENCRYPTED, PORT_LOST})
            filter += " or udp port " + std::to_string(p);
        PacketCapture capture(nsB, veth.nameB(), filter, ADDRESS_A);
        if (!capture.started())
        {
            r.error = "tshark did not start";
            return;
        }

        // ffmpeg records g-pcmu from its description; it is ready once it has joined the group.
        writeFile(dir + "/pcmu.sdp", "v=0\no=- 0 0 IN IP4 " + std::string(ADDRESS_A) +
                                         "\ns=tone\nc=IN IP4 239.79.0.1/1\nt=0 0\nm=audio " + std::to_string(PORT_PCMU) +
                                         " RTP/AVP 0\na=rtpmap:0 PCMU/8000\n");
        std::thread ffmpeg = nsB.thread([dir] {
            int st = -1;
            commandOutputStatus("cd '" + dir + "' && (ffmpeg -nostdin -y -protocol_whitelist file,udp,rtp -i pcmu.sdp "
                                "-c:a pcm_s16le out.wav > ffmpeg.log 2>&1 & echo $! > ffmpeg.pid; wait $!)",
                                &st);
        });
        const bool joined = eventually([&] { return nsB.exec("ip maddr show dev " + veth.nameB()).find("239.79.0.1") != std::string::npos; },
                                       60000);
        if (joined)
        {
            r.hostOutput = nsA.exec(stepsCommand(dir, ""), &r.hostStatus);
        }
        // ffmpeg writes its file's sizes when interrupted.
        const pid_t ff = std::atoi(readFileText(dir + "/ffmpeg.pid").c_str());
        if (ff > 0)
            kill(ff, SIGINT);
        ffmpeg.join();
        r.ffmpegLog = readFileText(dir + "/ffmpeg.log");
        if (!joined)
        {
            r.error = "ffmpeg did not join the group: " + r.ffmpegLog;
            return;
        }

        for (const Datagram& d : parse(capture.fields(
                 "-E aggregator=/ -d udp.port==" + std::to_string(PORT_PCMU) + ",rtp -d udp.port==" +
                 std::to_string(PORT_CONTINUED) + ",rtp -d udp.port==" + std::to_string(PORT_SMOOTHED) +
                 ",rtp -d udp.port==" + std::to_string(PORT_ENCRYPTED) + ",rtp -d udp.port==" + std::to_string(PORT_LOST) +
                 ",rtp -e udp.dstport -e frame.time_delta -e frame.time_relative -e udp.length -e rtp.version "
                 "-e rtp.marker -e rtp.p_type -e rtp.seq -e rtp.timestamp -e rtp.ssrc -e rtp.ext.profile "
                 "-e rtp.ext.len -e udp.payload")))
            r.ports[d.port].push_back(d);

        r.events = readEvents(dir + "/events.jsonl");
    }

    std::vector<json> eventsOf(const HostRun& r, const std::string& event, const std::string& id)
    {
        return CHostTest::eventsOf(r.events, event, id);
    }

    std::vector<Datagram> port(const HostRun& r, int p)
    {
        auto it = r.ports.find(p);
        return it == r.ports.end() ? std::vector<Datagram>() : it->second;
    }

    // Each advanced begin gives one started, and the end of the file or the host's end one ended with
    // status 2; nothing is refused.
    void expectOneStartAndOneEndPerTransmission(const HostRun& r)
    {
        const struct
        {
            const char* id;
            size_t transmissions;
        } cases[] = {{"g-pcmu", 1}, {"g-cont", 2}, {"g-smooth", 1}, {"g-crypt", 1}, {"g-loss", 1}};
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.id);
            const auto started = eventsOf(r, "group_tx_started", c.id);
            const auto ended = eventsOf(r, "group_tx_ended", c.id);
            EXPECT_EQ(started.size(), c.transmissions);
            ASSERT_EQ(ended.size(), c.transmissions);
            for (const json& e : started)
                EXPECT_EQ(json::parse(e["args"][1].get<std::string>())["groupTxDetail"].value("status", 0), 1);
            for (const json& e : ended)
                EXPECT_EQ(json::parse(e["args"][1].get<std::string>())["groupTxDetail"].value("status", 0), 2);
            EXPECT_TRUE(eventsOf(r, "group_tx_failed", c.id).empty());
        }
    }

    void expectBurstsNotificationsAndTrailer(const HostRun& r)
    {
        for (int p : {PORT_PCMU, PORT_SMOOTHED})
        {
            SCOPED_TRACE(p);
            const auto txs = transmissions(port(r, p));
            ASSERT_EQ(txs.size(), 1u);
            EXPECT_EQ(txs[0].rangers, 0u);
            // A 3 s tone in 20 ms frames.
            EXPECT_GE(txs[0].audio.size(), 140u);
            EXPECT_LE(txs[0].audio.size(), 160u);
            expectTransmissionShape(txs[0]);
        }
    }

    // A second transmission continues the stream: same SSRC, the sequence number past the receivers'
    // late-packet window (7 + 1), the marker, and the timestamp moved on by the idle time in 8 kHz
    // units. A second of silence brings two ranger packets ahead of each transmission.
    void expectContinuedStreamAfterRangerPackets(const HostRun& r)
    {
        const auto txs = transmissions(port(r, PORT_CONTINUED));
        ASSERT_EQ(txs.size(), 2u);
        for (const Transmission& t : txs)
        {
            EXPECT_EQ(t.rangers, 2u);
            expectTransmissionShape(t);
        }
        const Datagram& last = txs[0].trailer.back();
        const Datagram& first = txs[1].audio.front();
        EXPECT_EQ(first.ssrc, last.ssrc);
        EXPECT_EQ(first.seq, (last.seq + 1 + 7 + 1) & 0xffff);
        EXPECT_TRUE(first.marker);
        const uint32_t moved = first.ts - last.ts;
        EXPECT_EQ(moved % 8, 0u);
        const double idleMs = moved / 8.0;
        EXPECT_GE(idleMs, 1500.0) << "the host waited this long between end and begin";
        EXPECT_LE(idleMs, (first.at - last.at) * 1000 + 100) << "no more than the time between them on the wire";
    }

    void expectSmoothedPace(const HostRun& r)
    {
        const auto txs = transmissions(port(r, PORT_SMOOTHED));
        ASSERT_EQ(txs.size(), 1u);
        const auto& audio = txs[0].audio;
        ASSERT_GE(audio.size(), 100u);
        double sum = 0;
        for (size_t i = 1; i < audio.size(); i++)
            sum += audio[i].delta;
        const double meanMs = sum / (audio.size() - 1) * 1000;
        // A loaded machine delays single ticks: the mean is held to the pace only loosely.
        EXPECT_GE(meanMs, 15.0);
        EXPECT_LE(meanMs, 30.0);
        // The mean is the source's pace whether the queue paces or not: the file input hands over
        // three frames at once. Paced, most packets leave a tick apart; unpaced, most leave together.
        std::vector<double> gaps;
        for (size_t i = 1; i < audio.size(); i++)
            gaps.push_back(audio[i].delta * 1000);
        std::sort(gaps.begin(), gaps.end());
        EXPECT_GE(gaps[gaps.size() / 2], 10.0) << "median gap, ms";
    }

    // Nothing on the wire reads as RTP; the key Python derives from the password with the fixed salt
    // lets the openssl command turn datagrams back into the packets: two begin notifications, the
    // first voice frame and the last trailer.
    void expectDecryptableDatagrams(const HostRun& r)
    {
        const auto all = port(r, PORT_ENCRYPTED);
        ASSERT_GE(all.size(), 10u);
        for (const Datagram& d : all)
        {
            EXPECT_EQ(d.udpPayload % 16, 0u) << "an IV and whole cipher blocks";
            EXPECT_FALSE(d.version == 2 && (d.profile == 0x0778 || d.profile == 0x0779)) << d.hex;
        }

        int rc = -1;
        std::string key = trimmed(run(std::string("python3 -c \"import hashlib; print(hashlib.pbkdf2_hmac('sha1', bytes.fromhex('") +
                                          PASSWORD + "'), b'" + Crypto::KDF_FIXED_SALT + "', " +
                                          std::to_string(Crypto::KDF_ITERATIONS) + ", 32).hex())\"",
                                      &rc));
        ASSERT_EQ(0, rc) << key;
        ASSERT_EQ(64u, key.size()) << key;

        // Plain packets in hex: version 2 with an extension, marker and payload type at 0, the profile
        // at 24; the notifications' own RTP fields are zero.
        const struct
        {
            size_t index;
            const char* what;
            const char* head;
            const char* profile;
            size_t size;        // 0: not checked
        } cases[] = {
            {0, "begin notification", "9042", "0779", 0},
            {1, "begin notification", "9042", "0779", 0},
            {2, "first voice frame", "9080", "0778", 12 + 4 + 20 + 160},
            {all.size() - 1, "last trailer", "9000", "0778", 12 + 4 + 20},
        };
        const std::string& dir = r.dir;
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.what);
            const std::string& hex = all[c.index].hex;
            ASSERT_GT(hex.size(), 64u);
            std::string out = run("echo " + hex.substr(32) + " | xxd -r -p > '" + dir + "/ct.bin' && openssl enc -d -aes-256-cbc -K " +
                                      key + " -iv " + hex.substr(0, 32) + " -in '" + dir + "/ct.bin' | xxd -p | tr -d '\\n'",
                                  &rc);
            ASSERT_EQ(0, rc) << out;
            ASSERT_GE(out.size(), 60u) << out;
            EXPECT_EQ(out.substr(0, 4), c.head) << out;
            EXPECT_EQ(out.substr(24, 4), c.profile) << out;
            if (c.size > 0)
            {
                EXPECT_EQ(out.size(), 2 * c.size) << out;
                EXPECT_EQ(out.substr(40, 10), "616c706861") << "alias";
            }
            else
            {
                EXPECT_EQ(out.substr(4, 20), std::string(20, '0')) << out;
            }
        }
    }

    void expectNothingThroughFullLoss(const HostRun& r)
    {
        EXPECT_EQ(eventsOf(r, "group_tx_started", "g-loss").size(), 1u);
        EXPECT_TRUE(port(r, PORT_LOST).empty()) << port(r, PORT_LOST).size() << " datagrams";
    }

    // ffmpeg in the other namespace records the stream; sox finds the tone's 1 kHz and Python finds it
    // present, at its pitch, in every slice over the tone's length.
    void expectRecordedToneWithoutGaps(const HostRun& r)
    {
        const std::string wav = r.dir + "/out.wav";
        int rc = -1;
        const std::string stat = run("sox '" + wav + "' -n stat -freq", &rc);
        ASSERT_EQ(0, rc) << stat << r.ffmpegLog;
        double bestFreq = 0, bestMag = -1;
        std::istringstream lines(stat);
        std::string line;
        while (std::getline(lines, line))
        {
            double f, m;
            char extra;
            if (sscanf(line.c_str(), "%lf %lf %c", &f, &m, &extra) == 2 && m > bestMag)
            {
                bestFreq = f;
                bestMag = m;
            }
        }
        EXPECT_NEAR(bestFreq, 1000.0, 30.0) << stat;

        const std::string check = R"PY(
import sys, wave, array, math
w = wave.open(sys.argv[1])
assert w.getsampwidth() == 2, "16-bit"
rate, ch = w.getframerate(), w.getnchannels()
s = array.array('h', w.readframes(w.getnframes()))[::ch]
n = rate // 50
rms = [math.sqrt(sum(x * x for x in s[i:i + n]) / n) for i in range(0, len(s) - n + 1, n)]
top = max(rms)
on = [i for i, v in enumerate(rms) if v > top / 4]
first, last = on[0], on[-1]
print("sounding %.2f s" % ((last - first + 1) / 50.0))
problems = []
if not 2.8 <= (last - first + 1) / 50.0 <= 3.2:
    problems.append("length")
for i in range(first + 1, last):
    if rms[i] < top / 2:
        problems.append("gap at %.2f s (rms %d of %d)" % (i / 50.0, rms[i], top))
m = rate // 10
for i in range(first * n + m, (last + 1) * n - 2 * m, m):
    x = s[i:i + m]
    zc = sum(1 for a, b in zip(x, x[1:]) if (a < 0) != (b < 0))
    if abs(zc / 2 * 10 - 1000) > 50:
        problems.append("%.1f Hz at %.2f s" % (zc / 2 * 10, i / rate))
print("\n".join(problems[:10]))
sys.exit(1 if problems else 0)
)PY";
        writeFile(r.dir + "/gaps.py", check);
        const std::string said = run("python3 '" + r.dir + "/gaps.py' '" + wav + "'", &rc);
        EXPECT_EQ(0, rc) << said;
    }
}

// One run of the host, then what each tool saw of it.
TEST(ApiCHostTransmit, IndependentToolsSeeTheTransmitRoadAsTheHostDrivesIt)
{
    HostRun r;
    runHost(r);
    if (!r.skip.empty())
        GTEST_SKIP() << r.skip;
    ASSERT_EQ("", r.error);
    ASSERT_EQ(0, r.hostStatus) << r.hostOutput;
    {
        SCOPED_TRACE("events");
        expectOneStartAndOneEndPerTransmission(r);
    }
    {
        SCOPED_TRACE("bursts, notifications, trailer");
        expectBurstsNotificationsAndTrailer(r);
    }
    {
        SCOPED_TRACE("continued stream, ranger packets");
        expectContinuedStreamAfterRangerPackets(r);
    }
    {
        SCOPED_TRACE("smoothing");
        expectSmoothedPace(r);
    }
    {
        SCOPED_TRACE("encryption");
        expectDecryptableDatagrams(r);
    }
    {
        SCOPED_TRACE("loss impairment");
        expectNothingThroughFullLoss(r);
    }
    {
        SCOPED_TRACE("ffmpeg recording");
        expectRecordedToneWithoutGaps(r);
    }
    if (!HasFailure())
        commandOutput("rm -rf '" + r.dir + "'");
}
