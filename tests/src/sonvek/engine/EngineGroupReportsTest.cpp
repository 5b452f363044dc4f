// Group reports, application timeline events and PCM power levels on a running engine in a
// namespace of the test's own, joined by a veth pair to a second namespace where tshark counts what
// leaves. Reports are read back with Python's json module.

#include "EngineGroupDocuments.h"
#include "EngineTestSupport.h"
#include "EngineVethFixture.h"
#include "Group.h"
#include "IGroupTimelineEventNotifier.h"
#include "NetTestSupport.h"
#include "PacketCapture.h"
#include "RecordingGroupSubscriber.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

using nlohmann::json;

namespace
{
    constexpr uint64_t POWER_PERIOD_NANOS = 100000000;

    // Keeps the texts of the report and timeline events as well.
    class ReportSubscriber : public RecordingGroupSubscriber
    {
    public:
        void onGroupTimelineEventStarted(const char* id, const char* j, const char* x) override { keep("GroupTimelineEventStarted", id, j, x); }
        void onGroupTimelineEventUpdated(const char* id, const char* j, const char* x) override { keep("GroupTimelineEventUpdated", id, j, x); }
        void onGroupTimelineEventEnded(const char* id, const char* j, const char* x) override { keep("GroupTimelineEventEnded", id, j, x); }
        void onGroupTimelineGroomed(const char* id, const char* j, const char* x) override { keep("GroupTimelineGroomed", id, j, x); }
        void onGroupTimelineReport(const char* id, const char* j, const char* x) override { keep("GroupTimelineReport", id, j, x); }
        void onGroupHealthReport(const char* id, const char* j, const char* x) override { keep("GroupHealthReport", id, j, x); }
        void onGroupStatsReport(const char* id, const char* j, const char* x) override { keep("GroupStatsReport", id, j, x); }

        // The n-th text of that event for that id.
        std::string textOf(const std::string& name, const std::string& id, size_t n = 0)
        {
            std::lock_guard<std::mutex> g(_m);
            for (const auto& t : _texts)
                if (t[0] == name && t[1] == id && n-- == 0)
                    return t[2];
            return std::string();
        }

    private:
        void keep(const char* name, const char* id, const char* text, const char* extra)
        {
            {
                std::lock_guard<std::mutex> g(_m);
                _texts.push_back({name, id, text});
            }
            // The base records last: a waiter woken by it finds the text kept.
            if (std::string(name) == "GroupTimelineEventStarted") RecordingGroupSubscriber::onGroupTimelineEventStarted(id, text, extra);
            else if (std::string(name) == "GroupTimelineEventUpdated") RecordingGroupSubscriber::onGroupTimelineEventUpdated(id, text, extra);
            else if (std::string(name) == "GroupTimelineEventEnded") RecordingGroupSubscriber::onGroupTimelineEventEnded(id, text, extra);
            else if (std::string(name) == "GroupTimelineGroomed") RecordingGroupSubscriber::onGroupTimelineGroomed(id, text, extra);
            else if (std::string(name) == "GroupTimelineReport") RecordingGroupSubscriber::onGroupTimelineReport(id, text, extra);
            else if (std::string(name) == "GroupHealthReport") RecordingGroupSubscriber::onGroupHealthReport(id, text, extra);
            else RecordingGroupSubscriber::onGroupStatsReport(id, text, extra);
        }

        std::mutex _m;
        std::vector<std::array<std::string, 3>> _texts;
    };

    // The power level reports, in order.
    class PowerSubscriber : public IEngineNotifications
    {
    public:
        void onEngineStarted(const char*) override {}
        void onEngineStopped(const char*) override {}
        void onEngineAudioDevicesRefreshed(const char*) override {}
        void onEngineAudioDeviceEvent(const char*) override {}
        void onEngineGroupByGroupPcmPowerLevels(const char* text) override
        {
            std::lock_guard<std::mutex> g(_m);
            _reports.push_back(json::parse(text ? text : "null", nullptr, false));
            _cv.notify_all();
        }

        std::vector<json> reports()
        {
            std::lock_guard<std::mutex> g(_m);
            return _reports;
        }

        // Waits until count reports after the first `from` satisfy pred.
        bool waitFor(size_t from, size_t count, const std::function<bool(const json&)>& pred)
        {
            std::unique_lock<std::mutex> g(_m);
            return _cv.wait_for(g, EngineTest::EVENT_WAIT, [&] {
                size_t n = 0;
                for (size_t i = from; i < _reports.size(); i++)
                    n += pred(_reports[i]);
                return n >= count;
            });
        }

