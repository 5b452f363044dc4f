// Group receive on a running engine inside a namespace of the test's own: talkers are another group
// of the same engine transmitting a sox tone, or a Python sender sending crafted RTP (and garbage)
// to the group's multicast address over the veth, from the engine's namespace or from the other end.

#include "EngineGroupDocuments.h"
#include "EngineTestSupport.h"
#include "EngineVethFixture.h"
#include "Group.h"
#include "IGroupEngine.h"
#include "NetTestSupport.h"
#include "PacketCapture.h"
#include "ProgramInNamespace.h"
#include "RecordingGroupSubscriber.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <mutex>
#include <set>
#include <memory>
#include <thread>

using nlohmann::json;

class GroupTestAccess
{
public:
    static uint64_t rxNotRtpErrors(Group& g) { return g._reports.health().notRtpErrors; }
    static uint64_t rxLastErrorTs(Group& g) { return g._reports.health().lastErrorTs; }
    static uint64_t rxPresenceErrors(Group& g) { return g._reports.health().presenceDeserializationFailures; }
    static uint64_t rxInboundCheckTimer(Group& g) { return g._talkers._inboundCheckTimer; }
    static size_t rxLiveTalkers(Group& g) { return g._talkers.liveCount(); }
    static size_t rxZombieTalkers(Group& g) { return g._talkers.zombieCount(); }
    // True once no bridged ring holds a block it would still send (one 20 ms tick, or the three a
    // ring waits for before it starts).
    static bool bridgeRingsDrained(Group& g)
    {
        for (auto& kv : g._bridging._bridgingTransmitters)
        {
            Group::TransmissionEntry_t* te = kv.second.get();
            std::lock_guard<std::mutex> lock(te->_pcmBufferLock);
            const size_t tick = te->_pcmBuffer.size() / 50;
            if (te->_pcmReadable >= (te->_bufferIsReleased ? tick : 3 * tick) && tick > 0)
                return false;
        }
        return true;
    }
};

namespace
{
    // Keeps the talker lists as well as the events, and the thread every event arrived on.
    class TalkerRecorder : public RecordingGroupSubscriber
    {
    public:
        void onGroupRxSpeakersChanged(const char* pszId, const char* pszGroupTalkerJson, const char* pszEventExtraJson) override
        {
            {
                std::lock_guard<std::mutex> g(_listLock);
                _lists.push_back(pszGroupTalkerJson != nullptr ? pszGroupTalkerJson : "<null>");
                _threads.push_back(std::this_thread::get_id());
            }
            RecordingGroupSubscriber::onGroupRxSpeakersChanged(pszId, pszGroupTalkerJson, pszEventExtraJson);
        }
        void onGroupRxStarted(const char* pszId, const char* pszEventExtraJson) override
        {
            noteThread();
            RecordingGroupSubscriber::onGroupRxStarted(pszId, pszEventExtraJson);
        }
        void onGroupRxEnded(const char* pszId, const char* pszEventExtraJson) override
        {
            noteThread();
            RecordingGroupSubscriber::onGroupRxEnded(pszId, pszEventExtraJson);
        }
        void onGroupRxVolumeChanged(const char* pszId, int left, int right, const char* pszEventExtraJson) override
        {
            {
                std::lock_guard<std::mutex> g(_listLock);
                _volumes.emplace_back(left, right);
            }
            RecordingGroupSubscriber::onGroupRxVolumeChanged(pszId, left, right, pszEventExtraJson);
        }

        std::vector<std::string> lists()
        {
            std::lock_guard<std::mutex> g(_listLock);
            return _lists;
        }
        std::vector<std::pair<int, int>> volumes()
        {
            std::lock_guard<std::mutex> g(_listLock);
            return _volumes;
        }
        size_t threadCount()
        {
            std::lock_guard<std::mutex> g(_listLock);
            std::set<std::thread::id> ids(_threads.begin(), _threads.end());
            return ids.size();
        }

    private:
        void noteThread()
        {
            std::lock_guard<std::mutex> g(_listLock);
            _threads.push_back(std::this_thread::get_id());
        }
        std::mutex _listLock;
        std::vector<std::string> _lists;
        std::vector<std::thread::id> _threads;
        std::vector<std::pair<int, int>> _volumes;
    };

