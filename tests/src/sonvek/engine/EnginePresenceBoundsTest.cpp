// A presence group's table of nodes under what other hosts announce, on a running engine in a
// namespace of the test's own: Python sends descriptors from the far end of a veth pair to the
// group's multicast address, as the nodes of a site (or one host posing as many) would, and engines
// on other presence settings share the link. Where a case needs to know what the table does minutes
// from now, it runs the table's expiry step with that time rather than waiting for it.

#include "EngineTestSupport.h"
#include "EngineVethFixture.h"
#include "Group.h"
#include "RecordingGroupSubscriber.h"
#include "UtilsClock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

class GroupTestAccess
{
public:
    static uint64_t refusedNodes(Group& g) { return g._presence.refusedNodeCount(); }
    static uint64_t heldHorizons(Group& g) { return g._presence.heldHorizonCount(); }
    static uint64_t crowdedOut(Group& g) { return g._presence.crowdedOutCount(); }
    // The expiry step of housekeeping, as it would run at that monotonic time.
    static void expireAt(Group& g, uint64_t nowMs) { g._presence.dropStaleNodes(nowMs); }
    static bool tracks(Group& g, const std::string& nodeId) { return g._presence._nodes.count(nodeId) != 0; }
    static uint64_t nextAnnouncementAt(Group& g) { return g._presence._nextPdSendTs; }
};

namespace
{
    constexpr const char* SENDER_ADDRESS = "10.79.0.2";
    constexpr int SENDER_PORT = 31977;

    // Keeps the node events' descriptors besides recording them.
    class NodeRecorder : public RecordingGroupSubscriber
    {
    public:
        struct Node
        {
            char kind;          // 'D', 'R' or 'U'
            std::string json;
        };

        void onGroupNodeDiscovered(const char* id, const char* j, const char* x) override
        {
            keep('D', j);
            RecordingGroupSubscriber::onGroupNodeDiscovered(id, j, x);
        }
        void onGroupNodeRediscovered(const char* id, const char* j, const char* x) override
        {
            keep('R', j);
            RecordingGroupSubscriber::onGroupNodeRediscovered(id, j, x);
        }
        void onGroupNodeUndiscovered(const char* id, const char* j, const char* x) override
        {
            keep('U', j);
            RecordingGroupSubscriber::onGroupNodeUndiscovered(id, j, x);
        }

        // The events of one node, by its id.
        std::vector<Node> of(const std::string& nodeId)
        {
            std::lock_guard<std::mutex> g(_nodeLock);
            std::vector<Node> out;
            for (const Node& n : _nodes)
            {
                json d = json::parse(n.json, nullptr, false);
                if (d.is_object() && d["identity"].value("nodeId", "") == nodeId)
                    out.push_back(n);
            }
            return out;
        }

    private:
        void keep(char kind, const char* j)
        {
            std::lock_guard<std::mutex> g(_nodeLock);
            _nodes.push_back(Node{kind, j != nullptr ? j : ""});
        }
        std::mutex _nodeLock;
        std::vector<Node> _nodes;
    };

    std::string nodeId(int n, const char* salt = "5e9d0c11")
    {
        char b[64];
        snprintf(b, sizeof(b), "{%s-0000-4000-8000-%012x}", salt, n);
        return b;
    }
}

class EnginePresenceBoundsTest : public EngineTest::VethEngineFixture<NodeRecorder>
{
protected:
    EnginePresenceBoundsTest() : VethEngineFixture("10.79.0.1/24", "10.79.0.2/24") {}

    // A joined presence group on its own address, with these presence settings.
    void presenceGroup(const std::string& id, const std::string& address, int port, const json& presence)
    {
        ASSERT_NO_FATAL_FAILURE(startWith(vethPolicy()));
        json g = {{"id", id}, {"type", 2}, {"rx", {{"address", address}, {"port", port}}},
                  {"tx", {{"address", address}, {"port", port}}}, {"presence", presence}};
        ASSERT_TRUE(create(g));
        ASSERT_TRUE(joinConnected(id));
        _address = address;
        _port = port;
        // Our own entry comes first.
        ASSERT_TRUE(rec.waitFor("GroupNodeDiscovered", id));
    }

    // Descriptors from the far end (presence_sender.py's arguments after the count).
    void send(int count, const std::string& args)
    {
        const std::string cmd = "python3 " + std::string(SV_TEST_SOURCE_DIR) + "/presence_sender.py " + _address + " " +
                                std::to_string(_port) + " " + SENDER_ADDRESS + " " + std::to_string(count) +
                                " --from " + std::to_string(SENDER_PORT) + " " + args;
        int status = -1;
        nsB.exec(cmd, &status);
        ASSERT_EQ(status, 0) << cmd;
    }

