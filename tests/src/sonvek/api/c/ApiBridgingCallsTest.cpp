// The service, mission, bridge, timeline-event and recording calls of the C API against a real
// engine on lo: what each answers in every library state, the bridge checks as the application
// sees them, and file recordings with their callbacks.

#include "ApiCallFixture.h"
#include "Engine.h"
#include "Leaf.h"
#include "SonvekApiGlobals.h"
#include "SonvekAudioDevice.h"
#include "SonvekConstants.h"
#include "TaskExecutor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace ApiTest;

namespace
{
    constexpr int BRIDGE_CREATED = 53;
    constexpr int BRIDGE_CREATE_FAILED = 54;
    constexpr int BRIDGE_DELETED = 55;
    constexpr int RECORDING_STARTED = 63;
    constexpr int RECORDING_FAILED = 64;
    constexpr int RECORDING_ENDED = 65;

    const char* IDENTITY = R"({"nodeId":"{a5c8e2f0-1b2c-4d5e-8f90-123456789abe}","userId":"api-bridging"})";

    struct NamedCall
    {
        const char* name;
        std::function<int()> call;
    };

    std::vector<NamedCall> allCalls()
    {
        static const uint8_t bytes[3] = {1, 2, 3};
        return {
            {"sonvekPlatformServiceDiscovered", [] { return sonvekPlatformServiceDiscovered("s", "{}"); }},
            {"sonvekPlatformServiceRediscovered", [] { return sonvekPlatformServiceRediscovered("s", "{}"); }},
            {"sonvekPlatformServiceUndiscovered", [] { return sonvekPlatformServiceUndiscovered("s"); }},
            {"sonvekCreateBridge", [] { return sonvekCreateBridge(R"({"id":"q","groups":["q1","q2"]})"); }},
            {"sonvekDeleteBridge", [] { return sonvekDeleteBridge("q"); }},
            {"sonvekAddGroupTimelineEvent", [] { return sonvekAddGroupTimelineEvent("g", "{}", bytes, 3); }},
            {"sonvekUpdateGroupTimelineEvent", [] { return sonvekUpdateGroupTimelineEvent("g", "{}", nullptr, 10); }},
            {"sonvekDeleteGroupTimelineEvent", [] { return sonvekDeleteGroupTimelineEvent("g", "{}"); }},
            {"sonvekBeginFileRecording", [] { return sonvekBeginFileRecording(R"({"id":"r","fileName":"null"})"); }},
            {"sonvekEndFileRecording", [] { return sonvekEndFileRecording("r"); }},
        };
    }

    std::string bridgeOf(const std::string& id, const std::vector<std::string>& groups)
    {
        nlohmann::json j = {{"id", id}, {"name", id}, {"groups", groups}};
        return j.dump();
    }

    std::vector<std::string> numbered(const std::string& prefix, int n)
    {
        std::vector<std::string> v;
        for (int i = 0; i < n; i++)
            v.push_back(prefix + std::to_string(i));
        return v;
    }

    // An application microphone: instance 1, started unless told otherwise.
    struct Mic
    {
        static int ctl(int16_t, int16_t, SonvekAudioDeviceCtlOp_t op, uintptr_t)
        {
            return (op == eadCreateInstance) ? 1 : 0;
        }
    };

    bool exists(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    class ApiBridgingCallsTest : public ApiCallFixture
    {
    protected:
        ApiBridgingCallsTest()
            : ApiCallFixture({"sv_api_bridging", IDENTITY,
                              R"("audio":{"hardwareEnabled":false,"internalRate":16000,"internalChannels":1},)",
                              R"(,"delayedMicrophoneClosureSecs":0)"})
        {
        }

        // Everything queued before it has reached the engine and its callbacks the application:
        // a bridge that cannot be created answers on the same two queues.
        void barrier()
        {
            const size_t before = count(BRIDGE_CREATE_FAILED);
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateBridge(""));
            ASSERT_TRUE(waitUntil([&] { return count(BRIDGE_CREATE_FAILED) > before; }));
        }
    };
}

