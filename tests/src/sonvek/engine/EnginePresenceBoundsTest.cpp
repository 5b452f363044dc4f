// A presence group's table of nodes under what other hosts announce, on a running engine in a
// namespace of the test's own: Python sends descriptors from the far end of a veth pair to the
// group's multicast address, as the nodes of a site (or one host posing as many) would.

#include "EngineTestSupport.h"
#include "EngineVethFixture.h"
#include "Group.h"
#include "RecordingGroupSubscriber.h"

#include <nlohmann/json.hpp>

#include <chrono>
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

    std::string _address;
    int _port = 0;
};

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

// A node that promises its next announcement 63 years on is held to what a node with this group's
// settings promises at the longest (period 1 s, 10 nodes at most: 4 s), counted and named in a
// warning; the application is told the held horizon, and the node, silent, ages out one and a half
// horizons later with its undiscovered event. A horizon within the bound is left as sent.
TEST_F(EnginePresenceBoundsTest, HorizonBeyondTheSettingsIsHeldAndTheSilentNodeAgesOut)
{
    ASSERT_NO_FATAL_FAILURE(presenceGroup("p", "239.7.79.2", 31792, {{"intervalSecs", 1}, {"maxNodes", 10}}));
    constexpr long SIXTY_THREE_YEARS = 63L * 365 * 24 * 3600;
    const auto sent = std::chrono::steady_clock::now();
    send(1, "--horizon " + std::to_string(SIXTY_THREE_YEARS));
    send(1, "--first 1 --horizon 3");
    ASSERT_TRUE(rec.waitFor("GroupNodeDiscovered", "p", 3));
    EXPECT_EQ(onGroup("p", GroupTestAccess::heldHorizons), 1u);

    // (On a slow machine the nodes may have aged out already: their first events are the ones.)
    const auto held = rec.of(nodeId(0));
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held[0].kind, 'D');
    json d = json::parse(held[0].json);
    EXPECT_EQ(d["nextUpdate"].get<long>() - d["ts"].get<long>(), 4) << held[0].json;
    const auto within = rec.of(nodeId(1));
    ASSERT_FALSE(within.empty());
    EXPECT_EQ(within[0].kind, 'D');
    d = json::parse(within[0].json);
    EXPECT_EQ(d["nextUpdate"].get<long>() - d["ts"].get<long>(), 3) << within[0].json;

    size_t lines = 0;
    for (const std::string& line : log.texts(ILogger::warning))
    {
        if (line.find("presence.intervalSecs") == std::string::npos)
            continue;
        lines++;
        EXPECT_NE(line.find(nodeId(0)), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(SENDER_ADDRESS) + ":" + std::to_string(SENDER_PORT)), std::string::npos) << line;
        EXPECT_NE(line.find("in " + std::to_string(SIXTY_THREE_YEARS) + " s: held to 4 s"), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1u);

    // Both age out: 6 s and 4.5 s after they were heard, with their last descriptor.
    ASSERT_TRUE(rec.waitFor("GroupNodeUndiscovered", "p", 2, std::chrono::milliseconds(30000)));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(5900));
    ASSERT_EQ(rec.of(nodeId(0)).size(), 2u);
    EXPECT_EQ(rec.of(nodeId(0))[1].kind, 'U');
    EXPECT_EQ(rec.of(nodeId(0))[1].json, held[0].json);
    EXPECT_EQ(tracked("p"), 1u);
}

// A large site: 2,000 nodes, each promising what a node of a 2,000-node site promises with the
// default period, stay whole under the default settings: every one tracked and reported once, none
// refused, no horizon held, no warning.
TEST_F(EnginePresenceBoundsTest, LargeGenuineSiteStaysWholeUnderTheDefaults)
{
    constexpr int SITE = 2000;
    ASSERT_NO_FATAL_FAILURE(presenceGroup("p", "239.7.79.3", 31793, json::object()));
    send(SITE, "--site-of " + std::to_string(SITE) + " --interval 30 --rate 400");
    ASSERT_TRUE(trackedReaches("p", SITE + 1)) << tracked("p");
    ASSERT_TRUE(rec.waitFor("GroupNodeDiscovered", "p", SITE + 1));
    EXPECT_EQ(onGroup("p", GroupTestAccess::refusedNodes), 0u);
    EXPECT_EQ(onGroup("p", GroupTestAccess::heldHorizons), 0u);
    EXPECT_EQ(rec.count("GroupNodeUndiscovered", "p"), 0u);
    for (const std::string& line : log.texts(ILogger::warning))
        EXPECT_EQ(line.find("presence."), std::string::npos) << line;
}
