// Group transmit on a running engine in a namespace of the test's own, joined by a veth pair to a
// second namespace where tshark looks at what leaves. The audio comes from a WAVE file made by sox.

#include "EngineGroupDocuments.h"
#include "EngineTestSupport.h"
#include "EngineVethFixture.h"
#include "Group.h"
#include "NetTestSupport.h"
#include "PacketCapture.h"
#include "RecordingGroupSubscriber.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

using nlohmann::json;

// Drives group transmission through begin, end, leave and rejoin, and checks it from three sides:
// the events the recorder collected, the group's internal state, and the packets captured in the
// second namespace. The access class opens private group members to the tests, and the helpers
// below it turn event text and tshark output into values. A test starts the engine, creates and
// joins its groups, then begins and ends transmissions by posting work to the engine queue. Events
// accumulate per group within a test, so later waits must ask for a higher count.
class GroupTestAccess
{
public:
    // Hands out the group's own vector, so whatever a test pushes stays in effect until the test
    // clears it.
    static std::vector<Group*>& bridgingTargets(Group& g) { return g._bridging._bridgingTargets; }
    static AudioInput* uriInput(Group& g) { return g._devices.fileInput(); }
    static void endTxTimer(Group& g) { g.endTxTimer(); }
    static void startTxTimer(Group& g) { g.startTxTimer(); }
    static double smoothingMs(Group& g) { return g._sendPath.getSmoothingInterval(); }
    // A reference to the live state, which a begin changes; copy it to keep a snapshot.
    static const Group::TransmissionEntryRtpState_t& rtp(Group& g) { return g._transmit.rtpState(); }
};

namespace
{
    // The last argument fixes the packet size that the capture test depends on: 160 payload bytes
    // and 160 timestamp ticks, which at 8 ticks per millisecond is 20 ms.
    json framedAudioGroup(const std::string& id, const std::string& address, int port)
    {
        return EngineTest::audioGroup(id, address, port, 20);
    }

    // The detail of a transmit event, whatever wrapper the writer put around it.
    json detailOf(const std::string& text)
    {
        // With exceptions off, unreadable text gives a discarded value that is not an object, so
        // it falls through to the null result.
        json d = json::parse(text, nullptr, false);
        if (d.is_object() && d.contains("status"))
            return d;
        // Looks one level down only; the first member object holding a status wins.
        if (d.is_object())
            for (auto& kv : d.items())
                if (kv.value().is_object() && kv.value().contains("status"))
                    return kv.value();
        // Calling value() on this null throws instead of yielding the default, so a test cannot
        // mistake a missing detail for a real one.
        return json();
    }

    // Splits comma-separated tshark output into one vector of cells per packet, keeping empty
    // cells so that column positions stay fixed.
    std::vector<std::vector<std::string>> rows(const std::string& text)
    {
        std::vector<std::vector<std::string>> out;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
        {
            std::vector<std::string> cols;
            std::istringstream cells(line);
            std::string c;
            while (std::getline(cells, c, ','))
                cols.push_back(c);
            // getline reports no cell after a final comma, so the empty last column is added by
            // hand. "2,5,," gives "2", "5" and "" from the loop, and this makes it four columns.
            if (line.back() == ',')
                cols.push_back("");
            out.push_back(cols);
        }
        return out;
    }
}

class EngineGroupTransmitTest : public EngineTest::VethEngineFixture<RecordingGroupSubscriber>
{
protected:
    EngineGroupTransmitTest() : VethEngineFixture("10.77.0.1/24", "10.77.0.2/24") {}

    void SetUp() override
    {
        VethEngineFixture::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        tone = dir.path() + "/tone.wav";
        // 16-bit: the engine's WAVE reader takes no other sample size.
        EngineTest::run("sox -n -r 16000 -c 2 -b 16 " + tone + " synth 3 sine 1000");
    }

    // The assertion only leaves this helper, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE again.
    void startEngine() { ASSERT_NO_FATAL_FAILURE(startWith(vethPolicy())); }

    // Runs the begin on the engine queue. A refusal is not returned; it arrives as a GroupTxFailed
    // event, which the caller has to wait for.
    void begin(const std::string& id, const std::string& params, bool reBegin = false)
    {
        onEngineQueue([&] { engine->getGroup(id.c_str())->beginTxAdvanced(params.c_str(), reBegin); });
    }

