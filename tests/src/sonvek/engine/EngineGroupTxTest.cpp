// The engine's transmit and receive requests for one group and the state events the groups raise:
// what the application hears for ids that name no group, and the once-per-transmission rule of
// transmit started/ended with the engine's own end of transmit in between.

#include "EngineTestSupport.h"
#include "Group.h"
#include "NetTestSupport.h"
#include "RecordingGroupSubscriber.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

using nlohmann::json;

namespace
{
    // Keeps the signposts too: the object and the event text of each.
    class SignpostLogger : public CapturingLogger
    {
    public:
        void signpostEvent(const void* ctx, const char* eventName, const char* format, ...) override
            __attribute__((format(printf, 4, 5)))
        {
            std::lock_guard<std::mutex> g(_signpostLock);
            _signposts.push_back({ctx, std::string(eventName) + ":" + format});
        }

        size_t signposts(const void* ctx, const std::string& text)
        {
            std::lock_guard<std::mutex> g(_signpostLock);
            size_t n = 0;
            for (const auto& s : _signposts)
                n += (s.first == ctx && s.second == text);
            return n;
        }

        size_t allSignposts()
        {
            std::lock_guard<std::mutex> g(_signpostLock);
            return _signposts.size();
        }

    private:
        std::mutex _signpostLock;
        std::vector<std::pair<const void*, std::string>> _signposts;
    };

    json audioGroup(const std::string& id, int port)
    {
        return json{{"id", id},
                    {"type", 1},
                    {"name", id},
                    {"rx", {{"address", "239.7.9.1"}, {"port", port}}},
                    {"tx", {{"address", "239.7.9.1"}, {"port", port}}},
                    {"txAudio", {{"encoder", 1}, {"enabled", true}}},
                    {"audio", {{"enabled", false}}}};
    }

    const std::set<std::string> STATE_EVENTS = {
        "GroupTxStarted", "GroupTxEnded", "GroupTxFailed", "GroupTxUsurpedByPriority", "GroupMaxTxTimeExceeded",
        "GroupRxStarted", "GroupRxEnded", "GroupRxMuted", "GroupRxUnmuted", "GroupTxMuted", "GroupTxUnmuted"};
}

class EngineGroupTxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        json policy = EngineTest::enginePolicy(dir.path(), "lo");
        // The housekeeper keeps its own pace here.
        policy["internals"].erase("housekeeperIntervalMs");
        engine = EngineTest::launchEngine(policy, &rec);
        ASSERT_NE(engine, nullptr);
    }

    void TearDown() override { EngineTest::haltEngine(engine); }

    // Everything posted before it has run when this returns: events and requests share the queue.
    void drain()
    {
        ASSERT_TRUE(engine->getTaskExecutor()->submitAndWait("test.drain", [] {}));
    }

    void create(const std::string& id, int port)
    {
        engine->createGroup(audioGroup(id, port).dump().c_str());
        ASSERT_TRUE(rec.waitFor("GroupCreated", id));
    }

    const void* groupObject(const std::string& id)
    {
        const void* p = nullptr;
        engine->getTaskExecutor()->submitAndWait("test.lookup", [&] { p = engine->getGroup(id.c_str()); });
        return p;
    }

    // The state events one group got, in order, since the last call.
    std::vector<std::string> newStateEvents(const std::string& id)
    {
        std::vector<std::string> all;
        for (const auto& e : rec.events())
            if (e.id == id && STATE_EVENTS.count(e.name))
                all.push_back(e.name);
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen[id], all.size())), all.end());
        seen[id] = all.size();
        return fresh;
    }

    SignpostLogger log;
    EngineTest::TempDir dir;
    RecordingGroupSubscriber rec;
    Engine* engine = nullptr;
    std::map<std::string, size_t> seen;
};