    private:
        std::mutex _m;
        std::condition_variable _cv;
        std::vector<json> _reports;
    };

    // Python's reading of a report: its exit status is 0 when every check of the script holds.
    int pythonChecks(const std::string& dir, const std::string& text, const std::string& script)
    {
        EngineTest::writeFile(dir + "/report.json", text);
        EngineTest::writeFile(dir + "/check.py", "import json, sys\nd = json.load(open(sys.argv[1]))\n" + script);
        return EngineTest::run("python3 " + dir + "/check.py " + dir + "/report.json");
    }

    const char* ALL_ZERO_HEALTH =
        "h = d['groupHealthReport']\n"
        "assert list(d.keys()) == ['groupHealthReport']\n"
        "assert isinstance(h.pop('id'), str)\n"
        "assert len(h) == 14, h\n"
        "assert all(v == 0 for v in h.values()), h\n";

    const char* ALL_ZERO_STATS =
        "s = d['groupStats']\n"
        "assert list(d.keys()) == ['groupStats']\n"
        "for k in ('rxTraffic', 'txTraffic'):\n"
        "    assert s[k] == {'packets': 0, 'bytes': 0, 'errors': 0}, s\n";
}

class EngineGroupReportsTest : public EngineTest::VethEngineFixture<ReportSubscriber>
{
protected:
    EngineGroupReportsTest() : VethEngineFixture("10.77.1.1/24", "10.77.1.2/24") {}

    void startEngine(bool timelines)
    {
        json policy = vethPolicy();
        if (timelines)
        {
            policy["database"] = {{"type", 2}};
            policy["timelines"] = {{"enabled", true},
                                   {"storageRoot", dir.path() + "/tl"},
                                   {"disableSigningAndVerification", true}};
        }
        ASSERT_NO_FATAL_FAILURE(startWith(policy, [this](Engine& e) { e.setEngineNotificationSubscriber(&power); }));
    }

    // Everything posted to the engine queue before it has run.
    void fence() { engine->getTaskExecutor()->submitAndWait("fence", [] {}); }

    bool createAndJoin(const std::string& id, const std::string& address, int port)
    {
        engine->createGroup(EngineTest::audioGroup(id, address, port, 20).dump().c_str());
        if (!rec.waitFor("GroupCreated", id))
            return false;
        const size_t before = rec.count("GroupConnected", id);
        engine->joinGroup(id.c_str());
        return rec.waitFor("GroupConnected", id, before + 1);
    }

    void transmitFile(const std::string& id, const std::string& file)
    {
        const std::string params = R"({"audioUri":{"uri":"file://)" + file + R"(","repeatCount":0}})";
        engine->getTaskExecutor()->submitAndWait(
            "tx", [&] { engine->getGroup(id.c_str())->beginTxAdvanced(params.c_str(), false); });
    }

    std::string tone(double amplitude, int seconds)
    {
        std::ostringstream name;
        name << dir.path() << "/tone-" << amplitude << "-" << seconds << ".wav";
        EngineTest::run("sox -n -r 16000 -c 2 -b 16 " + name.str() + " synth " + std::to_string(seconds) +
                        " sine 1000 vol " + std::to_string(amplitude));
        return name.str();
    }

    // The report that the n-th request of that kind raised.
    std::string report(const std::string& kind, const std::string& id)
    {
        const std::string name = "Group" + kind + "Report";
        const size_t before = rec.count(name, id);
        if (kind == "Health")
            engine->requestGroupHealthReport(id.c_str());
        else
            engine->requestGroupStatsReport(id.c_str());
        if (!rec.waitFor(name, id, before + 1))
            return std::string();
        return rec.textOf(name, id, before);
    }

    PowerSubscriber power;
};

