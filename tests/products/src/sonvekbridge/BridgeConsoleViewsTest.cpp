// The console's table of bridges against a golden text, and the truncation it uses.
#include "BridgeConsoleViews.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
    // The state is an int so that a test can store a value outside the enum. The map takes over
    // the tracker; the returned pointer is for filling in its counters and lasts as long as that
    // entry, so a second group with the same id would leave it dangling.
    GroupTracker* addGroup(BridgeTrackers& t, const std::string& id, const std::string& name, int state)
    {
        std::unique_ptr<GroupTracker> g(new GroupTracker());
        g->_id = id;
        g->_name = name;
        g->_state = static_cast<GroupTracker::State_t>(state);
        // Taken before the move, which leaves g empty.
        GroupTracker* raw = g.get();
        t.groups()[id] = std::move(g);
        return raw;
    }

    // The groups are stored as bare ids and are not checked against the trackers in t, which lets
    // a test name a group that does not exist.
    void addBridge(BridgeTrackers& t, const std::string& id, const std::string& name, BridgeTracker::State_t state,
                   std::vector<std::string> groups)
    {
        std::unique_ptr<BridgeTracker> b(new BridgeTracker());
        b->_id = id;
        b->_name = name;
        b->_state = state;
        b->_bridge.id = id;
        b->_bridge.groups = std::move(groups);
        t.bridges()[id] = std::move(b);
    }
}

TEST(BridgeConsoleViews, TruncateCutsWithOrWithoutAnEllipsis)
{
    // The dots count towards the width: "abcdefg" at 6 keeps three letters and adds three dots. A
    // width of 2 has no room for dots, so "abcd" is simply cut to "ab".
    const struct
    {
        const char* s;
        unsigned int width;
        bool ellipsis;
        const char* want;
    } cases[] = {
        {"abcdef", 6, true, "abcdef"},
        {"abcdefg", 6, true, "abc..."},
        {"abcdefg", 6, false, "abcdef"},
        {"", 0, true, ""},
        {"abcd", 2, true, "ab"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(c.want, BridgeConsoleViews::truncate(c.s, c.width, c.ellipsis));
    }
}

TEST(BridgeConsoleViews, BridgesTableMatchesTheGoldenText)
{
    BridgeTrackers t;
    GroupTracker* g1 = addGroup(t, "G1", "one", GroupTracker::tsOk);
    g1->_stats.rxTraffic.packets = 12;
    g1->_stats.rxTraffic.bytes = 1500;
    g1->_stats.txTraffic.packets = 3;
    g1->_stats.txTraffic.bytes = 360;
    g1->_stats.txTraffic.errors = 1;
    // A name of 40 characters, a state no name stands for, a counter of eleven digits.
    GroupTracker* gl = addGroup(t, "G-long-identifier-12345", "a group name of exactly forty characters", 9);
    gl->_stats.rxTraffic.packets = 12345678901ull;
    // G-missing has no tracker, so its row is just the id and "not found", without state or
    // counters.
    addBridge(t, "B1", "short", BridgeTracker::tsOk, {"G1", "G-missing"});
    addBridge(t, "bridge-with-a-very-long-identifier-0123456789", "and a long name too", BridgeTracker::tsError,
              {"G1", "G-long-identifier-12345"});

    // A group row is 3 spaces, the id in 18 columns and the bracketed name in 34, which fill the
    // 56 of the first column. The 23 character id keeps 15 and the dots. The name is cut together
    // with its brackets, 42 characters in all, so the closing one is lost. A bridge's id and name
    // are cut as one text of 56. The eleven digit counter is not cut but pushes the rest of its
    // row one column to the right.
    const char* const golden =
        "\n\n\n\n"
        "---Bridges--------------\n"
        "                                                                        ------------Received------------ --------------Sent--------------\n"
        "Bridge/Group                                                      State       Pkts      Bytes     Errors       Pkts      Bytes     Errors\n"
        "-------------------------------------------------------- -------------- ---------- ---------- ---------- ---------- ---------- ----------\n"
        "B1 (short)                                                           OK\n"
        "                   G1                              (one)             OK         12       1500          0          3        360          1\n"
        "   G-missing not found\n"
        "\n"
        "bridge-with-a-very-long-identifier-0123456789 (and a ...          Error\n"
        "                   G1                              (one)             OK         12       1500          0          3        360          1\n"
        "   G-long-identifi... (a group name of exactly forty ...              ? 12345678901          0          0          0          0          0\n"
        "\n\n";
    EXPECT_EQ(golden, BridgeConsoleViews::bridgesTable(t));
}

TEST(BridgeConsoleViews, NoBridgesIsTheHeaderAndTheClosingLines)
{
    BridgeTrackers t;
    // The table goes by bridges, so a group that belongs to none does not show. The two line ends
    // that close this text also close the full table: the blank line stands between bridges, not
    // after each one.
    addGroup(t, "G1", "one", GroupTracker::tsOk);
    EXPECT_EQ("\n\n\n\n---Bridges--------------\n"
              "                                                                        ------------Received------------ --------------Sent--------------\n"
              "Bridge/Group                                                      State       Pkts      Bytes     Errors       Pkts      Bytes     Errors\n"
              "-------------------------------------------------------- -------------- ---------- ---------- ---------- ---------- ---------- ----------\n"
              "\n\n",
              BridgeConsoleViews::bridgesTable(t));
}