    template <typename T>
    T onGroup(const std::string& id, T (*fn)(Group&))
    {
        T v{};
        onEngineQueue([&] { v = fn(*engine->getGroup(id.c_str())); });
        return v;
    }

    size_t tracked(const std::string& id)
    {
        size_t n = 0;
        onEngineQueue([&] { n = engine->getGroup(id.c_str())->getTrackedNodeCount(); });
        return n;
    }

    // Waits until the table holds n nodes (our own included); the datagrams are queued by then.
    bool trackedReaches(const std::string& id, size_t n)
    {
        return EngineTest::eventually([&] { return tracked(id) == n; });
    }

    // Runs the group's expiry step as housekeeping would run it at that monotonic time.
    void expireAt(const std::string& id, uint64_t nowMs)
    {
        onEngineQueue([&] { GroupTestAccess::expireAt(*engine->getGroup(id.c_str()), nowMs); });
    }

    bool tracks(const std::string& id, const std::string& node)
    {
        bool t = false;
        onEngineQueue([&] { t = GroupTestAccess::tracks(*engine->getGroup(id.c_str()), node); });
        return t;
    }

    // The promised horizon (nextUpdate - ts) in the node's first event.
    long firstHorizon(const std::string& node)
    {
        const auto events = rec.of(node);
        if (events.empty())
            return -1;
        json d = json::parse(events[0].json);
        return d["nextUpdate"].get<long>() - d["ts"].get<long>();
    }

    // Warning lines that hold the text.
    std::vector<std::string> warningsWith(const std::string& text)
    {
        std::vector<std::string> out;
        for (const std::string& line : log.texts(ILogger::warning))
            if (line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }

    std::string _address;
    int _port = 0;
};

namespace
{
    // A further engine on the link, with its own recorder and data directory; stopped when it goes.
    struct LinkEngine
    {
        NodeRecorder rec;
        Engine* engine = nullptr;
        std::string nodeId;
        int periodSecs = 30;
        bool farEnd = false;
        ~LinkEngine() { EngineTest::haltEngine(engine); }

        void onQueue(const std::function<void()>& fn) { engine->getTaskExecutor()->submitAndWait("test", fn); }
    };
}

// The table keeps presence.maxNodes other nodes: a new node beyond them is dropped whole (no
// discovered event, its departure ignored), counted, and named with the bound and its sender in one
// warning however many follow; nodes already tracked are still heard, and once one departs there is
// room again.
TEST_F(EnginePresenceBoundsTest, FullTableRefusesNewNodesCountsThemAndTakesThemOnceThereIsRoom)
{
    ASSERT_NO_FATAL_FAILURE(presenceGroup("p", "239.7.79.1", 31791, {{"maxNodes", 5}}));
    send(8, "");
    ASSERT_TRUE(EngineTest::eventually([&] { return onGroup("p", GroupTestAccess::refusedNodes) == 3; }))
        << onGroup("p", GroupTestAccess::refusedNodes);
    EXPECT_EQ(tracked("p"), 6u);
    EXPECT_EQ(rec.count("GroupNodeDiscovered", "p"), 6u);
    for (int n = 5; n < 8; n++)
        EXPECT_TRUE(rec.of(nodeId(n)).empty()) << nodeId(n);

    const auto warned = log.texts(ILogger::warning);
    size_t refusalLines = 0;
    for (const std::string& line : warned)
    {
        if (line.find("presence.maxNodes") == std::string::npos)
            continue;
        refusalLines++;
        EXPECT_NE(line.find(nodeId(5)), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(SENDER_ADDRESS) + ":" + std::to_string(SENDER_PORT)), std::string::npos) << line;
        EXPECT_NE(line.find("5 nodes are tracked already"), std::string::npos) << line;
    }
    EXPECT_EQ(refusalLines, 1u);

    // Tracked nodes are still heard; a refused node's departure is nobody's business.
    // (In this order: once node 4 is heard again, the departure before it has been handled.)
    send(1, "--first 6 --depart");
    send(2, "--first 3");
    ASSERT_TRUE(EngineTest::eventually([&] { return rec.of(nodeId(3)).size() == 2 && rec.of(nodeId(4)).size() == 2; }));
    EXPECT_EQ(rec.of(nodeId(4))[1].kind, 'R');
    EXPECT_EQ(rec.count("GroupNodeUndiscovered", "p"), 0u);
    EXPECT_EQ(onGroup("p", GroupTestAccess::refusedNodes), 3u);