    json detailOf(const std::string& text)
    {
        json d = json::parse(text, nullptr, false);
        if (d.is_object() && d.contains("groupTxDetail"))
            return d["groupTxDetail"];
        return d;
    }

    // Names of one group's receive-side events, in the order they came.
    std::vector<std::string> rxNames(RecordingGroupSubscriber& rec, const std::string& id)
    {
        std::vector<std::string> out;
        for (const std::string& n : rec.namesFor(id))
            if (n == "GroupRxStarted" || n == "GroupRxEnded" || n == "GroupRxSpeakersChanged")
                out.push_back(n);
        return out;
    }
}

class EngineGroupReceiveTest : public EngineTest::VethEngineFixture<TalkerRecorder>
{
protected:
    EngineGroupReceiveTest() : VethEngineFixture("10.78.0.1/24", "10.78.0.2/24") {}

    void startEngine(int inactivityMs = 0)
    {
        json policy = vethPolicy();
        policy["internals"]["rtpExpirationCheckIntervalMs"] = 50;
        (void)inactivityMs;
        ASSERT_NO_FATAL_FAILURE(startWith(policy));
    }

    json group(const std::string& id, const std::string& address, int port)
    {
        json g = EngineTest::audioGroup(id, address, port, 20);
        // Talkers leave quickly once silent, so the tests need not wait long for expiry.
        g["rtpProfile"] = {{"inboundProcessorInactivityMs", 300}, {"signalledInboundProcessorInactivityMs", 600}};
        return g;
    }

    void begin(const std::string& id, const std::string& params)
    {
        onEngineQueue([&] { engine->getGroup(id.c_str())->beginTxAdvanced(params.c_str(), false); });
    }

    static std::string senderCommand(const std::string& address, int port, const std::string& args)
    {
        return "python3 " + std::string(SV_TEST_SOURCE_DIR) + "/rx_sender.py " + address + " " + std::to_string(port) +
               " 10.78.0.1 " + args;
    }

    void send(const std::string& address, int port, const std::string& args)
    {
        const std::string cmd = senderCommand(address, port, args);
        ASSERT_EQ(EngineTest::run(cmd), 0) << cmd;
    }

    template <typename T>
    T onGroup(const std::string& id, const std::function<T(Group&)>& fn)
    {
        T v{};
        onEngineQueue([&] { v = fn(*engine->getGroup(id.c_str())); });
        return v;
    }
};

// One group of the engine transmits a tone with its alias and node id; another group on the same
// address hears it: rx started, a talker list naming the alias and node id, the empty list and one rx
// ended, in that order, all on one thread.
TEST_F(EngineGroupReceiveTest, AudioFromAnotherGroupIsHeardWithItsTalkerList)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const std::string tone = dir.path() + "/tone.wav";
    ASSERT_EQ(EngineTest::run("sox -n -r 16000 -c 2 -b 16 " + tone + " synth 1 sine 1000"), 0);
    ASSERT_TRUE(create(group("talker", "239.7.10.1", 31001)));
    ASSERT_TRUE(create(group("listener", "239.7.10.1", 31001)));
    ASSERT_TRUE(joinConnected("talker"));
    ASSERT_TRUE(joinConnected("listener"));

    std::string nodeId;
    onEngineQueue([&] { nodeId = static_cast<IGroupEngine*>(engine)->getEngineUserIdentity()->nodeId; });
    ASSERT_FALSE(nodeId.empty());

    begin("talker", R"({"alias":"alpha","includeNodeId":true,"priority":2,"audioUri":{"uri":"file://)" + tone +
                        R"(","repeatCount":0}})");
    ASSERT_TRUE(rec.waitFor("GroupTxStarted", "talker"));
    ASSERT_TRUE(rec.waitFor("GroupRxStarted", "listener"));
    ASSERT_TRUE(rec.waitFor("GroupRxEnded", "listener"));
    onEngineQueue([] {});

    // The talker's begin notifications (header only) may list it before its first audio starts
    // reception; the empty list and the one rx ended close the sequence.
    const std::vector<std::string> names = rxNames(rec, "listener");
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names.back(), "GroupRxEnded");
    EXPECT_EQ(names[names.size() - 2], "GroupRxSpeakersChanged");
    EXPECT_LT(std::find(names.begin(), names.end(), "GroupRxStarted") - names.begin(), static_cast<long>(names.size()) - 2);
    EXPECT_EQ(rec.count("GroupRxStarted", "listener"), 1u);
    EXPECT_EQ(rec.count("GroupRxEnded", "listener"), 1u);
    // The talking group never hears itself.
    EXPECT_EQ(rec.count("GroupRxStarted", "talker"), 0u);

    const std::vector<std::string> lists = rec.lists();
    ASSERT_GE(lists.size(), 2u);
    json first = json::parse(lists.front(), nullptr, false);
    ASSERT_TRUE(first.is_object()) << lists.front();
    ASSERT_EQ(first["list"].size(), 1u) << lists.front();
    EXPECT_EQ(first["list"][0].value("alias", ""), "alpha");
    EXPECT_EQ(first["list"][0].value("nodeId", ""), nodeId);
    EXPECT_EQ(first["list"][0].value("txPriority", 0), 2);
    // Nobody talking any more: the subscriber gets the empty text.
    EXPECT_EQ(lists.back(), "");
    EXPECT_EQ(rec.threadCount(), 1u);
}