// Right after a join every counter is 0; a transmission is counted packet for packet and byte for
// byte as tshark sees it leave on the veth; a new join starts from 0 again.
TEST_F(EngineGroupReportsTest, CountersMatchTheWireAndRestartAtEveryJoin)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(false));
    const int port = 30931;
    ASSERT_TRUE(createAndJoin("r1", "239.7.9.31", port));

    EXPECT_EQ(0, pythonChecks(dir.path(), report("Health", "r1"), ALL_ZERO_HEALTH));
    EXPECT_EQ(0, pythonChecks(dir.path(), report("Stats", "r1"), ALL_ZERO_STATS));

    PacketCapture capture(nsB, veth->nameB(),
                          "udp port " + std::to_string(port) + " or udp port " + std::to_string(PacketCapture::PROBE_PORT),
                          "10.77.1.1");
    ASSERT_TRUE(capture.started());
    transmitFile("r1", tone(0.5, 2));
    ASSERT_TRUE(rec.waitFor("GroupTxStarted", "r1"));
    ASSERT_TRUE(rec.waitFor("GroupTxEnded", "r1"));
    fence();
    const std::string stats = report("Stats", "r1");

    size_t packets = 0;
    size_t bytes = 0;
    std::istringstream lines(capture.fields("-e udp.dstport -e udp.length"));
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind(std::to_string(port) + ",", 0) != 0)
            continue;
        packets++;
        bytes += std::stoul(line.substr(line.find(',') + 1)) - 8;
    }
    ASSERT_GE(packets, 50u);
    EXPECT_EQ(0, pythonChecks(dir.path(), stats,
                              "t = d['groupStats']['txTraffic']\n"
                              "assert d['groupStats']['id'] == 'r1'\n"
                              "assert t == {'packets': " + std::to_string(packets) + ", 'bytes': " +
                                  std::to_string(bytes) + ", 'errors': 0}, t\n"))
        << stats;

    const size_t joined = rec.count("GroupJoined", "r1");
    engine->leaveGroup("r1");
    engine->joinGroup("r1");
    ASSERT_TRUE(rec.waitFor("GroupJoined", "r1", joined + 1));
    EXPECT_EQ(0, pythonChecks(dir.path(), report("Stats", "r1"), ALL_ZERO_STATS));
    EXPECT_EQ(0, pythonChecks(dir.path(), report("Health", "r1"), ALL_ZERO_HEALTH));
}

// An id that names no group gets each report's failure event, once, with empty extra JSON and no
// report; a report raised before its group is deleted still arrives, a timeline failure does not.
TEST_F(EngineGroupReportsTest, UnknownIdsFailAndAReportOutlivesItsGroup)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(false));
    struct Case
    {
        const char* failed;
        const char* report;
        const char* warning;
        std::function<void(const char*)> request;
    } cases[] = {
        {"GroupHealthReportFailed", "GroupHealthReport", "requestGroupHealthReport/group 'nope' not found",
         [this](const char* id) { engine->requestGroupHealthReport(id); }},
        {"GroupStatsReportFailed", "GroupStatsReport", "requestGroupStatsReport/group 'nope' not found",
         [this](const char* id) { engine->requestGroupStatsReport(id); }},
        {"GroupTimelineReportFailed", "GroupTimelineReport", "requestGroupTimelineReport/group 'nope' not found",
         [this](const char* id) { engine->requestGroupTimelineReport(id, "{}"); }},
    };
    for (const Case& c : cases)
        c.request("nope");
    fence();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.failed);
        ASSERT_TRUE(rec.waitFor(c.failed, "nope"));
        EXPECT_EQ(rec.count(c.failed, "nope"), 1u);
        EXPECT_EQ(rec.count(c.report, "nope"), 0u);
        EXPECT_EQ(rec.jsonOf(c.failed, "nope"), "");
        EXPECT_EQ(log.count(c.warning), 1u);
    }

    // Without timelines the group answers the timeline request with a failure.
    ASSERT_TRUE(createAndJoin("r2", "239.7.9.32", 30932));
    engine->requestGroupTimelineReport("r2", "");
    ASSERT_TRUE(rec.waitFor("GroupTimelineReportFailed", "r2"));

    // The report tasks look nothing up: the health report outlives the deletion queued after it.
    engine->requestGroupHealthReport("r2");
    engine->deleteGroup("r2");
    ASSERT_TRUE(rec.waitFor("GroupDeleted", "r2"));
    ASSERT_TRUE(rec.waitFor("GroupHealthReport", "r2"));

    // The timeline report events look their group up: once it is gone they are dropped.
    engine->onGroupTimelineReportFailed("r2", nullptr);
    fence();
    fence();
    EXPECT_EQ(rec.count("GroupTimelineReportFailed", "r2"), 1u);
}