    // A departure makes room, and the next new node is taken.
    send(1, "--first 0 --depart");
    ASSERT_TRUE(rec.waitFor("GroupNodeUndiscovered", "p"));
    send(1, "--first 7");
    ASSERT_TRUE(rec.waitFor("GroupNodeDiscovered", "p", 7));
    EXPECT_EQ(rec.of(nodeId(7)).size(), 1u);
    EXPECT_EQ(tracked("p"), 6u);
    EXPECT_EQ(onGroup("p", GroupTestAccess::refusedNodes), 3u);
}

// A node is held to the horizon it promises, not to what this group's own settings would promise:
// on a group with a 1 s period and room for 10 nodes, a node promising 900 s (a node announcing
// every 10 minutes) is believed whole. Only a promise beyond twenty minutes is held, to 1200 s,
// counted and named in one warning with its sender, and the application is told the held horizon.
// A silent node ages out one and a half horizons after it was heard: at 4.5 s for a promise of 3 s,
// after 1350 s for 900 s and after 1800 s for the held one, with its last descriptor.
TEST_F(EnginePresenceBoundsTest, EachNodeIsHeldToItsOwnPromiseUpToTwentyMinutesAndAgesOutWhenSilent)
{
    ASSERT_NO_FATAL_FAILURE(presenceGroup("p", "239.7.79.2", 31792, {{"intervalSecs", 1}, {"maxNodes", 10}}));
    constexpr long SIXTY_THREE_YEARS = 63L * 365 * 24 * 3600;
    const uint64_t sentFrom = Utils::getTickMs();
    send(1, "--horizon " + std::to_string(SIXTY_THREE_YEARS));
    send(1, "--first 1 --horizon 3");
    send(1, "--first 2 --horizon 900");
    ASSERT_TRUE(rec.waitFor("GroupNodeDiscovered", "p", 4));
    const uint64_t sentTo = Utils::getTickMs();
    EXPECT_EQ(onGroup("p", GroupTestAccess::heldHorizons), 1u);
    EXPECT_EQ(firstHorizon(nodeId(0)), 1200);
    EXPECT_EQ(firstHorizon(nodeId(1)), 3);
    EXPECT_EQ(firstHorizon(nodeId(2)), 900);

    const auto held = warningsWith("held to");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0].find(nodeId(0)), std::string::npos) << held[0];
    EXPECT_NE(held[0].find(std::string(SENDER_ADDRESS) + ":" + std::to_string(SENDER_PORT)), std::string::npos) << held[0];
    EXPECT_NE(held[0].find("in " + std::to_string(SIXTY_THREE_YEARS) + " s: held to 1200 s"), std::string::npos) << held[0];

    // The short promise runs out for real.
    ASSERT_TRUE(rec.waitFor("GroupNodeUndiscovered", "p", 1, std::chrono::milliseconds(30000)));
    EXPECT_GE(Utils::getTickMs() - sentFrom, 4400u);
    ASSERT_EQ(rec.of(nodeId(1)).size(), 2u);
    EXPECT_EQ(rec.of(nodeId(1))[1].kind, 'U');

    // The long ones, at the times they reach.
    expireAt("p", sentFrom + 1340 * 1000);
    EXPECT_TRUE(tracks("p", nodeId(0)));
    EXPECT_TRUE(tracks("p", nodeId(2)));
    expireAt("p", sentTo + 1351 * 1000);
    EXPECT_TRUE(tracks("p", nodeId(0)));
    EXPECT_FALSE(tracks("p", nodeId(2)));
    expireAt("p", sentFrom + 1790 * 1000);
    EXPECT_TRUE(tracks("p", nodeId(0)));
    expireAt("p", sentTo + 1801 * 1000);
    EXPECT_FALSE(tracks("p", nodeId(0)));
    ASSERT_TRUE(rec.waitFor("GroupNodeUndiscovered", "p", 3));
    const auto node0 = rec.of(nodeId(0));
    ASSERT_EQ(node0.size(), 2u);
    EXPECT_EQ(node0[1].kind, 'U');
    EXPECT_EQ(node0[1].json, node0[0].json);
    EXPECT_EQ(tracked("p"), 1u);
}