// Garbage is counted, not reported per packet: ten datagrams give ten not-RTP errors, one error line
// and one health report.
TEST_F(EngineGroupReceiveTest, TenRandomDatagramsGiveTenErrorsOneLineOneReport)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_TRUE(create(group("g", "239.7.10.2", 31002)));
    ASSERT_TRUE(joinConnected("g"));
    send("239.7.10.2", 31002, "random 10");
    for (int i = 0; i < 400 && onGroup<uint64_t>("g", GroupTestAccess::rxNotRtpErrors) < 10; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(onGroup<uint64_t>("g", GroupTestAccess::rxNotRtpErrors), 10u);
    EXPECT_NE(onGroup<uint64_t>("g", GroupTestAccess::rxLastErrorTs), 0u);
    ASSERT_TRUE(rec.waitFor("GroupHealthReport", "g"));
    onEngineQueue([] {});
    EXPECT_EQ(rec.count("GroupHealthReport", "g"), 1u);
    EXPECT_EQ(log.count("not RTP"), 1u);
}

// Anyone may send an empty datagram: twenty of them amid a talker's second of audio leave the group
// connected and the talker heard as one transmission, not cut by a rebuilt socket.
TEST_F(EngineGroupReceiveTest, EmptyDatagramsLeaveTheGroupConnectedAndTheTalkerWhole)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_TRUE(create(group("g", "239.7.10.9", 31009)));
    ASSERT_TRUE(joinConnected("g"));
    send("239.7.10.9", 31009, "talk 7001 1 100 60 --end --empty 20");
    ASSERT_TRUE(rec.waitFor("GroupRxEnded", "g"));
    onEngineQueue([] {});
    EXPECT_EQ(rec.count("GroupDisconnected", "g"), 0u);
    EXPECT_EQ(rec.count("GroupConnected", "g"), 1u);
    EXPECT_EQ(rec.count("GroupRxStarted", "g"), 1u);
    EXPECT_EQ(rec.count("GroupRxEnded", "g"), 1u);
}

// Bad presence payloads share the audio groups' throttle: a thousand give a thousand counted errors,
// one error line and one health report.
TEST_F(EngineGroupReceiveTest, ThousandBadPresencePayloadsGiveOneErrorLine)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    json p = group("p", "239.7.10.10", 31010);
    p["type"] = 2;
    p.erase("txAudio");
    ASSERT_TRUE(create(p));
    ASSERT_TRUE(joinConnected("p"));
    send("239.7.10.10", 31010, "text 1000 {not-presence-");
    for (int i = 0; i < 400 && onGroup<uint64_t>("p", GroupTestAccess::rxPresenceErrors) < 1000; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(onGroup<uint64_t>("p", GroupTestAccess::rxPresenceErrors), 1000u);
    ASSERT_TRUE(rec.waitFor("GroupHealthReport", "p"));
    onEngineQueue([] {});
    EXPECT_EQ(rec.count("GroupHealthReport", "p"), 1u);
    EXPECT_EQ(log.count("failed to deserialize presence data"), 1u);
}

