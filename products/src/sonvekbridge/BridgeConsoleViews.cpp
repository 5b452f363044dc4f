/*
 * Builds the console's table of bridges as one string. bridgesTable writes three heading lines,
 * then one line for each bridge followed by its groups, which it looks up by id among the
 * trackers. Cells are cut by truncate and padded by format, so the headings and the rows share one
 * set of column widths.
 */
#include "BridgeConsoleViews.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace
{
    // Over the two sets of three counters: which traffic each set counts.
    const char* const DIRECTIONS = "                                                                        "
                                   "------------Received------------ --------------Sent--------------";
    const char* const HEADER = "Bridge/Group                                                      State       Pkts      "
                               "Bytes     Errors       Pkts      Bytes     Errors";
    // The widths here are 56, 14 and six times 10, and the row formats in bridgesTable must agree
    // with them. Each set of counters spans 3 * 10 + 2 = 32 columns, the width of one heading in
    // DIRECTIONS.
    const char* const RULE = "-------------------------------------------------------- -------------- ---------- "
                             "---------- ---------- ---------- ---------- ----------";
    // A group row fills the same 56 columns as a bridge: 3 for the indent, 18 for the id, 1 space
    // and 34 for the name.
    constexpr unsigned int BRIDGE_WIDTH = 56;
    constexpr unsigned int GROUP_ID_WIDTH = 18;
    constexpr unsigned int GROUP_NAME_WIDTH = 34;

    std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    std::string format(const char* fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        va_list again;
        // The first vsnprintf only measures and uses up its argument list, so the second needs a
        // copy of its own.
        va_copy(again, ap);
        const int n = vsnprintf(nullptr, 0, fmt, ap);
        va_end(ap);
        std::string out;
        if (n > 0)
        {
            // One more than the length, for the terminator vsnprintf writes; the resize after it
            // takes that off again. A failed or empty result gives an empty string.
            out.resize(static_cast<size_t>(n) + 1);
            vsnprintf(&out[0], out.size(), fmt, again);
            out.resize(static_cast<size_t>(n));
        }
        va_end(again);
        return out;
    }
}

namespace BridgeConsoleViews
{
    std::string truncate(const std::string& s, unsigned int width, bool ellipsis)
    {
        if (s.size() <= width)
        {
            return s;
        }
        // A 20-character id at width 18 keeps 15 characters and "...". Below a width of 3 the dots
        // would not fit, so the text is plainly cut.
        if (ellipsis && width >= 3)
        {
            return s.substr(0, width - 3) + "...";
        }
        return s.substr(0, width);
    }

    std::string bridgesTable(const BridgeTrackers& trackers)
    {
        std::string out = "\n\n\n\n---Bridges--------------\n";
        out += DIRECTIONS;
        out += "\n";
        out += HEADER;
        out += "\n";
        out += RULE;
        out += "\n";
        bool first = true;
        for (const auto& b : trackers.bridges())
        {
            const BridgeTracker& bt = *b.second;
            if (!first)
            {
                out += "\n";
            }
            first = false;
            out += format("%-56s %14s\n", truncate(bt._id + " (" + bt._name + ")", BRIDGE_WIDTH, true).c_str(),
                          BridgeTracker::getStateName(bt._state));
            for (const std::string& id : bt._bridge.groups)
            {
                auto g = trackers.groups().find(id);
                // A bridge lists its groups by id only; an id without a tracker gets a line saying
                // so and the rest of the groups still follow.
                if (g == trackers.groups().end())
                {
                    out += "   " + id + " not found\n";
                    continue;
                }
                const GroupTracker& gt = *g->second;
                const ConfigurationObjects::TrafficCounter& rx = gt._stats.rxTraffic;
                const ConfigurationObjects::TrafficCounter& tx = gt._stats.txTraffic;
                out += format("   %18s %34s %14s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %10" PRIu64
                              " %10" PRIu64 "\n",
                              truncate(gt._id, GROUP_ID_WIDTH, true).c_str(),
                              truncate("(" + gt._name + ")", GROUP_NAME_WIDTH, true).c_str(),
                              GroupTracker::getStateName(gt._state), rx.packets, rx.bytes, rx.errors, tx.packets,
                              tx.bytes, tx.errors);
            }
        }
        out += "\n\n";
        return out;
    }
}