// Application events go to the group's timeline at once, blob or not, and a timeline report finds
// them; updates and deletes are refused with their own error lines and change nothing.
TEST_F(EngineGroupReportsTest, ApplicationEventsReachTheTimelineAndItsReport)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(true));
    ASSERT_TRUE(createAndJoin("t1", "239.7.9.33", 30933));

    struct Case
    {
        const char* json;
        size_t blobSize;
    } cases[] = {{R"({"note":"with bytes"})", 5}, {R"({"note":"no bytes"})", 0}};
    for (const Case& c : cases)
    {
        uint8_t* blob = (c.blobSize > 0) ? new uint8_t[c.blobSize]{1, 2, 3, 4, 5} : nullptr;
        const size_t before = rec.count("GroupTimelineEventEnded", "t1");
        engine->addGroupTimelineEvent("t1", c.json, blob, c.blobSize);
        ASSERT_TRUE(rec.waitFor("GroupTimelineEventEnded", "t1", before + 1)) << c.json;
        EXPECT_EQ(0, pythonChecks(dir.path(), rec.textOf("GroupTimelineEventEnded", "t1", before),
                                  "assert 'note' in json.dumps(d), d\n"))
            << rec.textOf("GroupTimelineEventEnded", "t1", before);
    }
    const size_t events = rec.events().size();
    engine->updateGroupTimelineEvent("t1", "{}", new uint8_t[3]{7, 7, 7}, 3);
    engine->deleteGroupTimelineEvent("t1", "{}");
    engine->addGroupTimelineEvent("nope", "{}", new uint8_t[2]{1, 2}, 2);
    fence();
    EXPECT_EQ(log.count("updateTimelineEvent is not supported at this time"), 1u);
    EXPECT_EQ(log.count("deleteimelineEvent is not supported at this time"), 1u);
    EXPECT_EQ(log.count("addGroupTimelineEvent/group 'nope' not found"), 1u);

    engine->requestGroupTimelineReport("t1", "{}");
    ASSERT_TRUE(rec.waitFor("GroupTimelineReport", "t1"));
    EXPECT_EQ(rec.events().size(), events + 1) << "update and delete raise nothing";
    const std::string text = rec.textOf("GroupTimelineReport", "t1");
    EXPECT_EQ(0, pythonChecks(dir.path(), text,
                              "assert d['success'] is True, d\n"
                              "assert d['count'] >= 2, d\n"
                              "assert 'with bytes' in json.dumps(d) and 'no bytes' in json.dumps(d), d\n"))
        << text;
}

// The timeline store's four events reach the subscriber with their texts and empty extra JSON,
// whether or not a group has the id, each with one debug line when raised.
TEST_F(EngineGroupReportsTest, TimelineStoreEventsNeedNoGroup)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(false));
    IGroupTimelineEventNotifier* n = engine;
    struct Case
    {
        const char* name;
        const char* line;
        std::function<void(const char*, const char*)> raise;
    } cases[] = {
        {"GroupTimelineEventStarted", "onGroupTimelineEventStarted gone, '{\"e\":1}'",
         [n](const char* id, const char* j) { n->onGroupTimelineEventStarted(id, j, nullptr); }},
        {"GroupTimelineEventUpdated", "onGroupTimelineEventUpdated gone, '{\"e\":1}'",
         [n](const char* id, const char* j) { n->onGroupTimelineEventUpdated(id, j, nullptr); }},
        {"GroupTimelineEventEnded", "onGroupTimelineEventEnded gone, '{\"e\":1}'",
         [n](const char* id, const char* j) { n->onGroupTimelineEventEnded(id, j, nullptr); }},
        {"GroupTimelineGroomed", "onGroupTimelineGroomed gone, '{\"e\":1}'",
         [n](const char* id, const char* j) { n->onGroupTimelineGroomed(id, j, nullptr); }},
    };
    for (const Case& c : cases)
        c.raise("gone", R"({"e":1})");
    engine->onGroupTimelineReport("gone", "{}", nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rec.waitFor(c.name, "gone"));
        EXPECT_EQ(rec.textOf(c.name, "gone"), R"({"e":1})");
        EXPECT_EQ(rec.jsonOf(c.name, "gone"), "");
        EXPECT_EQ(log.count(c.line), 1u);
    }
    fence();
    EXPECT_EQ(rec.count("GroupTimelineReport", "gone"), 0u);
}