// The receive side of transmit refusals and of usurping: what a heard talker does to a begin and to
// a running transmission, by priority and duplex mode.
TEST_F(EngineGroupReceiveTest, HeardTalkersRefuseOrUsurpOwnTransmissionByPriority)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const std::string tone = dir.path() + "/long.wav";
    ASSERT_EQ(EngineTest::run("sox -n -r 16000 -c 2 -b 16 " + tone + " synth 30 sine 1000"), 0);
    const std::string uri = R"("audioUri":{"uri":"file://)" + tone + R"(","repeatCount":-1})";

    struct Case
    {
        const char* what;
        bool fdx;
        bool transmitFirst;     // else: hear first, then begin
        int mine;
        int theirs;
        uint32_t theirSsrc;     // against the group's own SSRC for equal priorities
        const char* outcome;    // "usurped", "continues", or the refusal status
        int status;
    } cases[] = {
        {"higher talker usurps, half duplex", false, true, 3, 5, 1000, "usurped", -6},
        {"higher talker usurps, full duplex", true, true, 3, 5, 1000, "usurped", -6},
        {"equal talker continues, full duplex", true, true, 3, 3, 0xFFFFFFFF, "continues", 0},
        {"equal talker with higher SSRC usurps, half duplex", false, true, 3, 3, 0xFFFFFFFF, "usurped", -6},
        {"lower talker continues, half duplex", false, true, 5, 3, 1000, "continues", 0},
        {"begin below a live talker", false, false, 3, 5, 1000, "refused", -7},
        {"begin below the highest heard, half duplex", false, false, 3, 5, 1000, "refused", -6},
        {"begin below the highest heard, full duplex", true, false, 3, 5, 1000, "refused", -6},
        {"begin equal to the highest in hang time", false, false, 4, 4, 1000, "refused", -7},
        {"begin equal to the highest, full duplex", true, false, 4, 4, 1000, "started", 1},
    };
    int port = 31010;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Talkers that send on past the begin; they end with the case, however it ends.
        std::unique_ptr<ProgramInNamespace> talkers;
        const std::string id = "arb" + std::to_string(port);
        const std::string address = "239.7.10." + std::to_string(port - 31000);
        json doc = group(id, address, port);
        doc["txAudio"]["fdx"] = c.fdx;
        ASSERT_TRUE(create(doc));
        ASSERT_TRUE(joinConnected(id));
        const std::string talk = "talk " + std::to_string(c.theirSsrc) + " " + std::to_string(c.theirs) + " 100 ";

        if (c.transmitFirst)
        {
            begin(id, R"({"priority":)" + std::to_string(c.mine) + "," + uri + "}");
            ASSERT_TRUE(rec.waitFor("GroupTxStarted", id));
            send(address, port, talk + "10 --ms 10");
            if (std::string(c.outcome) == "usurped")
            {
                ASSERT_TRUE(rec.waitFor("GroupTxUsurpedByPriority", id));
                ASSERT_TRUE(rec.waitFor("GroupTxEnded", id));
                json d = detailOf(rec.jsonOf("GroupTxUsurpedByPriority", id));
                EXPECT_EQ(d.value("status", 0), c.status) << d.dump();
                EXPECT_EQ(d.value("localPriority", -1), c.mine == c.theirs ? 0 : c.mine);
                EXPECT_EQ(d.value("remotePriority", -1), c.mine == c.theirs ? 0 : c.theirs);
            }
            else
            {
                ASSERT_TRUE(rec.waitFor("GroupRxStarted", id));
                onEngineQueue([] {});
                EXPECT_EQ(rec.count("GroupTxUsurpedByPriority", id), 0u);
                EXPECT_EQ(rec.count("GroupTxEnded", id), 0u);
            }
        }
        else
        {
            // Talkers still sending when the begin comes. Except in the first case a second, quiet
            // talker of priority 1 lets the begin past the live-talker test, so the priority heard
            // decides.
            const bool second = std::string(c.what) != "begin below a live talker";
            const std::string args = talk + "150 --ms 20" + (second ? " --also 2000 1" : "");
            talkers = std::make_unique<ProgramInNamespace>(
                nsA, std::vector<std::string>{"/bin/sh", "-c", "exec " + senderCommand(address, port, args)},
                dir.path() + "/talkers-" + std::to_string(port) + ".log");
            ASSERT_TRUE(rec.waitFor("GroupRxSpeakersChanged", id, second ? 2 : 1));
            begin(id, R"({"priority":)" + std::to_string(c.mine) + "," + uri + "}");
            if (c.status > 0)
            {
                ASSERT_TRUE(rec.waitFor("GroupTxStarted", id));
                EXPECT_EQ(rec.count("GroupTxFailed", id), 0u);
            }
            else
            {
                ASSERT_TRUE(rec.waitFor("GroupTxFailed", id));
                json d = detailOf(rec.jsonOf("GroupTxFailed", id));
                EXPECT_EQ(d.value("status", 0), c.status) << d.dump();
                if (c.status == -6)
                {
                    EXPECT_EQ(d.value("remotePriority", 0), c.theirs);
                }
                if (c.mine == c.theirs)
                {
                    EXPECT_GT(d.value("nonFdxMsHangRemaining", 0), 0);
                }
            }
        }
        engine->leaveGroup(id.c_str());
        ASSERT_TRUE(rec.waitFor("GroupLeft", id));
        port++;
    }
}