    void end(const std::string& id)
    {
        onEngineQueue([&] { engine->getGroup(id.c_str())->endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded); });
    }

    // Builds begin parameters that play the tone file. The extra text is spliced in before the
    // closing brace, so it must start with a comma: ,"priority":4 becomes a sibling of audioUri.
    // Tests pass 0 when the end of the file should end the transmission, and -1 when it must run
    // until an end or a leave.
    std::string uriParams(int repeat, const std::string& extra = "") const
    {
        return R"({"audioUri":{"uri":"file://)" + tone + R"(","repeatCount":)" + std::to_string(repeat) + "}" +
               extra + "}";
    }

    std::string tone;
};

// The table covers one refusal per row; the bridging refusal needs its own setup and follows
// separately. A successful begin on the same group then shows that the earlier refusals did not
// block it.
TEST_F(EngineGroupTransmitTest, EachRefusalReportsItsStatusAndLeavesNoFileInputBehind)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    json presence = {{"id", "p1"}, {"type", 2}, {"rx", {{"address", "239.7.9.1"}, {"port", 30901}}},
                     {"tx", {{"address", "239.7.9.1"}, {"port", 30901}}}};
    ASSERT_TRUE(create(presence));
    ASSERT_TRUE(create(framedAudioGroup("a1", "239.7.9.2", 30902)));
    ASSERT_TRUE(create(framedAudioGroup("idle", "239.7.9.3", 30903)));
    // A relay nobody answers, without failover: joined, never connected.
    json kx = framedAudioGroup("kx", "239.7.9.4", 30904);
    kx["kestrixs"] = json::array({{{"host", {{"address", "127.0.0.1"}, {"port", freeLoopbackPort()}}}}});
    ASSERT_TRUE(create(kx));
    ASSERT_TRUE(joinConnected("a1"));
    // Waits only for the joined event, because the link of this group does not come up.
    engine->joinGroup("kx");
    ASSERT_TRUE(rec.waitFor("GroupJoined", "kx"));
    ASSERT_TRUE(create(framedAudioGroup("other", "239.7.9.5", 30905)));

    struct Case
    {
        const char* what;
        std::string id;
        std::string params;
        bool reBegin;
        int status;
        // Needed beside the status because three rows share -5 and only the text tells their
        // causes apart.
        const char* logText;
    } cases[] = {
        {"not an audio group", "p1", "{}", false, -1, "failed to begin tx - not an audio group"},
        {"re-begin while idle", "a1", "{}", true, -13, "failed to rebegin tx - not already transmitting"},
        {"unreadable parameters", "a1", "{not json", false, -5, "failed to begin tx - invalid json data"},
        {"rx mute without specializer", "a1", R"({"alias":"alpha","receiverRxMuteForAliasSpecializer":true})", false,
         -5, "no specializer is present"},
        {"rx mute without alias", "a1", R"({"aliasSpecializer":7,"receiverRxMuteForAliasSpecializer":true})", false,
         -5, "no alias is present"},
        {"no microphone", "a1", R"({"priority":3})", false, -8, "failed to begin tx - cannot subscribe to microphone"},
        {"not joined", "idle", uriParams(-1), false, -2, "failed to begin tx - not joined/connected"},
        {"joined, link down", "kx", uriParams(-1), false, -3, "failed to begin tx - not joined/connected"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Group a1 fails several times, so the count taken before the begin is also the zero-based
        // index of the event this row produces.
        const size_t before = rec.count("GroupTxFailed", c.id);
        begin(c.id, c.params, c.reBegin);
        ASSERT_TRUE(rec.waitFor("GroupTxFailed", c.id, before + 1));
        json d = detailOf(rec.jsonOf("GroupTxFailed", c.id, before));
        // The default of 0 matches no row, since the expected statuses are all negative.
        EXPECT_EQ(d.value("status", 0), c.status) << d.dump();
        EXPECT_EQ(d.value("id", ""), c.id);
        EXPECT_TRUE(log.contains(c.logText));
        onEngineQueue([&] { EXPECT_EQ(GroupTestAccess::uriInput(*engine->getGroup(c.id.c_str())), nullptr); });
    }
    // Index 4 is the fifth refusal of a1, the microphone row, whose priority of 3 must be echoed.
    // Adding or reordering a1 rows shifts this index and the counts of 6 and 5 below.
    EXPECT_EQ(detailOf(rec.jsonOf("GroupTxFailed", "a1", 4)).value("localPriority", 0), 3);

    // Bridged onto a target while not in multistream mode.
    onEngineQueue([&] {
        Group* g = engine->getGroup("a1");
        // Target, begin and clear share one queue task, so no other queue work sees the faked
        // bridge. The same kind of parameters without a file gave -8 above, so -11 also shows that
        // the bridge check comes before the microphone.
        GroupTestAccess::bridgingTargets(*g).push_back(engine->getGroup("other"));
        g->beginTxAdvanced("{}", false);
        GroupTestAccess::bridgingTargets(*g).clear();
    });
    ASSERT_TRUE(rec.waitFor("GroupTxFailed", "a1", 6));
    EXPECT_EQ(detailOf(rec.jsonOf("GroupTxFailed", "a1", 5)).value("status", 0), -11);
    EXPECT_EQ(rec.count("GroupTxStarted", "a1"), 0u);

    // The first begin starts the transmission.
    begin("a1", uriParams(-1, R"(,"priority":4,"txId":77)"));
    ASSERT_TRUE(rec.waitFor("GroupTxStarted", "a1"));
    EXPECT_EQ(detailOf(rec.jsonOf("GroupTxStarted", "a1", 0)).value("status", 0), 1);
    // A second begin while transmitting is answered "started" again by the group (-4, with the
    // running priority and id), but the engine passes a started on only once per transmission: the
    // application still sees one.
    begin("a1", R"({"priority":9,"txId":5})");
    // An event that should not come cannot be waited for. The empty tasks let work queued by the
    // begin, and work queued by that in turn, run before the count is read.
    onEngineQueue([] {});
    onEngineQueue([] {});
    EXPECT_EQ(rec.count("GroupTxStarted", "a1"), 1u);

    end("a1");
    ASSERT_TRUE(rec.waitFor("GroupTxEnded", "a1"));
    EXPECT_EQ(detailOf(rec.jsonOf("GroupTxEnded", "a1")).value("status", 0), 2);
    onEngineQueue([&] { EXPECT_EQ(GroupTestAccess::uriInput(*engine->getGroup("a1")), nullptr); });
    // A second end reports nothing more.
    end("a1");
    onEngineQueue([] {});
    EXPECT_EQ(rec.count("GroupTxEnded", "a1"), 1u);
}