// A full table lets a node go once it has been silent for two minutes, whatever it promised, so
// that made-up ids cannot hold the table against a newcomer: of four nodes promising 900 s in a
// table of four, the two heard again since are kept, the two silent ones go with their undiscovered
// events and one warning, and the node the full table turned away is taken at its next word.
TEST_F(EnginePresenceBoundsTest, FullTableLetsNodesSilentForTwoMinutesGoAndTakesTheNewcomer)
{
    ASSERT_NO_FATAL_FAILURE(presenceGroup("p", "239.7.79.4", 31794, {{"maxNodes", 4}}));
    const uint64_t firstFrom = Utils::getTickMs();
    send(4, "--horizon 900");
    ASSERT_TRUE(trackedReaches("p", 5));
    const uint64_t firstTo = Utils::getTickMs();
    send(1, "--first 4 --horizon 900");
    ASSERT_TRUE(EngineTest::eventually([&] { return onGroup("p", GroupTestAccess::refusedNodes) == 1; }));

    // Nodes 0 and 1 speak again a few seconds later.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    send(2, "--horizon 900");
    ASSERT_TRUE(EngineTest::eventually([&] { return rec.of(nodeId(0)).size() == 2 && rec.of(nodeId(1)).size() == 2; }));

    // Within two minutes of silence everyone stays.
    expireAt("p", firstFrom + 115 * 1000);
    EXPECT_EQ(tracked("p"), 5u);
    EXPECT_EQ(rec.count("GroupNodeUndiscovered", "p"), 0u);

    expireAt("p", firstTo + 121 * 1000);
    ASSERT_TRUE(rec.waitFor("GroupNodeUndiscovered", "p", 2));
    EXPECT_EQ(tracked("p"), 3u);
    for (int n : {0, 1})
        EXPECT_TRUE(tracks("p", nodeId(n))) << n;
    for (int n : {2, 3})
    {
        const auto events = rec.of(nodeId(n));
        ASSERT_EQ(events.size(), 2u) << n;
        EXPECT_EQ(events[1].kind, 'U');
        EXPECT_EQ(events[1].json, events[0].json);
    }
    EXPECT_EQ(onGroup("p", GroupTestAccess::crowdedOut), 2u);
    const auto letGo = warningsWith("silent for");
    ASSERT_EQ(letGo.size(), 1u);
    EXPECT_NE(letGo[0].find("presence.maxNodes 4"), std::string::npos) << letGo[0];

    send(1, "--first 4 --horizon 900");
    ASSERT_TRUE(EngineTest::eventually([&] { return tracks("p", nodeId(4)); }));
    EXPECT_EQ(rec.of(nodeId(4)).at(0).kind, 'D');
    EXPECT_EQ(onGroup("p", GroupTestAccess::refusedNodes), 1u);
}