// A talker without header extension never says it has ended: the expiry check retires it, reception
// ends, the timer is cancelled and the talker waits as a zombie; a new talker arms the timer again.
TEST_F(EngineGroupReceiveTest, SilentTalkerExpiresAndTheCheckStops)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_TRUE(create(group("e", "239.7.10.3", 31003)));
    ASSERT_TRUE(joinConnected("e"));
    send("239.7.10.3", 31003, "talk 4242 0 65530 12 --plain --ms 10");
    ASSERT_TRUE(rec.waitFor("GroupRxStarted", "e"));
    ASSERT_TRUE(rec.waitFor("GroupRxEnded", "e"));
    uint64_t timer = 1;
    for (int i = 0; i < 200 && timer != 0; i++)
    {
        timer = onGroup<uint64_t>("e", GroupTestAccess::rxInboundCheckTimer);
        if (timer != 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(timer, 0u);
    EXPECT_EQ(onGroup<size_t>("e", GroupTestAccess::rxLiveTalkers), 0u);
    EXPECT_EQ(onGroup<size_t>("e", GroupTestAccess::rxZombieTalkers), 1u);

    // The same SSRC again: resurrected, heard again, timer armed again.
    send("239.7.10.3", 31003, "talk 4242 0 20 3 --plain --ms 10");
    ASSERT_TRUE(rec.waitFor("GroupRxStarted", "e", 2));
    ASSERT_TRUE(rec.waitFor("GroupRxEnded", "e", 2));
    EXPECT_EQ(onGroup<size_t>("e", GroupTestAccess::rxZombieTalkers), 1u);
}

// An independent sender names itself only in RTCP, on the port above its RTP, and only once it is
// already heard: the CNAME of its source description becomes the live talker's alias, and the same
// SSRC heard again later is named from the start.
TEST_F(EngineGroupReceiveTest, RtcpCnameNamesTheTalkerInTheList)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    json g = group("c", "239.7.10.5", 31010);
    g["rtcpPresenceRx"] = {{"address", "239.7.10.5"}, {"port", 31011}};
    ASSERT_TRUE(create(g));
    ASSERT_TRUE(joinConnected("c"));

    auto aliasesListed = [&] {
        std::vector<std::string> out;
        for (const std::string& text : rec.lists())
        {
            json l = json::parse(text, nullptr, false);
            if (l.is_object() && l["list"].size() == 1)
                out.push_back(l["list"][0].value("alias", ""));
        }
        return out;
    };

    send("239.7.10.5", 31010, "talk 5151 0 100 12 --plain --rtcp ffsender");
    ASSERT_TRUE(rec.waitFor("GroupRxEnded", "c"));
    onEngineQueue([] {});
    std::vector<std::string> aliases = aliasesListed();
    ASSERT_GE(aliases.size(), 2u);
    EXPECT_EQ(aliases.front(), "");
    EXPECT_EQ(aliases.back(), "ffsender");

    const size_t before = aliases.size();
    send("239.7.10.5", 31010, "talk 5151 0 200 3 --plain");
    ASSERT_TRUE(rec.waitFor("GroupRxEnded", "c", 2));
    onEngineQueue([] {});
    aliases = aliasesListed();
    ASSERT_GT(aliases.size(), before);
    EXPECT_EQ(aliases[before], "ffsender");
}

