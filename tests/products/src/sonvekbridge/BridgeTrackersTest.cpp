// What the trackers keep of the engine's reports: state names and the stored group statistics.
#include "BridgeTrackers.h"

#include <gtest/gtest.h>

// The two enums agree only from -1 to 2. From 3 on the same number means different things: 3 is
// "Joining" for a group and "Deleted" for a bridge, and 4 to 6 exist for groups alone. A number
// outside an enum, such as -2 or 7, must give "?" rather than a null or a crash.
TEST(BridgeTrackers, StateNames)
{
    const struct
    {
        int state;
        const char* group;
        const char* bridge;
    } cases[] = {
        {-2, "?", "?"},          {-1, "Error", "Error"}, {0, "None", "None"},   {1, "OK", "OK"},
        {2, "Creating", "Creating"}, {3, "Joining", "Deleted"}, {4, "Left", "?"}, {5, "Disconnected", "?"},
        {6, "Deleted", "?"},     {7, "?", "?"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.state);
        // The table holds plain ints so that numbers without an enumerator can be passed too;
        // hence the casts.
        EXPECT_STREQ(c.group, GroupTracker::getStateName(static_cast<GroupTracker::State_t>(c.state)));
        EXPECT_STREQ(c.bridge, BridgeTracker::getStateName(static_cast<BridgeTracker::State_t>(c.state)));
    }
}

// Each case starts from stored counters rx 1/2/3, tx 4/5/6 and a stamp of 10.
TEST(BridgeTrackers, StoredStatisticsTakeWhatThePayloadCarries)
{
    struct Case
    {
        // The arrays rx and tx hold packets, bytes and errors, in that order, as expected after
        // the report.
        const char* name;
        const char* payload;
        uint64_t rx[3];
        uint64_t tx[3];
        uint64_t stamp;
    };
    const Case cases[] = {
        {"a whole report",
         R"({"groupStats":{"id":"G1","rxTraffic":{"packets":7,"bytes":800,"errors":1},"txTraffic":{"packets":9,"bytes":900,"errors":0}}})",
         {7, 800, 1}, {9, 900, 0}, 99},
        {"the id in the payload is not used",
         R"({"groupStats":{"id":"other","rxTraffic":{"packets":7},"txTraffic":{"packets":9}}})", {7, 0, 0}, {9, 0, 0}, 99},
        {"no txTraffic keeps the stored tx", R"({"groupStats":{"rxTraffic":{"packets":7,"bytes":8,"errors":2}}})",
         {7, 8, 2}, {4, 5, 6}, 99},
        {"no rxTraffic keeps both", R"({"groupStats":{"txTraffic":{"packets":7}}})", {1, 2, 3}, {4, 5, 6}, 99},
        {"a count absent or not a number reads 0",
         R"({"groupStats":{"rxTraffic":{"packets":"7","bytes":8},"txTraffic":{"errors":true}}})", {0, 8, 0}, {0, 0, 0},
         99},
        {"not wrapped changes nothing", R"({"rxTraffic":{"packets":7}})", {1, 2, 3}, {4, 5, 6}, 10},
        {"not JSON changes nothing", R"({"groupStats":)", {1, 2, 3}, {4, 5, 6}, 10},
        {"empty changes nothing", "", {1, 2, 3}, {4, 5, 6}, 10},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new tracker for each case, so that no counter carries over from the case before.
        GroupTracker t;
        t._stats.rxTraffic.packets = 1;
        t._stats.rxTraffic.bytes = 2;
        t._stats.rxTraffic.errors = 3;
        t._stats.txTraffic.packets = 4;
        t._stats.txTraffic.bytes = 5;
        t._stats.txTraffic.errors = 6;
        t._lastStatsReportWallclockMs = 10;
        // The 99 is the time of the report. A stamp of 99 afterwards means the payload was taken
        // as a report, even where the counters stayed as they were for want of rxTraffic; a stamp
        // of 10 means it was ignored.
        t.storeStatsReport(c.payload, 99);
        EXPECT_EQ(c.rx[0], t._stats.rxTraffic.packets);
        EXPECT_EQ(c.rx[1], t._stats.rxTraffic.bytes);
        EXPECT_EQ(c.rx[2], t._stats.rxTraffic.errors);
        EXPECT_EQ(c.tx[0], t._stats.txTraffic.packets);
        EXPECT_EQ(c.tx[1], t._stats.txTraffic.bytes);
        EXPECT_EQ(c.tx[2], t._stats.txTraffic.errors);
        EXPECT_EQ(c.stamp, t._lastStatsReportWallclockMs);
    }
}