// Only the two begin requests answer an unknown id, with -9 and nothing else set; the others only
// log their warning. Every request is made, then the queue drained, so a stray event would show.
TEST_F(EngineGroupTxTest, RequestsForAnUnknownGroupAnswerOnlyForBegin)
{
    struct Case
    {
        const char* warning;
        std::function<void(const char*)> request;
        bool failureEvent;
    } cases[] = {
        {"beginGroupTx/group 'nope' not found", [&](const char* id) { engine->beginGroupTx(id, 300, 65537); }, true},
        {"beginGroupTxAdvanced/group 'nope' not found",
         [&](const char* id) { engine->beginGroupTxAdvanced(id, "{\"priority\":3}", true); }, true},
        {"endGroupTx/group 'nope' not found", [&](const char* id) { engine->endGroupTx(id); }, false},
        {"setGroupRxTag/group 'nope' not found", [&](const char* id) { engine->setGroupRxTag(id, 7); }, false},
        {"muteGroupRx/group 'nope' not found", [&](const char* id) { engine->muteGroupRx(id); }, false},
        {"unmuteGroupRx/group 'nope' not found", [&](const char* id) { engine->unmuteGroupRx(id); }, false},
        {"muteGroupTx/group 'nope' not found", [&](const char* id) { engine->muteGroupTx(id); }, false},
        {"unmuteGroupTx/group 'nope' not found", [&](const char* id) { engine->unmuteGroupTx(id); }, false},
        {"setGroupRxVolume/group 'nope' not found", [&](const char* id) { engine->setGroupRxVolume(id, -5, 250); }, false},
        {"setGroupRules/group 'nope' not found", [&](const char* id) { engine->setGroupRules(id, "{}"); }, false},
    };
    ASSERT_NO_FATAL_FAILURE(create("g-known", 31001));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.warning);
        const size_t before = rec.events().size();
        c.request("nope");
        ASSERT_NO_FATAL_FAILURE(drain());
        std::vector<RecordingGroupSubscriber::Event> events = rec.events();
        ASSERT_EQ(events.size(), before + (c.failureEvent ? 1 : 0));
        if (c.failureEvent)
        {
            EXPECT_EQ(events.back().name, "GroupTxFailed");
            EXPECT_EQ(events.back().id, "nope");
            // Independent reader of the detail: every member but id and status is 0 or left out.
            const std::string fn = dir.path() + "/detail.json";
            EngineTest::writeFile(fn, events.back().json);
            EXPECT_EQ(commandOutput("python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))[\"groupTxDetail\"]; "
                                    "print(d[\"id\"], d[\"status\"], *[d.get(k, 0) for k in "
                                    "(\"localPriority\", \"remotePriority\", \"nonFdxMsHangRemaining\", \"txId\")])' " +
                                    fn + " 2>&1"),
                      "nope -9 0 0 0 0\n");
        }
        EXPECT_EQ(log.count(c.warning), 1u);
    }
    EXPECT_TRUE(rec.namesFor("g-known") == std::vector<std::string>{"GroupCreated"});
}

// A registered group gets each request, with the values unchanged (no range test at this layer).
TEST_F(EngineGroupTxTest, RequestsReachTheRegisteredGroupWithTheirValues)
{
    ASSERT_NO_FATAL_FAILURE(create("g1", 31002));
    engine->beginGroupTx("g1", 300, 65537);
    engine->beginGroupTxAdvanced("g1", "{}", false);
    engine->setGroupRxTag("g1", 65535);
    engine->muteGroupRx("g1");
    engine->unmuteGroupRx("g1");
    engine->muteGroupTx("g1");
    engine->unmuteGroupTx("g1");
    engine->setGroupRxVolume("g1", -1, 1000);
    engine->setGroupRules("g1", "not json");
    engine->endGroupTx("g1");
    ASSERT_NO_FATAL_FAILURE(drain());
    for (const char* line : {"beginGroupTx/starting tx on group 'g1' with priority 300",
                             "beginGroupTxAdvanced/starting tx on group 'g1'", "setGroupRxTag/set rx tag on group 'g1'",
                             "muteGroupRx/mute rx on group 'g1'", "unmuteGroupRx/unmute rx on group 'g1'",
                             "muteGroupTx/mute tx on group 'g1'", "unmuteGroupTx/unmute tx on group 'g1'",
                             "setGroupRxVolume/set rx volume on group 'g1' : -1,1000",
                             "setGroupRules setting rules on group 'g1'", "endGroupTx/ending tx on group 'g1'"})
    {
        EXPECT_EQ(log.count(line), 1u) << line;
    }
    EXPECT_EQ(log.count("group 'g1' not found"), 0u);
}