// Engines on different presence settings share one link: on this end a receiver on a 1 s period
// with room for 20 nodes and one on the defaults, on the far end nodes announcing every 4, 10, 120,
// 300 and 600 s (several times and ten times less often than either receiver). Each holds every
// other to the horizon that one promised: while all announce on time nobody is reported gone, no
// horizon is held, and at the moment each node's next announcement is due every engine across the
// link still holds it.
TEST_F(EnginePresenceBoundsTest, EnginesOnDifferentSettingsNeverDropEachOtherWhileTheyAnnounceOnTime)
{
    // Without a minimum spacing, whoever joined first answers each later join within seconds rather
    // than at its own period.
    ASSERT_NO_FATAL_FAILURE(
        presenceGroup("p", "239.7.79.5", 31795, {{"intervalSecs", 1}, {"maxNodes", 20}, {"minIntervalSecs", 0}}));
    const json groupDoc = {{"id", "p"}, {"type", 2}, {"rx", {{"address", _address}, {"port", _port}}},
                           {"tx", {{"address", _address}, {"port", _port}}}};

    // This engine first, then the defaults beside it and the nodes across the link.
    std::vector<std::unique_ptr<LinkEngine>> others;
    struct Member
    {
        Engine* engine;
        NodeRecorder* rec;
        std::string nodeId;
        int periodSecs;
        bool farEnd;
    };
    std::vector<Member> members = {{engine, &rec, engine->getEngineUserIdentity()->nodeId, 1, false}};
    for (int period : {30, 4, 10, 120, 300, 600})
    {
        auto e = std::make_unique<LinkEngine>();
        e->periodSecs = period;
        e->farEnd = (period != 30);
        const std::string data = dir.path() + "/every" + std::to_string(period);
        ASSERT_EQ(EngineTest::run("mkdir -p " + data), 0);
        auto launch = [&] {
            e->engine = EngineTest::launchEngine(EngineTest::enginePolicy(data, e->farEnd ? veth->nameB() : veth->nameA()), &e->rec);
        };
        if (e->farEnd)
            ASSERT_TRUE(nsB.run(launch));
        else
            launch();
        ASSERT_NE(e->engine, nullptr) << period;
        e->nodeId = e->engine->getEngineUserIdentity()->nodeId;
        json doc = groupDoc;
        doc["presence"] = {{"minIntervalSecs", 0}};
        if (period != 30)
            doc["presence"]["intervalSecs"] = period;
        e->engine->createGroup(doc.dump().c_str());
        ASSERT_TRUE(e->rec.waitFor("GroupCreated", "p")) << period;
        e->engine->joinGroup("p");
        ASSERT_TRUE(e->rec.waitFor("GroupConnected", "p")) << period;
        members.push_back({e->engine, &e->rec, e->nodeId, period, e->farEnd});
        others.push_back(std::move(e));
    }

    // Everyone across the link knows everyone.
    for (const Member& r : members)
    {
        for (const Member& n : members)
        {
            if (r.farEnd != n.farEnd)
            {
                ASSERT_TRUE(EngineTest::eventually([&] { return !r.rec->of(n.nodeId).empty(); }))
                    << "every" << r.periodSecs << " never heard every" << n.periodSecs;
            }
        }
    }

    // Long enough for the 1 s receiver to hear the 4 s and 10 s nodes twice over, and to be out of
    // news of the rest for many of its own periods.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    for (const Member& r : members)
    {
        EXPECT_EQ(r.rec->count("GroupNodeUndiscovered", "p"), 0u) << "every" << r.periodSecs << " reported a node gone";
        uint64_t heldHorizons = 0;
        r.engine->getTaskExecutor()->submitAndWait("test", [&] { heldHorizons = GroupTestAccess::heldHorizons(*r.engine->getGroup("p")); });
        EXPECT_EQ(heldHorizons, 0u) << "every" << r.periodSecs;
    }

    // Then time runs on for each node until its next announcement is due (plus a second for the
    // housekeeping tick that sends it and the wire): every engine across the link still holds it.
    std::vector<Member> byPeriod = members;
    std::sort(byPeriod.begin(), byPeriod.end(), [](const Member& a, const Member& b) { return a.periodSecs < b.periodSecs; });
    for (const Member& n : byPeriod)
    {
        uint64_t due = 0;
        n.engine->getTaskExecutor()->submitAndWait("test", [&] { due = GroupTestAccess::nextAnnouncementAt(*n.engine->getGroup("p")); });
        for (const Member& r : members)
        {
            if (r.farEnd == n.farEnd)
                continue;
            bool held = false;
            r.engine->getTaskExecutor()->submitAndWait("test", [&] {
                Group& g = *r.engine->getGroup("p");
                GroupTestAccess::expireAt(g, due + 1000);
                held = GroupTestAccess::tracks(g, n.nodeId);
            });
            EXPECT_TRUE(held) << "every" << r.periodSecs << " let every" << n.periodSecs << " go before its next announcement";
        }
    }
}

// A large site: 2,000 nodes, each promising what a node of a 2,000-node site promises with the
// default period, stay whole under the default settings: every one tracked and reported once, none
// refused, no horizon held, no warning. The site announces twice, as it does a period apart: a
// socket holds about 160 of these descriptors, so a receiving thread kept off its core for half a
// second on a loaded machine loses a few in the kernel, and only the next round makes them good.
TEST_F(EnginePresenceBoundsTest, LargeGenuineSiteStaysWholeUnderTheDefaults)
{
    constexpr int SITE = 2000;
    ASSERT_NO_FATAL_FAILURE(presenceGroup("p", "239.7.79.3", 31793, json::object()));
    for (int round = 0; round < 2; round++)
        send(SITE, "--site-of " + std::to_string(SITE) + " --interval 30 --rate 400");
    ASSERT_TRUE(trackedReaches("p", SITE + 1)) << tracked("p");
    ASSERT_TRUE(rec.waitFor("GroupNodeDiscovered", "p", SITE + 1));
    EXPECT_EQ(rec.count("GroupNodeDiscovered", "p"), static_cast<size_t>(SITE + 1));
    EXPECT_EQ(onGroup("p", GroupTestAccess::refusedNodes), 0u);
    EXPECT_EQ(onGroup("p", GroupTestAccess::heldHorizons), 0u);
    EXPECT_EQ(rec.count("GroupNodeUndiscovered", "p"), 0u);
    for (const std::string& line : log.texts(ILogger::warning))
        EXPECT_EQ(line.find("presence."), std::string::npos) << line;
}
