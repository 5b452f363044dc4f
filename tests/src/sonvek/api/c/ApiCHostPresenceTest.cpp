// Presence between two hosts: engine A is the plain C host in one network namespace, driven by a
// step file, and engine B runs behind the C API in this process, in a second namespace joined to the
// first by a veth pair. B's node callbacks are stamped on arrival, so what B reports of A can be
// held against what A did: the status flags of A's group items, A's descriptor updates and, once A
// is killed without a word, the moment B gives A up.

#include "ApiTestSupport.h"
#include "CHostSupport.h"
#include "SonvekApiLifecycle.h"
#include "SonvekConstants.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace ApiTest;
using CHostTest::writeFile;

namespace
{
    using Clock = std::chrono::steady_clock;

    // Field numbers of the callback table (1-based, in the table's order).
    constexpr int GROUP_CREATED = 8;
    constexpr int GROUP_CONNECTED = 11;

    const char* NODE_A = "{3c0e9d1a-5b7f-4a21-8c63-d2e4f6a8b0c1}";
    const char* NODE_B = "{3c0e9d1a-5b7f-4a21-8c63-d2e4f6a8b0c2}";
    const char* ADDRESS_A = "10.83.0.1";
    const char* ADDRESS_B = "10.83.0.2";
    const char* PRESENCE_ADDRESS = "239.83.0.7";
    const int PRESENCE_PORT = 33837;
    const int HOUSEKEEPING_MS = 100;

    // One node callback of B, with the moment it arrived.
    struct NodeEvent
    {
        char kind;              // 'D' discovered, 'R' rediscovered, 'U' undiscovered
        std::string group;
        std::string text;
        Clock::time_point at;
    };

    std::mutex g_nodeLock;
    std::vector<NodeEvent> g_nodeEvents;

    template <char K>
    void onNode(const char* id, const char* j, const char*)
    {
        std::lock_guard<std::mutex> g(g_nodeLock);
        g_nodeEvents.push_back(NodeEvent{K, id ? id : "", j ? j : "", Clock::now()});
    }

    std::vector<NodeEvent> nodeEvents()
    {
        std::lock_guard<std::mutex> g(g_nodeLock);
        return g_nodeEvents;
    }

    std::string nodeOf(const std::string& text)
    {
        json d = json::parse(text, nullptr, false);
        return d.is_object() && d.contains("identity") ? d["identity"].value("nodeId", "") : "";
    }

    // B's latest report of a node on the presence group (D or R), as a document; null when none.
    json latestReport(const std::string& node)
    {
        json out;
        for (const NodeEvent& e : nodeEvents())
            if (e.group == "p" && e.kind != 'U' && nodeOf(e.text) == node)
                out = json::parse(e.text, nullptr, false);
        return out;
    }

    // The status of a group's item in a descriptor, -1 when the item is missing.
    int itemStatus(const json& pd, const std::string& groupId)
    {
        if (pd.is_object())
            for (const json& gi : pd.value("groupAliases", json::array()))
                if (gi.value("groupId", "") == groupId)
                    return gi.value("status", -1);
        return -1;
    }

    size_t count(int field, const std::string& id)
    {
        size_t n = 0;
        for (const Call& c : Recorder::get().calls())
            n += (c.field == field && !c.args.empty() && c.args[0] == id);
        return n;
    }