// The receive controls: events on an audio group; a presence group refuses them with a warning and
// raises nothing. Volumes pass through unchanged, also outside 0-100.
TEST_F(EngineGroupReceiveTest, ReceiveControlsOnAudioAndPresenceGroups)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_TRUE(create(group("a", "239.7.10.4", 31004)));
    json presence = {{"id", "p"}, {"type", 2}, {"rx", {{"address", "239.7.10.5"}, {"port", 31005}}},
                     {"tx", {{"address", "239.7.10.5"}, {"port", 31005}}}};
    ASSERT_TRUE(create(presence));

    engine->muteGroupRx("a");
    ASSERT_TRUE(rec.waitFor("GroupRxMuted", "a"));
    onEngineQueue([&] {
        ASSERT_TRUE(engine->getGroup("a") != nullptr);
        EXPECT_TRUE(engine->getGroup("a")->getConfiguration().audio.outputMuted);
    });
    engine->unmuteGroupRx("a");
    ASSERT_TRUE(rec.waitFor("GroupRxUnmuted", "a"));
    engine->setGroupRxVolume("a", 150, -5);
    ASSERT_TRUE(rec.waitFor("GroupRxVolumeChanged", "a"));
    ASSERT_EQ(rec.volumes().size(), 1u);
    EXPECT_EQ(rec.volumes()[0], std::make_pair(150, -5));
    engine->setGroupRxTag("a", 7);
    onEngineQueue([] {});

    struct Refusal
    {
        std::function<bool(Group&)> call;
        const char* warning;
    } refusals[] = {
        {[](Group& g) { return g.muteRx(); }, "failed to mute rx - not an audio group"},
        {[](Group& g) { return g.unmuteRx(); }, "failed to unmute rx - not an audio group"},
        {[](Group& g) { return g.setRxVolume(10, 10); }, "failed to set rx volume - not an audio group"},
        {[](Group& g) { return g.setRxTag(3); }, "failed to set rx tag - not an audio group"},
    };
    for (const Refusal& r : refusals)
    {
        SCOPED_TRACE(r.warning);
        EXPECT_FALSE(onGroup<bool>("p", r.call));
        EXPECT_TRUE(log.contains(r.warning));
    }
    onEngineQueue([] {});
    EXPECT_EQ(rec.count("GroupRxMuted", "p") + rec.count("GroupRxUnmuted", "p") + rec.count("GroupRxVolumeChanged", "p"), 0u);
}