// Leave stops the smoothing timer whatever its count, and a stray end must not leave the count
// owing: the next user registers the timer again.
TEST_F(EngineGroupTransmitTest, SmoothingTimerRunsExactlyWhileItHasUsers)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_TRUE(create(framedAudioGroup("s1", "239.7.9.6", 30906)));
    ASSERT_TRUE(joinConnected("s1"));
    size_t idle = 0;
    // The whole count sequence runs in one queue task, so other queue work cannot add or remove
    // timers between the checks.
    onEngineQueue([&] {
        Group* g = engine->getGroup("s1");
        ASSERT_GT(GroupTestAccess::smoothingMs(*g), 0.0);
        idle = EngineTestAccess::coreTimerCount(*engine);
        // Two ends without a start must leave the user count at zero. If it fell to -2, the
        // following start would only bring it to -1 and no timer would be registered.
        GroupTestAccess::endTxTimer(*g);
        GroupTestAccess::endTxTimer(*g);
        GroupTestAccess::startTxTimer(*g);
        EXPECT_EQ(EngineTestAccess::coreTimerCount(*engine), idle + 1);
        // A second user shares the timer: the count goes to 2 and back to 1 while the number of
        // timers stays at idle + 1. Only the last end removes it.
        GroupTestAccess::startTxTimer(*g);
        GroupTestAccess::endTxTimer(*g);
        EXPECT_EQ(EngineTestAccess::coreTimerCount(*engine), idle + 1);
        GroupTestAccess::endTxTimer(*g);
        EXPECT_EQ(EngineTestAccess::coreTimerCount(*engine), idle);
    });

    // Leaving while transmitting ends the timer and the transmission; after a new join a smoothed
    // transmission still gets its packets out while it runs.
    begin("s1", uriParams(-1));
    ASSERT_TRUE(rec.waitFor("GroupTxStarted", "s1"));
    engine->leaveGroup("s1");
    ASSERT_TRUE(rec.waitFor("GroupTxEnded", "s1"));
    ASSERT_TRUE(rec.waitFor("GroupLeft", "s1"));
    ASSERT_TRUE(joinConnected("s1"));
    begin("s1", uriParams(-1));
    // The second started event is required, because the one from before the leave is still
    // recorded.
    ASSERT_TRUE(rec.waitFor("GroupTxStarted", "s1", 2));
    uint64_t sent = 0;
    // Polls for up to 20 seconds (400 times 50 ms) but stops at 20 packets, about 400 ms of audio.
    for (int i = 0; i < 400 && sent < 20; i++)
    {
        onEngineQueue([&] { sent = engine->getGroup("s1")->getTxTraffic().packets; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(sent, 20u);
    end("s1");
    ASSERT_TRUE(rec.waitFor("GroupTxEnded", "s1", 2));
    // The file input may give back its own timer a little later.
    size_t timers = 0;
    // Allows up to 10 seconds for the timer count to return to the idle value taken at the start.
    for (int i = 0; i < 200; i++)
    {
        onEngineQueue([&] { timers = EngineTestAccess::coreTimerCount(*engine); });
        if (timers == idle)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(timers, idle);
}

// A transmission continues the previous stream unless told to reset: same SSRC, the sequence number
// past the receivers' late-packet window, the timestamp moved on by the idle time.
TEST_F(EngineGroupTransmitTest, ASecondTransmissionContinuesOrResetsTheStream)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    struct Case
    {
        const char* id;
        bool resetRtpOnTx;
    } cases[] = {{"keep", false}, {"reset", true}};
    int port = 30910;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        json g = framedAudioGroup(c.id, "239.7.9.10", port++);
        g["txAudio"]["resetRtpOnTx"] = c.resetRtpOnTx;
        // The late-packet range of 7 reappears in the sequence check below; change both together.
        g["rtpProfile"] = {{"latePacketSequenceRange", 7}};
        ASSERT_TRUE(create(g));
        ASSERT_TRUE(joinConnected(c.id));
        begin(c.id, uriParams(-1));
        ASSERT_TRUE(rec.waitFor("GroupTxStarted", c.id));
        end(c.id);
        ASSERT_TRUE(rec.waitFor("GroupTxEnded", c.id));

        Group::TransmissionEntryRtpState_t before, after;
        // Both snapshots and the begin share one queue task, so no other queue work can change the
        // state between them. That is why begin() is not used here.
        onEngineQueue([&] {
            Group* grp = engine->getGroup(c.id);
            before = GroupTestAccess::rtp(*grp);
            grp->beginTxAdvanced(uriParams(-1).c_str(), false);
            after = GroupTestAccess::rtp(*grp);
        });
        ASSERT_TRUE(rec.waitFor("GroupTxStarted", c.id, 2));
        EXPECT_TRUE(after._rtpMarker);
        if (c.resetRtpOnTx)
        {
            EXPECT_NE(after._rtpSsrc, before._rtpSsrc);
        }
        else
        {
            EXPECT_EQ(after._rtpSsrc, before._rtpSsrc);
            // The cast keeps the 16-bit wrap: 65530 continues at 65538 - 65536 = 2.
            EXPECT_EQ(after._rtpSeq, static_cast<uint16_t>(before._rtpSeq + 7 + 1));
            // Unsigned subtraction stays correct across a timestamp wrap. The clock runs at 8
            // ticks per millisecond, so an idle time of 25 ms moves it by 200; the limit of 480000
            // ticks is one minute.
            const uint32_t moved = after._rtpTs - before._rtpTs;
            EXPECT_EQ(moved % 8, 0u);
            EXPECT_LT(moved, 8u * 60000);
        }
        end(c.id);
        ASSERT_TRUE(rec.waitFor("GroupTxEnded", c.id, 2));
    }
}

// What a second machine sees: begin notifications, the extension on the first packets and then on
// every tenth, one stream of consecutive sequence numbers, and the trailer with the end flag.
TEST_F(EngineGroupTransmitTest, TsharkInTheOtherNamespaceSeesTheStreamAsSent)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    // Directly, and through the smoothing queue (which must keep the order and flush the trailer).
    for (bool smoothing : {false, true})
    {
        SCOPED_TRACE(smoothing ? "smoothed" : "direct");
        // Each pass has its own group, address and port, so neither its event counts nor its
        // capture mix with the other pass.
        const std::string id = smoothing ? "t2" : "t1";
        const int port = smoothing ? 30909 : 30907;
        json g = framedAudioGroup(id, smoothing ? "239.7.9.9" : "239.7.9.7", port);
        g["alias"] = "alpha";
        g["txAudio"]["initialHeaderBurst"] = 3;
        g["txAudio"]["extensionSendInterval"] = 10;
        g["txAudio"]["trailingHeaderBurst"] = 3;
        g["txAudio"]["startTxNotifications"] = 2;
        g["txAudio"]["enableSmoothing"] = smoothing;
        ASSERT_TRUE(create(g));
        ASSERT_TRUE(joinConnected(id));

        PacketCapture capture(nsB, veth->nameB(),
                              "udp port " + std::to_string(port) + " or udp port " + std::to_string(PacketCapture::PROBE_PORT),
                              "10.77.0.1");
        // The capture must be running before the begin, or the notifications and first packets
        // would be missed.
        ASSERT_TRUE(capture.started());

        begin(id, uriParams(0, R"(,"alias":"alpha")"));
        ASSERT_TRUE(rec.waitFor("GroupTxStarted", id));
        // The end of the file ends the transmission.
        ASSERT_TRUE(rec.waitFor("GroupTxEnded", id));
        EXPECT_EQ(rec.count("GroupTxEnded", id), 1u);

        // The -d option makes tshark decode this port as RTP. The order of the -e options sets the
        // meaning of r[0] to r[7] below.
        const auto packets = rows(capture.fields("-d udp.port==" + std::to_string(port) +
                                                 ",rtp -e rtp.version -e rtp.seq -e rtp.timestamp -e rtp.ssrc "
                                                 "-e rtp.ext.profile -e rtp.ext.len -e udp.length -e udp.payload"));
        struct Rtp
        {
            // A profile of 0 stands for a packet without a header extension.
            unsigned seq, ts, ssrc, profile;
            size_t payload;
            std::string bytes;
        };
        std::vector<Rtp> stream;
        size_t beginNotes = 0;
        for (const auto& r : packets)
        {
            ASSERT_EQ(r.size(), 8u);
            ASSERT_EQ(r[0], "2");
            // Base 0 lets stoul accept the 0x prefix.
            const unsigned profile = r[4].empty() ? 0 : std::stoul(r[4], nullptr, 0);
            // Begin notifications carry their own extension profile and are kept out of the
            // stream, so the sequence and timestamp checks cover only audio and trailer.
            if (profile == 0x0779)
            {
                EXPECT_TRUE(stream.empty()) << "begin notifications come first";
                beginNotes++;
                continue;
            }
            // The extension length counts 32-bit words and leaves out its own 4-byte header: a
            // length of 2 makes 4 + 4 * 2 = 12 bytes.
            const size_t ext = r[5].empty() ? 0 : 4 + 4 * std::stoul(r[5]);
            std::string bytes = r[7];
            // Drops any colons between the bytes, so that byte n starts at character 2n.
            bytes.erase(std::remove(bytes.begin(), bytes.end(), ':'), bytes.end());
            // The payload is the UDP length less 8 bytes of UDP header, 12 of fixed RTP header and
            // the extension. A plain audio packet of 180 leaves 180 - 8 - 12 = 160.
            stream.push_back({static_cast<unsigned>(std::stoul(r[1])), static_cast<unsigned>(std::stoul(r[2])),
                              static_cast<unsigned>(std::stoul(r[3], nullptr, 0)), profile,
                              std::stoul(r[6]) - 8 - 12 - ext, bytes});
        }
        EXPECT_EQ(beginNotes, 2u);
        // Three seconds of tone in 20 ms packets make about 150, so 100 leaves slack and also
        // keeps the subtraction below from wrapping.
        ASSERT_GE(stream.size(), 100u);

        // The last three packets are the trailer, matching trailingHeaderBurst; the index of the
        // first one equals the number of audio packets.
        const size_t audio = stream.size() - 3;
        for (size_t i = 0; i < stream.size(); i++)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(stream[i].ssrc, stream[0].ssrc);
            if (i > 0)
            {
                // The mask lets the sequence number wrap from 65535 to 0.
                EXPECT_EQ(stream[i].seq, (stream[i - 1].seq + 1) & 0xffff);
            }
            if (i < audio)
            {
                EXPECT_EQ(stream[i].payload, 160u);
                // Packets 0 to 2 are the initial burst. The interval of 10 counts from the last of
                // them, so the next extensions are on packets 12, 22 and 32.
                const bool expectExt = i < 3 || (i - 2) % 10 == 0;
                EXPECT_EQ(stream[i].profile, expectExt ? 0x0778u : 0u);
                if (i > 0)
                {
                    EXPECT_EQ(stream[i].ts - stream[i - 1].ts, 160u);
                }
            }
            else
            {
                // Header-only, the end flag in the low byte of the extension's flags word.
                EXPECT_EQ(stream[i].payload, 0u);
                EXPECT_EQ(stream[i].profile, 0x0778u);
                // The trailer packets share one timestamp, as they carry no audio to advance it.
                EXPECT_EQ(stream[i].ts, stream[audio].ts);
                ASSERT_GE(stream[i].bytes.size(), 36u);
                // Two hex digits per byte put character 34 at byte 17. The fixed header takes
                // bytes 0 to 11 and the extension header 12 to 15, so this is the second byte of
                // the extension body.
                EXPECT_EQ(std::stoul(stream[i].bytes.substr(34, 2), nullptr, 16) & 0x02, 0x02u);
            }
        }
    }
}