// Not initialised: -2 from all eleven. Initialised only: the mission id is taken (and stored, the
// null id as the empty text), the ten others answer -5 and nothing reaches the engine.
TEST_F(ApiBridgingCallsTest, CallsAnswerTheLibraryStateAndOnlyTheMissionIdNeedsNoStart)
{
    for (const NamedCall& c : allCalls())
        EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, c.call()) << c.name;
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, sonvekSetMissionId("m"));

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekInitialize(_policy.c_str(), IDENTITY, _dir.c_str()));
    for (const NamedCall& c : allCalls())
        EXPECT_EQ(SONVEK_RESULT_NOT_STARTED, c.call()) << c.name;
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekSetMissionId("{mission-before-start}"));

    auto missionId = [] {
        std::string id = "<unread>";
        // The calls run in order on "apiCallQ": a task queued behind the mission id sees it stored.
        g_apiCallTaskExecutor.load()->submitAndWait("test", [&id] {
            Engine* e = g_pEngine.load();
            e->getTaskExecutor()->submitAndWait("test", [&id, e] { id = e->getMissionId(); });
        });
        return id;
    };
    EXPECT_EQ("{mission-before-start}", missionId());

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStart());
    sonvekSetLoggingOutputOverride(hook);
    sonvekSetLogLevel(SONVEK_LOG_LEVEL_DEBUG);
    for (const NamedCall& c : allCalls())
        EXPECT_EQ(SONVEK_RESULT_OK, c.call()) << c.name;
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekSetMissionId(nullptr));
    EXPECT_EQ("", missionId());
    ASSERT_NO_FATAL_FAILURE(barrier());

    // The timeline-event requests on a group that does not exist warn and do nothing else; the
    // bridge document never shows in the call's own line.
    for (const char* op : {"addGroupTimelineEvent", "updateGroupTimelineEvent", "deleteGroupTimelineEvent"})
        EXPECT_EQ(1u, hookCount(std::string(op) + "/group 'g' not found")) << op;
    EXPECT_EQ(2u, hookCount("sonvekCreateBridge(-cfg-)"));
    EXPECT_EQ(0u, hookCount("\"groups\":[\"q1\""));
}

// The bridge checks as the application sees them, one row after the other against the bridges the
// earlier rows made.
TEST_F(ApiBridgingCallsTest, BridgeChecksAnswerWithTheirStatus)
{
    ASSERT_NO_FATAL_FAILURE(startApi());
    struct Row
    {
        const char* what;
        std::string text;
        std::string eventId;
        int status;     // 1: created
    };
    const Row rows[] = {
        {"one group", bridgeOf("one", {"a"}), "one", -6},
        {"no groups", bridgeOf("none", {}), "none", -6},
        {"129 groups", bridgeOf("many", numbered("m", 129)), "many", -7},
        {"a case-only duplicate", bridgeOf("dup", {"a", "b", "A"}), "dup", -8},
        {"a-b", bridgeOf("ab", {"a", "b"}), "ab", 1},
        {"an existing id", bridgeOf("ab", {"c", "d"}), "ab", -3},
        {"an id in other letter case is another bridge", bridgeOf("AB", {"e", "f"}), "AB", 1},
        {"b-c", bridgeOf("bc", {"b", "c"}), "bc", 1},
        {"c-a closes a loop", bridgeOf("ca", {"c", "a"}), "ca", -9},
        {"the same pair twice, letter case aside", bridgeOf("ab2", {"B", "a"}), "ab2", -9},
        {"a-d", bridgeOf("ad", {"a", "d"}), "ad", 1},
        {"128 groups", bridgeOf("wide", numbered("w", 128)), "wide", 1},
        {"2 groups", bridgeOf("two", {"x", "y"}), "two", 1},
        {"empty text", "", "", -1},
        {"not a document", "{\"id\":", "", -5},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        Recorder::get().clear();
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateBridge(r.text.c_str()));
        const int field = (r.status == 1) ? BRIDGE_CREATED : BRIDGE_CREATE_FAILED;
        ASSERT_TRUE(waitUntil([&] { return count(BRIDGE_CREATED) + count(BRIDGE_CREATE_FAILED) == 1; }));
        const std::vector<Call> got = callsOf(field);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(r.eventId, got[0].args[0].get<std::string>());
        const nlohmann::json d = nlohmann::json::parse(got[0].args[1].get<std::string>())["bridgeCreationDetail"];
        EXPECT_EQ(r.status, d["status"].get<int>());
        // The detail names the bridge only once its id passed the duplicate test.
        const bool idKnown = r.status != -1 && r.status != -5 && r.status != -3;
        EXPECT_EQ(idKnown ? r.eventId : std::string(), d["id"].get<std::string>());
    }

    // Deleting: an unknown id answers nothing; a bridge answers with its id and empty extra text.
    Recorder::get().clear();
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekDeleteBridge("nope"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekDeleteBridge("ab"));
    ASSERT_TRUE(waitUntil([&] { return count(BRIDGE_DELETED) == 1; }));
    const Call del = callsOf(BRIDGE_DELETED)[0];
    EXPECT_EQ("ab", del.args[0].get<std::string>());
    EXPECT_EQ("", del.args[1].get<std::string>());
    // With a-b gone, c-a no longer closes a loop.
    Recorder::get().clear();
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateBridge(bridgeOf("ca", {"c", "a"}).c_str()));
    ASSERT_TRUE(waitUntil([&] { return count(BRIDGE_CREATED) == 1; }));
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_EQ(0u, count(BRIDGE_DELETED));
}