    json policy(const std::string& dir, const std::string& nic)
    {
        return json{{"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
                    {"dataDirectory", dir},
                    {"networking", {{"defaultNic", nic}}},
                    {"timelines", {{"enabled", false}}},
                    {"internals", {{"housekeeperIntervalMs", HOUSEKEEPING_MS}, {"watchdog", {{"enabled", false}}}}}};
    }

    // The presence group both engines join. With the default schedule (30 s, 5 s apart at least) a
    // node that announced just before its peer joined is only heard at its next period, 30 s on:
    // short periods keep these tests quick.
    json presenceGroup()
    {
        return json{{"id", "p"},
                    {"type", 2},
                    {"rx", {{"address", PRESENCE_ADDRESS}, {"port", PRESENCE_PORT}}},
                    {"tx", {{"address", PRESENCE_ADDRESS}, {"port", PRESENCE_PORT}}},
                    {"presence", {{"intervalSecs", 2}, {"minIntervalSecs", 1}}}};
    }
}

class ApiCHostPresenceTest : public ::testing::Test
{
protected:
    // The installed tree and the host built against it, once for the suite.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(SonvekApi::libraryInit());
        char tmpl[] = "/tmp/sv_c_host_presence_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_hostDir = tmpl;
        const std::string error = CHostTest::buildHost(s_hostDir);
        ASSERT_EQ(error, "");
        s_hostReady = true;
    }

    static void TearDownTestSuite()
    {
        if (!s_hostDir.empty())
            commandOutput("rm -rf '" + s_hostDir + "'");
    }

    void SetUp() override
    {
        if (!nsA.ok() || !nsB.ok())
            GTEST_SKIP() << "network namespaces cannot be made here";
        ASSERT_TRUE(s_hostReady) << "the host could not be built";
        veth = std::make_unique<VethPair>(&nsA, std::string(ADDRESS_A) + "/24", &nsB, std::string(ADDRESS_B) + "/24");
        ASSERT_TRUE(veth->ok());
        char tmpl[] = "/tmp/sv_presence_run_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        {
            std::lock_guard<std::mutex> g(g_nodeLock);
            g_nodeEvents.clear();
        }
        Recorder::get().clear();
        events.PFN_SONVEK_GROUP_CREATED = &cbB<GROUP_CREATED>;
        events.PFN_SONVEK_GROUP_CONNECTED = &cbB<GROUP_CONNECTED>;
        events.PFN_SONVEK_GROUP_NODE_DISCOVERED = &onNode<'D'>;
        events.PFN_SONVEK_GROUP_NODE_REDISCOVERED = &onNode<'R'>;
        events.PFN_SONVEK_GROUP_NODE_UNDISCOVERED = &onNode<'U'>;
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&events));
        sonvekEnableNotifications(1);
    }

    void TearDown() override
    {
        killHost(SIGKILL);
        if (host.joinable())
            host.join();
        if (hostPidFd >= 0)
            close(hostPidFd);
        sonvekShutdown();
        SonvekEvents_t none{};
        sonvekRegisterEventCallbacks(&none);
        if (!dir.empty())
            commandOutput("rm -rf '" + dir + "'");
    }

    // B: the engine of this process, started from inside the second namespace so that its threads
    // and sockets live there; it joins the presence group.
    void startB()
    {
        const std::string p = policy(dir + "/b", veth->nameB()).dump();
        const std::string identity = json{{"nodeId", NODE_B}, {"userId", "b"}}.dump();
        ASSERT_EQ(commandOutput("mkdir -p '" + dir + "/b' && echo ok"), "ok\n");
        int rc = -1;
        ASSERT_TRUE(nsB.run([&] {
            rc = sonvekInitialize(p.c_str(), identity.c_str(), (dir + "/b").c_str());
            if (rc == SONVEK_RESULT_OK)
                rc = sonvekStart();
        }));
        ASSERT_EQ(rc, SONVEK_RESULT_OK);
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekCreateGroup(presenceGroup().dump().c_str()));
        ASSERT_TRUE(eventually([] { return count(GROUP_CREATED, "p") > 0; }, EVENT_WAIT_MS));
        ASSERT_EQ(SONVEK_RESULT_OK, sonvekJoinGroup("p"));
        ASSERT_TRUE(eventually([] { return count(GROUP_CONNECTED, "p") > 0; }, EVENT_WAIT_MS));
    }

    // A: the C host in the first namespace, running the steps until they end or it is killed.
    void startA(const std::string& steps)
    {
        writeFile(dir + "/policy.json", policy(dir + "/a", veth->nameA()).dump());
        writeFile(dir + "/identity.json", json{{"nodeId", NODE_A}, {"userId", "a"}}.dump());
        writeFile(dir + "/steps.txt", steps);
        const std::string cmd = "cd '" + dir + "' && mkdir -p a && echo $$ > host.pid && exec '" + s_hostDir +
                                "/c_host' --steps policy.json identity.json '" + dir + "/a' events.jsonl steps.txt 2> host.log";
        host = nsA.thread([this, cmd] { nsA.exec(cmd, &hostStatus); });
        ASSERT_TRUE(eventually([&] { return hostPid() > 0; }, EVENT_WAIT_MS));
        // Held while the host runs: once it has ended and been waited for, its number may be another
        // process's, which a signal by number would reach.
        hostPidFd = static_cast<int>(syscall(SYS_pidfd_open, hostPid(), 0));
        ASSERT_GE(hostPidFd, 0) << "pidfd_open: " << strerror(errno);
    }

    pid_t hostPid() { return static_cast<pid_t>(std::atoi(readFileText(dir + "/host.pid").c_str())); }

    // Signals the host if it has not ended yet.
    void killHost(int sig)
    {
        if (hostPidFd >= 0)
            syscall(SYS_pidfd_send_signal, hostPidFd, sig, nullptr, 0);
    }

    bool exists(const std::string& name) { return access((dir + "/" + name).c_str(), F_OK) == 0; }
    void touch(const std::string& name) { writeFile(dir + "/" + name, ""); }

    // A's own callbacks, from the host's events file (texts are cut after a few hundred bytes).
    std::vector<json> hostEvents(const std::string& event)
    {
        std::vector<json> out;
        for (const json& e : CHostTest::readEvents(dir + "/events.jsonl"))
            if (e.is_object() && e.value("event", "") == event)
                out.push_back(e);
        return out;
    }

    std::string hostLog() { return readFileText(dir + "/host.log"); }

    static std::string s_hostDir;
    static bool s_hostReady;
    NetNamespace nsA;
    NetNamespace nsB;
    std::unique_ptr<VethPair> veth;
    std::string dir;
    SonvekEvents_t events{};
    std::thread host;
    int hostStatus = -1;
    int hostPidFd = -1;                 // the running host, however its number is reused later
};