// Independent PCMU talkers in the other namespace speak into G1, bridged to G2: G2's address
// carries one stream under an SSRC of the engine's own, for about the time talked, and lasting no
// longer than its audio (a target draining slower than real time would spread three seconds over
// many more). In multistream mode one talker comes out at its frequency; in mixed-stream mode two
// talkers come out mixed, both tones in the one stream.
TEST_F(EngineGroupReceiveTest, BridgedTalkersLeaveTheOtherGroupWithItsOwnSsrcAtRealTime)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    struct Case
    {
        const char* what;
        int mode;
        std::vector<int> tones;     // one talker per tone
    } cases[] = {
        {"multistream, one talker", 1, {1000}},
        {"mixed stream, two talkers", 2, {700, 1300}},
    };
    int portIn = 31101;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int portOut = portIn + 1;
        const std::string in = "g" + std::to_string(portIn);
        const std::string out = "g" + std::to_string(portOut);
        const std::string addressIn = "239.7.11." + std::to_string(portIn - 31100);
        ASSERT_TRUE(create(group(in, addressIn, portIn)));
        json target = group(out, "239.7.11." + std::to_string(portOut - 31100), portOut);
        target["bridgeTargetOutputDetail"] = {{"mode", c.mode}};
        ASSERT_TRUE(create(target));
        ASSERT_TRUE(joinConnected(in));
        ASSERT_TRUE(joinConnected(out));
        engine->createBridge(json({{"id", "b" + in}, {"groups", {in, out}}}).dump().c_str());
        ASSERT_TRUE(eventually([&] {
            return onGroup<size_t>(in, [](Group& g) { return g.getBridgingTargets().size(); }) == 1;
        }));

        PacketCapture capture(nsB, veth->nameB(),
                              "udp port " + std::to_string(portIn) + " or udp port " + std::to_string(portOut) +
                                  " or udp port " + std::to_string(PacketCapture::PROBE_PORT),
                              "10.78.0.1");
        ASSERT_TRUE(capture.started());
        std::set<uint32_t> senders;
        std::string cmd;
        for (int hz : c.tones)
        {
            const uint32_t ssrc = 0x5100 + static_cast<uint32_t>(hz);
            senders.insert(ssrc);
            // Three seconds of 20 ms packets per talker, all at once.
            cmd += "python3 " + std::string(SV_TEST_SOURCE_DIR) + "/rx_sender.py " + addressIn + " " +
                   std::to_string(portIn) + " 10.78.0.2 talk " + std::to_string(ssrc) + " 0 100 150 --plain --hz " +
                   std::to_string(hz) + " & ";
        }
        int status = -1;
        nsB.exec(cmd + "wait", &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(rec.waitFor("GroupRxEnded", in));
        ASSERT_TRUE(eventually([&] { return onGroup<bool>(out, GroupTestAccess::bridgeRingsDrained); }, 30000));

        // Per port: SSRCs seen, and the target's payload bytes with its first and last capture times.
        std::map<int, std::set<uint32_t>> ssrcs;
        std::string ulaw;
        double first = 0;
        double last = 0;
        double inFirst = 0;
        double inLast = 0;
        std::istringstream lines(capture.fields("-d udp.port==" + std::to_string(portIn) + ",rtp -d udp.port==" +
                                                std::to_string(portOut) + ",rtp -e udp.dstport -e rtp.ssrc"
                                                " -e rtp.p_type -e frame.time_epoch -e rtp.payload"));
        std::string line;
        while (std::getline(lines, line))
        {
            std::vector<std::string> f;
            std::stringstream ls(line);
            for (std::string x; std::getline(ls, x, ',');)
                f.push_back(x);
            if (f.size() < 4 || f[1].empty())
                continue;
            const int port = std::stoi(f[0]);
            ssrcs[port].insert(static_cast<uint32_t>(std::stoul(f[1], nullptr, 0)));
            const double t = std::stod(f[3]);
            if (port == portIn)
            {
                if (inFirst == 0)
                    inFirst = t;
                inLast = t;
            }
            if (port != portOut || f.size() < 5)
                continue;
            EXPECT_EQ(f[2], "0") << line;
            if (first == 0)
                first = t;
            last = t;
            std::string hex;
            for (char ch : f[4])
                if (ch != ':')
                    hex += ch;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                ulaw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        ASSERT_EQ(ssrcs[portIn], senders);
        ASSERT_EQ(ssrcs[portOut].size(), 1u);
        EXPECT_EQ(senders.count(*ssrcs[portOut].begin()), 0u);

        // Talkers started apart are mixed over the span of them all: talkers one after the other
        // would take twice as long. A loaded machine stretches the tail, where each talker's
        // buffered audio drains before the talker is known to have gone.
        const double seconds = ulaw.size() / 8000.0;
        EXPECT_GT(seconds, 2.4);
        EXPECT_LT(seconds, inLast - inFirst + 0.75);
        EXPECT_LT(last - first, seconds * 1.5 + 1.0);

        const std::string file = dir.path() + "/" + out + ".ul";
        std::ofstream(file, std::ios::binary) << ulaw;
        auto measure = [&](const std::string& effect, const std::string& key) {
            const std::string stat = commandOutput("sox -t ul -r 8000 -c 1 " + file + " -n " + effect + " stat 2>&1");
            const size_t at = stat.find(key);
            EXPECT_NE(at, std::string::npos) << stat;
            return at == std::string::npos ? 0.0 : std::stod(stat.substr(stat.find(':', at) + 1));
        };
        if (c.tones.size() == 1)
        {
            EXPECT_NEAR(measure("", "Rough   frequency:"), c.tones[0], 100);
        }
        else
        {
            // Each tone stands well above a band where neither was sent.
            const double quiet = measure("bandpass 2500 100", "RMS     amplitude:");
            for (int hz : c.tones)
                EXPECT_GT(measure("bandpass " + std::to_string(hz) + " 100", "RMS     amplitude:"), 10 * quiet + 0.01) << hz;
        }
        portIn += 2;
    }
}
