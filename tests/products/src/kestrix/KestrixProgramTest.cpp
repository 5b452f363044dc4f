// The relay server program end to end: certificates made by the openssl command, clients made of
// openssl s_client and Python's ssl module (kestrix_cases.py), one program run per case.
#include "NetTestSupport.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
    // The certificates the case scripts make at this program's first case, copied by the cases after it
    // (SV_KESTRIX_PKI): each set costs some thirty openssl runs.
    const std::string& keptProgramPki()
    {
        static TempDir kept("kestrix-pki");
        return kept.path();
    }

    void runProgramCase(const std::string& name)
    {
        char tmpl[] = "/tmp/kestrix-case-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int status = -1;
        // The load client's cases find it in KXLOAD.
        std::string out = commandOutputStatus(std::string("KXLOAD=") + KXLOAD_PROGRAM +
                                                  " SV_KESTRIX_PKI=" + keptProgramPki() + " python3 " + SV_TEST_SOURCE_DIR +
                                                  "/kestrix_cases.py " + name + " " + KESTRIXD_PROGRAM + " " + tmpl +
                                                  " 2>&1",
                                              &status);
        EXPECT_EQ(0, status) << out;
        if (status == 0)
        {
            commandOutput(std::string("rm -rf ") + tmpl);
        }
    }
}

TEST(KestrixProgram, IdentityIsChosenByServerName) { runProgramCase("identities"); }
TEST(KestrixProgram, FarEndCertificatesAreVerified) { runProgramCase("verification"); }
TEST(KestrixProgram, Tls12OnlyWhenAskedFor) { runProgramCase("tls12"); }
TEST(KestrixProgram, WebSocketAndTlsFraming) { runProgramCase("websocket"); }
TEST(KestrixProgram, BasesLimitsSignalsAndCommandLine) { runProgramCase("life"); }
TEST(KestrixProgram, FirstRunMakesItsStateAndLaterRunsReuseIt) { runProgramCase("state_directory"); }
TEST(KestrixProgram, HoldsAThousandLeavesFromASoftLimitOf1024) { runProgramCase("descriptor_limit"); }
TEST(KestrixProgram, NoPrivateKeyInTheTreeOrTheBinaries) { runProgramCase("no_keys"); }
TEST(KestrixProgram, LoadClientCountsConnectedRefusedAndDroppedLeaves) { runProgramCase("load_client"); }
TEST(KestrixProgram, LoadClientStreamsOverTlsWebSocketAndUdp) { runProgramCase("load_client_streams"); }