// Sends the whole file through an encrypted group and has tshark try to read that port as RTP
// anyway. Packet sizes and decoded headers must both show that no plain stream went out.
TEST_F(EngineGroupTransmitTest, WithAPasswordNothingOnTheWireReadsAsRtp)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const int port = 30908;
    json g = framedAudioGroup("c1", "239.7.9.8", port);
    g["cryptoPassword"] = "00112233445566778899aabbccddeeff";
    g["txAudio"]["enableSmoothing"] = false;
    ASSERT_TRUE(create(g));
    ASSERT_TRUE(joinConnected("c1"));

    PacketCapture capture(nsB, veth->nameB(),
                          "udp port " + std::to_string(port) + " or udp port " + std::to_string(PacketCapture::PROBE_PORT),
                          "10.77.0.1");
    ASSERT_TRUE(capture.started());
    begin("c1", uriParams(0, R"(,"alias":"alpha")"));
    ASSERT_TRUE(rec.waitFor("GroupTxStarted", "c1"));
    ASSERT_TRUE(rec.waitFor("GroupTxEnded", "c1"));

    const auto packets = rows(capture.fields("-d udp.port==" + std::to_string(port) +
                                             ",rtp -e udp.length -e rtp.version -e rtp.ext.profile"));
    ASSERT_GE(packets.size(), 100u);
    size_t clear = 0;
    for (const auto& r : packets)
    {
        // The profile is the last column and often empty; rows() keeps it, so three cells are
        // still present.
        ASSERT_GE(r.size(), 3u);
        // An IV and whole cipher blocks.
        EXPECT_EQ((std::stoul(r[0]) - 8) % 16, 0u);
        // Version 2 alone proves nothing, since about one random first byte in four has those two
        // bits; the extension profile must match too. The empty check comes first because stoul
        // throws on an empty string.
        clear += (r[1] == "2" && !r[2].empty() && std::stoul(r[2], nullptr, 0) == 0x0778);
    }
    EXPECT_EQ(clear, 0u);
}
