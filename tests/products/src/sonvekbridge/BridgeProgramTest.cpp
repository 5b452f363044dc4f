// The sonvekbridged program end to end, one case of bridge_cases.py per test: the command line, the
// start sequence's warnings, one run with the engine in a namespace of its own, a timed run and a
// stop that hangs (over a test double).
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
    void runCase(const std::string& name)
    {
        char tmpl[] = "/tmp/sonvekbridge-case-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int status = -1;
        std::string out = commandOutputStatus(std::string("python3 ") + SV_TEST_SOURCE_DIR + "/bridge_cases.py " + name +
                                                  " " + SONVEKBRIDGED_PROGRAM + " " + SONVEKBRIDGED_WITHHELD_STOP + " " +
                                                  tmpl + " 2>&1",
                                              &status);
        EXPECT_EQ(0, status) << out;
        if (status == 0)
        {
            commandOutput(std::string("rm -rf ") + tmpl);
        }
    }
}

TEST(BridgeProgram, CommandLineVersionUsageAndInstanceIds) { runCase("command_line"); }
TEST(BridgeProgram, StartSequenceWarningsBeforeAStoreThatDoesNotOpen) { runCase("start_warnings"); }
TEST(BridgeProgram, EngineInANamespaceAnswersProbesAndSignalsAndStopsOnSigterm) { runCase("namespace_run"); }
TEST(BridgeProgram, TimedRunStopsByItself) { runCase("timed_run"); }
TEST(BridgeProgram, HungStopIsEndedByTheStopMonitor) { runCase("hung_stop"); }