std::string ApiCHostPresenceTest::s_hostDir;
bool ApiCHostPresenceTest::s_hostReady = false;

// Each engine reports itself with "self" true and the other without it; each state change of A's
// audio group reaches B as the status flags of A's item, row by row; A's descriptor updates, beaconed
// or left to the schedule, reach B with A's own node id kept.
TEST_F(ApiCHostPresenceTest, BReportsWhatAJoinsLeavesMutesAndSaysOfItself)
{
    ASSERT_NO_FATAL_FAILURE(startB());

    struct Row
    {
        const char* what;
        std::string steps;
        int status;             // of A's item "a" as B reports it
    };
    const std::vector<Row> rows = {
        {"created, not joined", "", 0},
        {"joined and connected", "join a\nwait group_connected a 1 60000\n", 3},
        {"receive muted", "presence_rx_mute a\nwait group_rx_muted a 1 60000\n", 3 | 4},
        {"both muted", "presence_tx_mute a\nwait group_tx_muted a 1 60000\n", 3 | 4 | 8},
        {"transmit muted", "presence_rx_unmute a\nwait group_rx_unmuted a 1 60000\n", 3 | 8},
        {"unmuted", "presence_tx_unmute a\nwait group_tx_unmuted a 1 60000\n", 3},
        {"left", "leave a\nwait group_left a 1 60000\n", 0},
    };

    json audio = {{"id", "a"},
                  {"type", 1},
                  {"alias", "ALPHA"},
                  {"rx", {{"address", "239.83.0.8"}, {"port", 33838}}},
                  {"tx", {{"address", "239.83.0.8"}, {"port", 33838}}},
                  {"txAudio", {{"encoder", 1}}},
                  {"audio", {{"enabled", false}}}};
    writeFile(dir + "/p.json", presenceGroup().dump());
    writeFile(dir + "/a.json", audio.dump());
    writeFile(dir + "/beacon.json",
              json{{"identity", {{"nodeId", "{00000000-0000-0000-0000-00000000beef}"}, {"displayName", "Alpha Station"}}},
                   {"comment", "on patrol"},
                   {"location", {{"latitude", 51.5}, {"longitude", -0.12}}}}
                  .dump());
    writeFile(dir + "/scheduled.json", json{{"identity", {{"displayName", "Alpha Station"}}}, {"comment", "back at base"}}.dump());

    std::string steps = "create p.json\nwait group_created p 1 60000\ncreate a.json\nwait group_created a 1 60000\n"
                        "join p\nwait group_connected p 1 60000\n";
    for (size_t i = 0; i < rows.size(); i++)
        steps += rows[i].steps + "presence_mark row" + std::to_string(i) + "\npresence_await go" + std::to_string(i) + " 60000\n";
    steps += "presence_descriptor p beacon.json 1\npresence_mark beaconed\npresence_await go-beaconed 60000\n"
             "presence_descriptor - scheduled.json 0\npresence_mark scheduled\npresence_await go-scheduled 60000\n"
             "leave p\nwait group_left p 1 60000\n";
    ASSERT_NO_FATAL_FAILURE(startA(steps));

    // A's announcements come at least every three seconds: a bound of ten is only for a hang.
    const int bound = 10000;
    for (size_t i = 0; i < rows.size(); i++)
    {
        SCOPED_TRACE(rows[i].what);
        ASSERT_TRUE(eventually([&] { return exists("row" + std::to_string(i)); }, 60000)) << hostLog();
        // A's presence group stays joined and connected. (The announcement that A makes as its link
        // comes up still carries the item as it was before: the refresh is queued behind it.)
        EXPECT_TRUE(eventually([&] {
            const json pd = latestReport(NODE_A);
            return itemStatus(pd, "a") == rows[i].status && itemStatus(pd, "p") == 3;
        }, bound)) << latestReport(NODE_A).dump();
        EXPECT_EQ(latestReport(NODE_A)["groupAliases"].size(), 2u);
        touch("go" + std::to_string(i));
    }
    const json items = latestReport(NODE_A)["groupAliases"];
    for (const json& gi : items)
        EXPECT_EQ(gi.value("alias", ""), gi.value("groupId", "") == "a" ? "ALPHA" : "") << gi.dump();

    // The beaconed update arrives with its content; the node id stays A's own.
    ASSERT_TRUE(eventually([&] { return exists("beaconed"); }, 60000)) << hostLog();
    EXPECT_TRUE(eventually([&] { return latestReport(NODE_A).value("comment", "") == "on patrol"; }, bound))
        << latestReport(NODE_A).dump();
    json seen = latestReport(NODE_A);
    EXPECT_EQ(seen["identity"].value("displayName", ""), "Alpha Station");
    EXPECT_DOUBLE_EQ(seen["location"].value("latitude", 0.0), 51.5);
    EXPECT_EQ(itemStatus(seen, "a"), 0) << "the items are kept";
    for (const NodeEvent& e : nodeEvents())
        EXPECT_EQ(nodeOf(e.text).find("beef"), std::string::npos) << e.text;
    touch("go-beaconed");

    // An update for every presence group, not beaconed, leaves with the next scheduled announcement.
    ASSERT_TRUE(eventually([&] { return exists("scheduled"); }, 60000)) << hostLog();
    EXPECT_TRUE(eventually([&] { return latestReport(NODE_A).value("comment", "") == "back at base"; }, bound))
        << latestReport(NODE_A).dump();
    touch("go-scheduled");

    host.join();
    EXPECT_EQ(hostStatus, 0) << hostLog();

    // B: itself with "self" true, A never so.
    bool bSelf = false;
    for (const NodeEvent& e : nodeEvents())
    {
        json d = json::parse(e.text, nullptr, false);
        if (nodeOf(e.text) == NODE_B && e.kind == 'D' && d.value("self", false))
            bSelf = true;
        if (nodeOf(e.text) == NODE_A)
        {
            EXPECT_FALSE(d.value("self", false)) << e.text;
        }
    }
    EXPECT_TRUE(bSelf);

    // A: itself discovered with "self" true, B discovered without it. The host cuts long texts, so
    // B's descriptor counts only when its last key ("ts") survived the cut.
    bool aSelf = false, aSawB = false;
    for (const json& e : hostEvents("group_node_discovered"))
    {
        const std::string text = e["args"][1].get<std::string>();
        if (e["args"][0] == "p" && text.find(NODE_A) != std::string::npos && text.find("\"self\":true") != std::string::npos)
            aSelf = true;
        if (e["args"][0] == "p" && text.find(NODE_B) != std::string::npos && text.find("\"ts\":") != std::string::npos)
        {
            aSawB = true;
            EXPECT_EQ(text.find("\"self\""), std::string::npos) << text;
        }
    }
    EXPECT_TRUE(aSelf);
    EXPECT_TRUE(aSawB);
}