// A sine of amplitude a fed through the transmit path reports "in" close to a*a/2 every tick; two
// tracked groups give two entries; the end of the last stops the timer, and so does deleting it.
TEST_F(EngineGroupReportsTest, PowerReportsFollowTheTrackedGroups)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(false));
    ASSERT_TRUE(createAndJoin("p1", "239.7.9.34", 30934));
    ASSERT_TRUE(createAndJoin("p2", "239.7.9.35", 30935));

    engine->beginGroupPcmPowerTracking("nope");
    fence();
    EXPECT_EQ(log.count("beginGroupPcmPowerTracking/group 'nope' not found"), 1u);
    EXPECT_EQ(EngineTestAccess::coreTimerSubscribers(*engine, POWER_PERIOD_NANOS), 0u);

    // The mean square of the file's samples as sox measures it: a*a/2 for a sine of amplitude a.
    const std::string file = tone(0.5, 30);
    const std::string stat = commandOutput("sox " + file + " -n stat 2>&1");
    const size_t at = stat.find("RMS     amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    const double rms = std::stod(stat.substr(at + 18)) * 32768;
    const double a = 0.5 * 32768;
    ASSERT_NEAR(rms * rms, a * a / 2, a * a / 2 * 0.01);
    transmitFile("p1", file);
    ASSERT_TRUE(rec.waitFor("GroupTxStarted", "p1"));
    engine->beginGroupPcmPowerTracking("p1");
    engine->beginGroupPcmPowerTracking("p1");
    fence();
    EXPECT_EQ(EngineTestAccess::coreTimerSubscribers(*engine, POWER_PERIOD_NANOS), 1u);

    auto onlyP1 = [](const json& r) {
        return r.is_array() && r.size() == 1 && r[0]["id"] == "p1" && r[0]["in"].get<double>() > 0;
    };
    ASSERT_TRUE(power.waitFor(0, 15, onlyP1));
    std::vector<json> reports = power.reports();
    size_t checked = 0;
    for (const json& r : reports)
    {
        if (!onlyP1(r))
            continue;
        ASSERT_EQ(r[0].size(), 3u) << r.dump();
        // The file's samples reach the tracker unchanged (no gain on this path); measured at 0.997 of
        // a*a/2, so a loss of even a tenth of a decibel shows.
        EXPECT_NEAR(r[0]["in"].get<double>(), a * a / 2, a * a / 2 * 0.01) << r.dump();
        EXPECT_EQ(r[0]["out"].get<double>(), 0.0) << "nothing is played";
        checked++;
    }
    EXPECT_GE(checked, 15u);

    engine->beginGroupPcmPowerTracking("p2");
    size_t from = power.reports().size();
    ASSERT_TRUE(power.waitFor(from, 3, [](const json& r) {
        return r.is_array() && r.size() == 2 && r[0]["id"] != r[1]["id"];
    }));

    engine->endGroupPcmPowerTracking("p2");
    fence();
    EXPECT_EQ(EngineTestAccess::coreTimerSubscribers(*engine, POWER_PERIOD_NANOS), 1u);
    from = power.reports().size();
    ASSERT_TRUE(power.waitFor(from, 3, onlyP1));

    engine->endGroupPcmPowerTracking("p1");
    fence();
    fence();
    EXPECT_EQ(EngineTestAccess::coreTimerSubscribers(*engine, POWER_PERIOD_NANOS), 0u);
    EXPECT_EQ(log.count("endGroupPcmPowerTracking/no more pcm power tracking, stopping timer"), 1u);
    const size_t ended = power.reports().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(power.reports().size(), ended) << "no report after the end";

    // Deleting the last tracked group stops the timer too, rather than reporting "[]" for ever.
    engine->beginGroupPcmPowerTracking("p2");
    fence();
    EXPECT_EQ(EngineTestAccess::coreTimerSubscribers(*engine, POWER_PERIOD_NANOS), 1u);
    engine->deleteGroup("p2");
    ASSERT_TRUE(rec.waitFor("GroupDeleted", "p2"));
    fence();
    EXPECT_EQ(EngineTestAccess::coreTimerSubscribers(*engine, POWER_PERIOD_NANOS), 0u);
}

// Bytes handed to the engine are freed exactly once on every path: used by the group, dropped for an
// unknown id, and refused by the queue of a stopped engine (the sanitizer's leak and double-free
// checks catch a miss either way).
TEST_F(EngineGroupReportsTest, HandedOverBytesAreFreedOnEveryPath)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(true));
    ASSERT_TRUE(createAndJoin("b1", "239.7.9.36", 30936));
    engine->addGroupTimelineEvent("b1", "{}", new uint8_t[64](), 64);
    engine->addGroupTimelineEvent("nope", "{}", new uint8_t[64](), 64);
    engine->updateGroupTimelineEvent("b1", "{}", new uint8_t[64](), 64);
    ASSERT_TRUE(rec.waitFor("GroupTimelineEventEnded", "b1"));
    engine->stop();
    engine->addGroupTimelineEvent("b1", "{}", new uint8_t[64](), 64);
    engine->updateGroupTimelineEvent("b1", "{}", new uint8_t[64](), 64);
    engine->addGroupTimelineEvent("b1", "{}", nullptr, 0);
}