// A recording on an application microphone gives started and ended and a 16-bit WAVE of the input;
// too long a recording, a duplicate id and a microphone that cannot be opened give failed and no
// file. With the three fields null nothing is called and nothing fails.
TEST_F(ApiBridgingCallsTest, FileRecordingsReportTheirOutcomeToTheFieldsTheHostSet)
{
    ASSERT_NO_FATAL_FAILURE(startApi());

    // No microphone yet: the recording fails at once and leaves nothing.
    const std::string noMic = _dir + "/nomic.wav";
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekBeginFileRecording(("{\"id\":\"n\",\"fileName\":\"" + noMic + "\"}").c_str()));
    ASSERT_TRUE(waitUntil([&] { return count(RECORDING_FAILED) == 1; }));
    EXPECT_EQ("n", callsOf(RECORDING_FAILED)[0].args[0].get<std::string>());
    EXPECT_EQ("{}", callsOf(RECORDING_FAILED)[0].args[1].get<std::string>());
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekEndFileRecording("n"));

    const int16_t mic = sonvekAudioDeviceRegister(
        R"({"samplingRate":16000,"channels":1,"direction":1,"isDefault":true,"name":"app"})", &Mic::ctl);
    ASSERT_GT(mic, 0);

    const std::string wav = _dir + "/rec.wav";
    const std::string tooLong = _dir + "/long.wav";
    const std::string second = _dir + "/second.wav";
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekBeginFileRecording(("{\"id\":\"r1\",\"fileName\":\"" + wav + "\",\"maxMs\":3000}").c_str()));
    ASSERT_TRUE(waitUntil([&] { return count(RECORDING_STARTED) == 1; }));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekBeginFileRecording(("{\"id\":\"r1\",\"fileName\":\"" + second + "\",\"maxMs\":3000}").c_str()));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekBeginFileRecording(("{\"id\":\"long\",\"fileName\":\"" + tooLong + "\",\"maxMs\":60001}").c_str()));
    ASSERT_TRUE(waitUntil([&] { return count(RECORDING_FAILED) == 3; }));

    // Two seconds of a 1 kHz tone in 20 ms frames.
    std::vector<int16_t> frame(320);
    for (int f = 0; f < 100; f++)
    {
        for (int i = 0; i < 320; i++)
            frame[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000 * (f * 320 + i) / 16000.0));
        ASSERT_EQ(0, sonvekAudioDeviceWriteBuffer(mic, 1, frame.data(), 320));
        if (f % 10 == 9)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The writes reach the recording on the engine queue; wait for them before ending.
    g_pEngine.load()->getTaskExecutor()->submitAndWait("test", [] {});

    ASSERT_EQ(SONVEK_RESULT_OK, sonvekEndFileRecording("r1"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekEndFileRecording("long"));
    ASSERT_NO_FATAL_FAILURE(barrier());
    // Only the recording that ran ends; the refused ones were let go when they failed.
    std::vector<std::string> ended;
    for (const Call& c : callsOf(RECORDING_ENDED))
        ended.push_back(c.args[0].get<std::string>());
    EXPECT_EQ((std::vector<std::string>{"r1"}), ended);
    std::vector<std::string> failed;
    for (const Call& c : callsOf(RECORDING_FAILED))
        failed.push_back(c.args[0].get<std::string>());
    EXPECT_EQ((std::vector<std::string>{"n", "r1", "long"}), failed);
    EXPECT_TRUE(exists(wav));
    EXPECT_FALSE(exists(noMic));
    EXPECT_FALSE(exists(tooLong));
    EXPECT_FALSE(exists(second));

    // The file as Python's own reader sees it: channels, bytes a sample, rate, seconds.
    const std::string seen = commandOutput("python3 -c 'import wave,sys; w=wave.open(sys.argv[1]); "
                                           "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), "
                                           "w.getnframes()/w.getframerate())' " + wav);
    EXPECT_EQ(0u, seen.find("1 2 16000 ")) << seen;
    const double seconds = std::atof(seen.substr(seen.rfind(' ') + 1).c_str());
    EXPECT_NEAR(2.0, seconds, 0.1);

    // The same again with the three fields null: silence, and the calls still do their work.
    _events.PFN_SONVEK_AUDIO_RECORDING_STARTED = nullptr;
    _events.PFN_SONVEK_AUDIO_RECORDING_FAILED = nullptr;
    _events.PFN_SONVEK_AUDIO_RECORDING_ENDED = nullptr;
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&_events));
    Recorder::get().clear();
    const std::string quiet = _dir + "/quiet.wav";
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekBeginFileRecording(("{\"id\":\"q\",\"fileName\":\"" + quiet + "\",\"maxMs\":1000}").c_str()));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekBeginFileRecording("{\"id\":\"q2\",\"maxMs\":60001}"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekEndFileRecording("q"));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekEndFileRecording("q2"));
    ASSERT_NO_FATAL_FAILURE(barrier());
    EXPECT_EQ(0u, count(RECORDING_STARTED) + count(RECORDING_FAILED) + count(RECORDING_ENDED));
    EXPECT_TRUE(exists(quiet));
}

