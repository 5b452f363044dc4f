// The status report's measurements and its document.
#include "BridgeStatusReport.h"
#include "BridgingDocument.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

using nlohmann::json;

// The arguments of measure are the time in milliseconds, the running totals of health checks and
// queue operations, and the interval in seconds. Each step below builds on the state the previous
// one left, so the calls cannot be reordered.
TEST(BridgeStatusReport, RatesDivideByWholeSecondsAndAveragesStartAtTheFirstRate)
{
    BridgeStatusReport r;
    r.reset();
    // With no report made yet one is due at once, whatever the time.
    EXPECT_TRUE(r.isDue(1));

    // The first report only notes its time: its rates and its count are 0.
    r.measure(10000, 4, 100, 1);
    // The totals 4 and 100 are not kept either: the next report counts from 0.
    EXPECT_EQ(0.0, r.stats()._healthCheckRate);
    EXPECT_EQ(0u, r.stats()._healthChecks);
    // Due again once the full interval has passed since 10000: 999 ms are too few, 1000 are
    // enough.
    EXPECT_FALSE(r.isDue(10999));
    EXPECT_TRUE(r.isDue(11000));

    // 1999 ms count as one second; the first average is the first rate itself, not twice it.
    r.measure(11999, 10, 130, 1);
    // The rates are (10 - 0) / 1 and (130 - 0) / 1.
    EXPECT_EQ(10.0, r.stats()._healthCheckRate);
    EXPECT_EQ(10.0, r.stats()._healthCheckRateEma);
    EXPECT_EQ(130.0, r.stats()._queueRate);
    EXPECT_EQ(130.0, r.stats()._queueRateEma);
    EXPECT_EQ(10u, r.stats()._healthChecks);
    EXPECT_EQ(130u, r.stats()._queueOps);
    EXPECT_EQ(1u, r.stats()._timePeriods);

    // Then alpha = 2 / (1 + 1) = 1 over two seconds, and 2 / (3 + 1) after them.
    r.measure(14000, 10, 150, 1);
    // The 2001 ms count as 2 seconds: the rates are (10 - 10) / 2 = 0 and (150 - 130) / 2 = 10. A
    // weight of 1 makes each average equal to its new rate, and the periods grow by the seconds, 1
    // + 2 = 3.
    EXPECT_EQ(0.0, r.stats()._healthCheckRate);
    EXPECT_EQ(0.0, r.stats()._healthCheckRateEma);
    EXPECT_EQ(10.0, r.stats()._queueRateEma);
    EXPECT_EQ(3u, r.stats()._timePeriods);
    r.measure(15000, 12, 170, 1);
    EXPECT_EQ(2.0, r.stats()._healthCheckRate);
    // The weight is now 2 / (3 + 1) = 0.5, so the averages are 0.5 * 2 + 0.5 * 0 = 1 and, for the
    // queue's rate of 20, 0.5 * 20 + 0.5 * 10 = 15.
    EXPECT_EQ(1.0, r.stats()._healthCheckRateEma);
    EXPECT_EQ(15.0, r.stats()._queueRateEma);

    // Less than a second since the last report measures nothing yet.
    r.measure(15500, 20, 500, 1);
    // Totals and time both stay as they were, so the half second and the work done in it fall into
    // the next report and are not lost.
    EXPECT_EQ(12u, r.stats()._healthChecks);
    EXPECT_EQ(15000u, r.stats()._lastMeasurementTs);

    // Past 30000 seconds the weight restarts from 10000.
    r.measure(15000 + 29995000ull, 12, 170, 1);
    // The periods stood at 4, and 29995 more seconds make 29999, still within the limit. The next
    // 2 seconds would make 30001, which brings the restart.
    EXPECT_EQ(29999u, r.stats()._timePeriods);
    r.measure(15000 + 29997000ull, 12, 170, 1);
    EXPECT_EQ(10000u, r.stats()._timePeriods);

    r.reset();
    EXPECT_EQ(0u, r.stats()._timePeriods);
    EXPECT_EQ(0u, r.stats()._lastMeasurementTs);
    // After a reset even time 0 is due, as before the first report.
    EXPECT_TRUE(r.isDue(0));
}

TEST(BridgeStatusReport, RatesRoundUpToThreeDecimals)
{
    EXPECT_EQ(0.0, BridgeStatusReport::roundRate(0.0));
    EXPECT_EQ(0.334, BridgeStatusReport::roundRate(1.0 / 3.0));
    EXPECT_EQ(2.5, BridgeStatusReport::roundRate(2.5));
    // 32.2 has no exact double, and 32.2 * 1000 comes out a hair above 32200, so a bare ceiling
    // would give 32.201. The same goes for 128.8. The tolerance for this has to stay tiny, since
    // 32.2001 and even 0.0000001 must still round up.
    EXPECT_EQ(32.2, BridgeStatusReport::roundRate(161.0 / 5.0));
    EXPECT_EQ(128.8, BridgeStatusReport::roundRate(644.0 / 5.0));
    EXPECT_EQ(32.201, BridgeStatusReport::roundRate(32.2001));
    EXPECT_EQ(0.001, BridgeStatusReport::roundRate(0.0000001));
}

