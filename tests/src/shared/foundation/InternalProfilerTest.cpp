/*
 * Feeds the profiler known durations and compares its printed report and CSV file with exact text.
 * A local SampleCollector covers the arithmetic, the name order and the empty case; scoped Sample
 * objects cover the path into the collector shared by the process, which is read back through the
 * static dumpToCsv.
 */
#include "InternalProfiler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{
    // A file that cannot be opened gives an empty string, which fails the comparisons that use it.
    std::string readAll(const std::string& fn)
    {
        std::ifstream f(fn);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    std::string tempName()
    {
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the name, so each removes its file.
        return "/tmp/sv-profiler-" + std::to_string(getpid()) + ".csv";
    }
}

TEST(InternalProfiler, AccumulatesAndReportsInNameOrder)
{
    InternalProfiler::SampleCollector c;
    // Durations are in nanoseconds and reported in milliseconds, so 1000000 shows as 1. The two
    // "alpha" values give minimum 1, maximum 3 and average 2.
    c.recordDuration("alpha", 1000000);
    c.recordDuration("alpha", 3000000);
    c.recordDuration("a", 1500);
    c.recordDuration("B", 2000000);
    c.recordDuration("", 7);

    testing::internal::CaptureStdout();
    c.report();
    std::string out = testing::internal::GetCapturedStdout();
    // Names sort by byte value: the empty name, then "B", then "a", then "alpha".
    EXPECT_EQ(": invocations=1, minMs=7e-06, maxMs=7e-06, avgMs=7e-06\n"
              "B: invocations=1, minMs=2, maxMs=2, avgMs=2\n"
              "a: invocations=1, minMs=0.0015, maxMs=0.0015, avgMs=0.0015\n"
              "alpha: invocations=2, minMs=1, maxMs=3, avgMs=2\n",
              out);

    std::string fn = tempName();
    c.dumpToCsv(fn.c_str());
    EXPECT_EQ("function|invocations|min_ms|max_ms|avg_ms\n"
              "|1|7e-06|7e-06|7e-06\n"
              "B|1|2|2|2\n"
              "a|1|0.0015|0.0015|0.0015\n"
              "alpha|2|1|3|2\n",
              readAll(fn));
    unlink(fn.c_str());

    // The exact values are 1.000001 and 1.5000005 ms; the output shortens them to 1 and 1.5.
    c.recordDuration("odd", 1000001);
    c.recordDuration("odd", 2000000);
    testing::internal::CaptureStdout();
    c.report();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("odd: invocations=2, minMs=1, maxMs=2, avgMs=1.5\n")) << out;
}

TEST(InternalProfiler, EmptyCollectorAndUnwritableFile)
{
    InternalProfiler::SampleCollector c;
    testing::internal::CaptureStdout();
    c.report();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());

    std::string fn = tempName();
    c.dumpToCsv(fn.c_str());
    // Without samples the report prints nothing, but the file still gets its header.
    EXPECT_EQ("function|invocations|min_ms|max_ms|avg_ms\n", readAll(fn));
    unlink(fn.c_str());

    c.recordDuration("x", 1);
    // Nothing is asserted for the bad path and the null name; the calls only have to return.
    c.dumpToCsv("/nonexistent-dir/x.csv");
    c.dumpToCsv(nullptr);
}

TEST(InternalProfiler, SamplesEndInTheProcessCollector)
{
    {
        InternalProfiler::Sample s("profilerTestScope");
        EXPECT_EQ("profilerTestScope", s.getFuncName());
        EXPECT_GT(s.getTsStart(), 0u);
        // The end time stays 0 while the sample is running, and the sample is recorded when its
        // scope closes.
        EXPECT_EQ(0u, s.getTsEnd());
    }
    {
        InternalProfiler::Sample s("profilerTestScope");
    }
    {
        // A null name is taken as the empty one and gets a row of its own.
        InternalProfiler::Sample s(nullptr);
        EXPECT_EQ("", s.getFuncName());
    }

    std::string fn = tempName();
    InternalProfiler::dumpToCsv(fn.c_str());
    std::string csv = readAll(fn);
    unlink(fn.c_str());
    // The two scopes above must be the only users of this name in the process, or the count would
    // differ.
    EXPECT_NE(std::string::npos, csv.find("\nprofilerTestScope|2|")) << csv;
    EXPECT_NE(std::string::npos, csv.find("\n|")) << csv;
}
