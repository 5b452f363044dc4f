// The housekeeping pass's busy-machine warning, driven with stand-in CPU readings and clock ticks:
// a machine that stays busy gets one line per 10 s, each saying how many it stands for.
#include "CapturingLogger.h"
#include "host/CpuLoadWarning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(CpuLoadWarning, BusyMachineWarnsOncePerIntervalAndCountsWhatItHeldBack)
{
    CapturingLogger log;
    CpuLoadWarning warning;
    const std::string text = "at or exceeds warning threshold of 65.00%";

    // One housekeeping pass a second for 25 s, every reading at 97%.
    for (uint64_t s = 0; s < 25; s++)
        warning.check(97.0, 65.0, 1000000 + s * 1000);
    std::vector<std::string> lines = log.texts(ILogger::warning);
    ASSERT_EQ(3u, lines.size()) << log.tail();
    EXPECT_EQ("system CPU utilization of 97.00% at or exceeds warning threshold of 65.00%", lines[0]);
    EXPECT_NE(std::string::npos, lines[1].find(text + " (9 more held back since the last one)")) << lines[1];
    EXPECT_NE(std::string::npos, lines[2].find("(9 more held back since the last one)")) << lines[2];

    // Quiet readings warn about nothing and hold nothing back; the threshold itself warns, counting
    // the four busy readings held back after the last line (21 s to 24 s).
    log.clear();
    warning.check(64.99, 65.0, 1030000);
    warning.check(10.0, 65.0, 1031000);
    EXPECT_EQ(0u, log.count(ILogger::warning, text));
    warning.check(65.0, 65.0, 1032000);
    lines = log.texts(ILogger::warning);
    ASSERT_EQ(1u, lines.size()) << log.tail();
    EXPECT_EQ("system CPU utilization of 65.00% at or exceeds warning threshold of 65.00% (4 more held back since "
              "the last one)",
              lines[0]);
}