namespace
{
    // The trackers are made by applying a document; states and counters are then set by hand. The
    // bridge names G2 before G1 so that a report can show whether it keeps the bridge's own order.
    BridgeTrackers twoGroupsOneBridge()
    {
        BridgeTrackers t;
        ConfigurationObjects::BridgingConfiguration d;
        EXPECT_TRUE(d.deserialize(R"({"bridges":[{"id":"B1","name":"Brücke","groups":["G2","G1"]}],
                                      "groups":[{"id":"G1","name":"one","type":1},{"id":"G2","name":"two","type":1}]})"));
        EXPECT_TRUE(BridgingDocument::apply(d, ConfigurationObjects::BridgingServerConfiguration::omMultistream, nullptr, t));
        t.getTracker("G1")->_state = GroupTracker::tsOk;
        // The largest 64-bit value, which would change if it passed through a signed integer or a
        // double.
        t.getTracker("G1")->_stats.rxTraffic.packets = 18446744073709551615ull;
        t.getTracker("G2")->_state = GroupTracker::tsError;
        t.getTracker("G2")->_stats.txTraffic.bytes = 12;
        t.getBridge("B1")->_state = BridgeTracker::tsOk;
        return t;
    }

}

TEST(BridgeStatusReport, DocumentIsCompactWithKeysInByteOrder)
{
    BridgeTrackers t = twoGroupsOneBridge();
    BridgeStatusReport::Inputs_t in;
    in.id = "bridge-1";
    in.version = "0.1.0";
    // Both times are in milliseconds and the document has whole seconds: ts is 1700000123 and
    // uptime is 123456 / 1000 = 123, with the rest cut off.
    in.wallclockMs = 1700000123456ull;
    in.processStartMs = 1700000000000ull;
    in.systemCpuLoad = 12.5;
    in.queue.ops.opsExecuted = 42;
    in.queue.normalPriorityMaxDepth = 3;
    in.includeGroupDetail = true;
    in.includeBridgeDetail = true;
    in.includeBridgeGroupDetail = true;
    // The braces set every field to zero, so the rates not assigned below are written as 0.0.
    BridgeStatusReport::StatusStats_t s{};
    s._healthChecks = 5;
    // Kept in full here and rounded up when written, as 0.334.
    s._queueRate = 1.0 / 3.0;
    s._queueRateEma = 2.0;

    // The text as written, key for key: zero rates keep ".0", the counter above 2^63 stays whole,
    // non-ASCII text is written as it is.
    EXPECT_EQ(
        std::string(R"({"bridges":{"count":1,"detail":[{"groups":["G2","G1"],"id":"B1","name":"Brücke","state":1}]},)") +
            R"("groups":{"count":2,"detail":[)" +
            R"({"id":"G1","name":"one","rxTraffic":{"bytes":0,"errors":0,"packets":18446744073709551615},"state":1,"txTraffic":{"bytes":0,"errors":0,"packets":0}},)" +
            R"({"id":"G2","name":"two","rxTraffic":{"bytes":0,"errors":0,"packets":0},"state":-1,"txTraffic":{"bytes":12,"errors":0,"packets":0}}]},)" +
            R"("healthChecks":{"count":5,"rate":0.0,"rateEma":0.0},"id":"bridge-1",)" +
            R"("queue":{"avgExecNanos":0,"lowPriorityQueueDepth":0,"lowPriorityQueueFailures":0,"lowPriorityQueueMaxDepth":0,)" +
            R"("maxExecNanos":0,"minExecNanos":0,"normalPriorityQueueDepth":0,"normalPriorityQueueFailures":0,)" +
            R"("normalPriorityQueueMaxDepth":3,"ops":{"count":42,"rate":0.334,"rateEma":2.0},"spuriousWakeups":0,"wakeUps":0},)" +
            R"("systemCpuLoad":12.5,"ts":1700000123,"uptime":123,"version":"0.1.0"})",
        BridgeStatusReport::buildDocument(in, s, t));
}

TEST(BridgeStatusReport, DetailOnlyWhenAskedFor)
{
    BridgeTrackers t = twoGroupsOneBridge();
    struct Case
    {
        const char* name;
        bool group, bridge, bridgeGroups;
        const char* groups;
        const char* bridges;
    };
    // The flag for a bridge's groups has no effect unless bridge detail is asked for as well.
    // Detail that is not wanted leaves its key out altogether.
    const Case cases[] = {
        {"no detail", false, false, false, R"({"count":2})", R"({"count":1})"},
        {"bridge groups without bridge detail", false, false, true, R"({"count":2})", R"({"count":1})"},
        {"bridges without their groups", false, true, false, R"({"count":2})",
         R"({"count":1,"detail":[{"id":"B1","name":"Brücke","state":1}]})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BridgeStatusReport::Inputs_t in;
        in.includeGroupDetail = c.group;
        in.includeBridgeDetail = c.bridge;
        in.includeBridgeGroupDetail = c.bridgeGroups;
        const json doc = json::parse(BridgeStatusReport::buildDocument(in, BridgeStatusReport::StatusStats_t{}, t));
        // Both sides are parsed, so spacing and key order do not matter here; the test above
        // covers them.
        EXPECT_EQ(json::parse(c.groups), doc["groups"]);
        EXPECT_EQ(json::parse(c.bridges), doc["bridges"]);
    }

    BridgeStatusReport::Inputs_t in;
    in.includeGroupDetail = true;
    in.includeBridgeDetail = true;
    const json empty = json::parse(BridgeStatusReport::buildDocument(in, BridgeStatusReport::StatusStats_t{}, BridgeTrackers()));
    // Detail that is asked for but has nothing to list stays in the document as an empty list,
    // unlike detail that was not asked for.
    EXPECT_EQ(json::parse(R"({"count":0,"detail":[]})"), empty["groups"]);
    EXPECT_EQ(json::parse(R"({"count":0,"detail":[]})"), empty["bridges"]);
}