// The transmit notification flag, step by step: what each event or request delivers to the
// subscriber, with the signposts each leaves.
TEST_F(EngineGroupTxTest, TransmitStartedAndEndedReachTheApplicationOncePerTransmission)
{
    ASSERT_NO_FATAL_FAILURE(create("g1", 31003));
    const void* g1 = groupObject("g1");
    ASSERT_NE(g1, nullptr);
    typedef std::vector<std::string> Names;

    struct Step
    {
        const char* what;
        std::function<void()> act;
        Names delivered;
    } steps[] = {
        {"ended before any start", [&] { engine->onGroupTxEnded("g1", "{}"); }, {}},
        {"started", [&] { engine->onGroupTxStarted("g1", "{\"n\":1}"); }, {"GroupTxStarted"}},
        {"started again", [&] { engine->onGroupTxStarted("g1", "{\"n\":2}"); }, {}},
        {"failed, usurped, max time leave the flag",
         [&] {
             engine->onGroupTxFailed("g1", nullptr);
             engine->onGroupTxUsurpedByPriority("g1", nullptr);
             engine->onGroupMaxTxTimeExceeded("g1", nullptr);
         },
         {"GroupTxFailed", "GroupTxUsurpedByPriority", "GroupMaxTxTimeExceeded"}},
        {"ended", [&] { engine->onGroupTxEnded("g1", "{}"); }, {"GroupTxEnded"}},
        {"ended again", [&] { engine->onGroupTxEnded("g1", "{}"); }, {}},
        {"started after an end", [&] { engine->onGroupTxStarted("g1", "{}"); }, {"GroupTxStarted"}},
        {"the engine's end, then the group's own ended event",
         [&] {
             engine->endGroupTx("g1");
             engine->onGroupTxEnded("g1", "{}");
         },
         {"GroupTxEnded"}},
        {"a second end request", [&] { engine->endGroupTx("g1"); }, {}},
        {"receive and mute events come every time",
         [&] {
             for (int i = 0; i < 2; i++)
             {
                 engine->onGroupRxStarted("g1", nullptr);
                 engine->onGroupRxEnded("g1", nullptr);
                 engine->onGroupRxMuted("g1", nullptr);
                 engine->onGroupRxUnmuted("g1", nullptr);
                 engine->onGroupTxMuted("g1", nullptr);
                 engine->onGroupTxUnmuted("g1", nullptr);
             }
         },
         {"GroupRxStarted", "GroupRxEnded", "GroupRxMuted", "GroupRxUnmuted", "GroupTxMuted", "GroupTxUnmuted",
          "GroupRxStarted", "GroupRxEnded", "GroupRxMuted", "GroupRxUnmuted", "GroupTxMuted", "GroupTxUnmuted"}},
        {"a start nobody hears leaves the flag clear",
         [&] {
             engine->setGroupNotificationSubscriber(nullptr);
             engine->onGroupTxStarted("g1", "{}");
             engine->setGroupNotificationSubscriber(&rec);
             engine->onGroupTxEnded("g1", "{}");
         },
         {}},
        {"then a start is heard again", [&] { engine->onGroupTxStarted("g1", "{}"); }, {"GroupTxStarted"}},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        s.act();
        ASSERT_NO_FATAL_FAILURE(drain());
        EXPECT_EQ(newStateEvents("g1"), s.delivered);
    }

    // The engine's own end carries its detail; the group's detail and null extras pass unchanged.
    std::vector<std::string> endedDetails;
    for (const auto& e : rec.events())
    {
        if (e.id != "g1") continue;
        if (e.name == "GroupTxEnded") endedDetails.push_back(e.json);
        if (e.name == "GroupTxFailed" || e.name == "GroupRxStarted")
        {
            EXPECT_TRUE(e.json.empty() && !e.jsonWasNull);
        }
    }
    ASSERT_EQ(endedDetails.size(), 2u);
    EXPECT_EQ(endedDetails[0], "{}");
    json d = json::parse(endedDetails[1])["groupTxDetail"];
    EXPECT_EQ(d["id"], "g1");
    EXPECT_EQ(d["status"], 2);
    EXPECT_EQ(rec.jsonOf("GroupTxStarted", "g1"), "{\"n\":1}");

    // Signposts: every started/ended and receive/mute event left one, also the dropped ones and the
    // one raised without a subscriber; failed, usurped and max time leave none.
    EXPECT_EQ(log.signposts(g1, "Engine:onGroupTxStarted"), 5u);
    EXPECT_EQ(log.signposts(g1, "Engine:onGroupTxEnded"), 5u);
    EXPECT_EQ(log.signposts(g1, "Engine:onGroupRxMuted"), 2u);
    EXPECT_EQ(log.signposts(g1, "Engine:onGroupTxUnmuted"), 2u);
    EXPECT_EQ(log.signposts(g1, "Engine:onGroupTxFailed"), 0u);
    EXPECT_EQ(log.signposts(g1, "Engine:onGroupTxUsurpedByPriority"), 0u);
    EXPECT_EQ(log.signposts(g1, "Engine:onGroupMaxTxTimeExceeded"), 0u);
}

// A group deleted while it transmits: its ended event finds no group and is dropped without a
// signpost; a group made again under the same id starts with the flag clear.
TEST_F(EngineGroupTxTest, DeletedGroupDropsItsEventsAndANewOneStartsClear)
{
    ASSERT_NO_FATAL_FAILURE(create("g2", 31004));
    engine->onGroupTxStarted("g2", "{}");
    ASSERT_NO_FATAL_FAILURE(drain());
    ASSERT_EQ(newStateEvents("g2"), std::vector<std::string>{"GroupTxStarted"});

    const size_t signpostsBefore = log.allSignposts();
    engine->deleteGroup("g2");
    engine->onGroupTxEnded("g2", "{}");
    engine->onGroupRxStarted("never-made", "{}");
    ASSERT_TRUE(rec.waitFor("GroupDeleted", "g2"));
    ASSERT_NO_FATAL_FAILURE(drain());
    EXPECT_TRUE(newStateEvents("g2").empty());
    EXPECT_EQ(rec.count("GroupRxStarted", "never-made"), 0u);
    EXPECT_EQ(log.allSignposts(), signpostsBefore);

    ASSERT_NO_FATAL_FAILURE(create("g2", 31004));
    engine->onGroupTxEnded("g2", "{}");
    engine->onGroupTxStarted("g2", "{}");
    ASSERT_NO_FATAL_FAILURE(drain());
    EXPECT_EQ(newStateEvents("g2"), std::vector<std::string>{"GroupTxStarted"});
}