// A group that turns its timeline off on an engine whose timelines are on answers a timeline query
// with one failure and nothing else.
TEST_F(EngineGroupReportsTest, GroupWithoutTimelineOnATimelineEngineFailsTheQueryOnce)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(true));
    json group = EngineTest::audioGroup("off", "239.7.9.37", 30937, 20);
    group["timeline"] = {{"enabled", false}};
    engine->createGroup(group.dump().c_str());
    ASSERT_TRUE(rec.waitFor("GroupCreated", "off"));
    engine->joinGroup("off");
    ASSERT_TRUE(rec.waitFor("GroupConnected", "off"));

    engine->requestGroupTimelineReport("off", R"({"maxCount":5})");
    ASSERT_TRUE(rec.waitFor("GroupTimelineReportFailed", "off"));
    fence();
    EXPECT_EQ(rec.count("GroupTimelineReportFailed", "off"), 1u);
    EXPECT_EQ(rec.count("GroupTimelineReport", "off"), 0u);
}

// Grooming walks the store per group directory: with more application events than maxEvents in two
// groups, each groomed event names its own group and lists only that group's events, and what the
// store keeps is what sqlite3 finds in the database, also when a pass takes an event between its
// file and its row.
TEST_F(EngineGroupReportsTest, GroomingReportsEachGroupsOwnEvents)
{
    const std::string db = dir.path() + "/timeline.db";
    json policy = vethPolicy();
    policy["database"] = {{"type", 2}, {"fixedFileName", db}};
    policy["timelines"] = {{"enabled", true},
                           {"storageRoot", dir.path() + "/tl"},
                           {"disableSigningAndVerification", true},
                           {"maxEvents", 3},
                           {"groomingIntervalSecs", 1}};
    ASSERT_NO_FATAL_FAILURE(startWith(policy));
    ASSERT_TRUE(createAndJoin("ga", "239.7.9.38", 30938));
    ASSERT_TRUE(createAndJoin("gb", "239.7.9.39", 30939));

    const char* groups[] = {"ga", "gb"};
    for (const char* id : groups)
    {
        for (int i = 0; i < 4; i++)
            engine->addGroupTimelineEvent(id, R"({"note":"groomable"})", nullptr, 0);
        ASSERT_TRUE(rec.waitFor("GroupTimelineEventEnded", id, 4)) << id;
    }

    // Eight events, three kept: five groomed over one pass or more.
    std::map<std::string, std::set<std::string>> ids;
    for (const char* id : groups)
        for (size_t n = 0; n < 4; n++)
            ids[id].insert(json::parse(rec.textOf("GroupTimelineEventEnded", id, n))["id"].get<std::string>());
    size_t groomed = 0;
    const auto deadline = std::chrono::steady_clock::now() + EngineTest::EVENT_WAIT;
    std::map<std::string, std::set<std::string>> seen;
    while (groomed < 5 && std::chrono::steady_clock::now() < deadline)
    {
        groomed = 0;
        seen.clear();
        for (const char* id : groups)
            for (size_t n = 0; n < rec.count("GroupTimelineGroomed", id); n++)
            {
                const json doc = json::parse(rec.textOf("GroupTimelineGroomed", id, n));
                for (const json& e : doc["events"])
                {
                    seen[id].insert(e.get<std::string>());
                    groomed++;
                }
            }
        if (groomed < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(groomed, 5u);
    size_t kept = 8;
    for (const char* id : groups)
    {
        EXPECT_FALSE(seen[id].empty()) << id << " was not groomed";
        for (const std::string& e : seen[id])
            EXPECT_EQ(ids[id].count(e), 1u) << "group " << id << " reported another group's event " << e;
        kept -= seen[id].size();
    }
    EXPECT_EQ(kept, 3u);
    // Read once the engine has let the database go: no transaction of its own is under way.
    engine->stop();
    EXPECT_EQ(commandOutput("sqlite3 " + db + " 'SELECT count(*) FROM timeline_events;'"), "3\n")
        << commandOutput("sqlite3 " + db + " 'SELECT event_id, group_id, in_progress FROM timeline_events;'")
        << commandOutput("find " + dir.path() + "/tl -type f");
}