// A killed outright says no goodbye: B keeps A until one and a half times the horizon of the last
// announcement it heard from A has passed, and drops it at the first housekeeping after that.
TEST_F(ApiCHostPresenceTest, BDropsAKilledHostOneAndAHalfHorizonsAfterItsLastAnnouncement)
{
    ASSERT_NO_FATAL_FAILURE(startB());
    writeFile(dir + "/p.json", presenceGroup().dump());
    ASSERT_NO_FATAL_FAILURE(startA("create p.json\nwait group_created p 1 60000\njoin p\nwait group_connected p 1 60000\n"
                                   "presence_mark killable\nsleep 600000\n"));
    ASSERT_TRUE(eventually([&] { return exists("killable"); }, 60000)) << hostLog();

    auto reportsOfA = [] {
        size_t n = 0;
        for (const NodeEvent& e : nodeEvents())
            n += (e.kind != 'U' && nodeOf(e.text) == NODE_A);
        return n;
    };
    // A few announcements on the regular schedule first.
    ASSERT_TRUE(eventually([&] { return reportsOfA() >= 3; }, 20000));
    killHost(SIGKILL);
    const Clock::time_point killed = Clock::now();
    host.join();

    auto undiscovered = [] {
        for (const NodeEvent& e : nodeEvents())
            if (e.kind == 'U' && nodeOf(e.text) == NODE_A)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(undiscovered, 30000)) << "B never dropped A";

    NodeEvent last{}, gone{};
    for (const NodeEvent& e : nodeEvents())
    {
        if (nodeOf(e.text) != NODE_A)
            continue;
        if (e.kind == 'U')
        {
            gone = e;
            break;
        }
        last = e;
    }
    ASSERT_LT(last.at, killed);
    const json pd = json::parse(last.text);
    const long horizonS = pd["nextUpdate"].get<long>() - pd["ts"].get<long>();
    // A two-second period with up to a second of jitter: 1.575 times (3 to 4 s) in whole seconds.
    EXPECT_GE(horizonS, 4);
    EXPECT_LE(horizonS, 6);
    EXPECT_EQ(gone.text, last.text) << "the undiscovery carries the last descriptor heard";

    const long staleAfterMs = horizonS * 1500;
    const long afterMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(gone.at - last.at).count());
    // Both stamps are taken past the same event delivery; a little slack covers its jitter.
    EXPECT_GE(afterMs, staleAfterMs - 250);
    EXPECT_LE(afterMs, staleAfterMs + HOUSEKEEPING_MS + 900);
    EXPECT_GT(gone.at, killed);
}