// The engine turns a relay link's reports into fields 3 to 7: the link's host as id, the link's
// document as compact text, and for a round trip its "rtMs" and "rating" (those of its connection
// detail, where the link puts them) as the two integers.
TEST_F(ApiBridgingCallsTest, RelayLinkEventsReachTheirFieldsWithTheLinksHost)
{
    ASSERT_NO_FATAL_FAILURE(startApi());
    Engine* engine = g_pEngine.load();
    Leaf leaf(engine, nullptr, "node", "node");
    ConfigurationObjects::KestrixCluster cluster;
    ASSERT_TRUE(cluster.deserialize(R"({"kestrixs":[{"host":{"address":"relay-7.test","port":7443}}]})"));
    leaf.configure(&cluster);
    ASSERT_EQ("relay-7.test", leaf.getHost());

    const nlohmann::json doc = {{"rtMs", 4294967295u}, {"rating", 3}, {"nested", {{"a", {1, 2}}, {"b", "\u00e9"}}}};
    // A round trip as the link reports it: the figures nested in its connection detail.
    const nlohmann::json measured = {{"kestrixConnectionDetail", {{"rtMs", 35}, {"rating", 30}, {"host", "relay-7.test"}}}};
    // Raised on a thread of the link's own, as the link does.
    std::thread link([&] {
        engine->onLeafConnecting(&leaf, nullptr, &doc);
        engine->onLeafPausingConnectionAttempt(&leaf, nullptr, &doc);
        engine->onLeafConnected(&leaf, nullptr, &doc);
        engine->onLeafDisconnected(&leaf, nullptr, &doc);
        engine->onLeafRoundtripReport(&leaf, nullptr, &doc);
        engine->onLeafRoundtripReport(&leaf, nullptr, &measured);
    });
    link.join();
    ASSERT_TRUE(waitUntil([&] { return count(7) == 2; }));

    const std::string compact = doc.dump();
    EXPECT_EQ(std::string::npos, compact.find(' '));
    std::vector<int> order;
    for (const Call& c : Recorder::get().calls())
    {
        if (c.field < 3 || c.field > 7)
            continue;
        order.push_back(c.field);
        EXPECT_EQ("relay-7.test", c.args[0].get<std::string>());
        if (order.size() == 6)
        {
            EXPECT_EQ(measured.dump(), c.args.back().get<std::string>());
            EXPECT_EQ(35u, c.args[1].get<uint32_t>());
            EXPECT_EQ(30u, c.args[2].get<uint32_t>());
            continue;
        }
        EXPECT_EQ(compact, c.args.back().get<std::string>());
        if (c.field == 7)
        {
            const nlohmann::json seen = nlohmann::json::parse(c.args.back().get<std::string>());
            EXPECT_EQ(seen["rtMs"].get<uint32_t>(), c.args[1].get<uint32_t>());
            EXPECT_EQ(seen["rating"].get<uint32_t>(), c.args[2].get<uint32_t>());
        }
    }
    EXPECT_EQ((std::vector<int>{4, 3, 5, 6, 7, 7}), order);
}
