// The sonvekbridged program end to end, one case of bridge_cases.py per test: the command line, the
// start sequence's warnings, one run with the engine in a namespace of its own, a timed run, a stop
// that hangs (over a test double), signals in every run mode, and what it says about broken documents
// and what it did; then the bridges it keeps, one case of bridging_cases.py per test: a table of
// bridging documents with the status report and its command, a command source with the console,
// bridgings that would send a talk round for ever, and voice and raw datagrams across a bridge between
// two other namespaces.
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
    // Runs the script's case in a new work folder, kept when the case fails.
    void runScript(const std::string& commandBeforeFolder)
    {
        char tmpl[] = "/tmp/sonvekbridge-case-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int status = -1;
        std::string out = commandOutputStatus(commandBeforeFolder + " " + tmpl + " 2>&1", &status);
        EXPECT_EQ(0, status) << out;
        if (status == 0)
        {
            commandOutput(std::string("rm -rf ") + tmpl);
        }
    }

    void runCase(const std::string& name)
    {
        runScript(std::string("python3 ") + SV_TEST_SOURCE_DIR + "/bridge_cases.py " + name + " " +
                  SONVEKBRIDGED_PROGRAM + " " + SONVEKBRIDGED_WITHHELD_STOP);
    }

    void runBridgingCase(const std::string& name)
    {
        runScript(std::string("SV_BUILD_DIR=") + SV_BUILD_DIR + " SV_C_HOST_SOURCE=" + SV_C_HOST_SOURCE +
                  " SV_HOST_SCRIPTS=" + SV_HOST_SCRIPTS + " SV_HOST_SANITIZE='" + SV_HOST_SANITIZE + "' python3 " +
                  SV_TEST_SOURCE_DIR + "/bridging_cases.py " + name + " " + SONVEKBRIDGED_PROGRAM);
    }
}

TEST(BridgeProgram, CommandLineVersionUsageAndInstanceIds) { runCase("command_line"); }
TEST(BridgeProgram, StartSequenceWarningsBeforeAStoreThatDoesNotOpen) { runCase("start_warnings"); }
TEST(BridgeProgram, EngineInANamespaceAnswersProbesAndSignalsAndStopsOnSigterm) { runCase("namespace_run"); }
TEST(BridgeProgram, TimedRunStopsByItself) { runCase("timed_run"); }
TEST(BridgeProgram, HungStopIsEndedByTheStopMonitor) { runCase("hung_stop"); }
TEST(BridgeProgram, SignalsStopTheServiceInEveryRunMode) { runCase("signals"); }
TEST(BridgeProgram, ConfigurationDocumentsSayWhatIsWrong) { runCase("config_messages"); }
TEST(BridgeProgram, BridgingDocumentsSayWhatIsWrongAndWhatWasDone) { runCase("bridging_messages"); }

TEST(BridgeProgram, DocumentTableAgainstItsOwnEngineWithReportAndCommand) { runBridgingCase("documents"); }
TEST(BridgeProgram, CommandSourceSignalAndConsoleTable) { runBridgingCase("command_source"); }
TEST(BridgeProgram, BridgingsThatWouldSendATalkRoundForEverAreRefusedAndEveryTalkEnds) { runBridgingCase("loops"); }
TEST(BridgeProgram, VoiceCrossesABridgeBetweenTwoNamespaces) { runBridgingCase("voice"); }
TEST(BridgeProgram, RawDatagramsCrossABridgeUnchanged) { runBridgingCase("raw"); }
