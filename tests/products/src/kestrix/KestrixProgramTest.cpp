// The relay server program end to end: certificates made by the openssl command, clients made of
// openssl s_client and Python's ssl module (kestrix_cases.py), one program run per case.
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
    void runCase(const std::string& name)
    {
        char tmpl[] = "/tmp/kestrix-case-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int status = -1;
        // The load client's cases find it in KXLOAD.
        std::string out = commandOutputStatus(std::string("KXLOAD=") + KXLOAD_PROGRAM + " python3 " + SV_TEST_SOURCE_DIR +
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

TEST(KestrixProgram, IdentityIsChosenByServerName) { runCase("identities"); }
TEST(KestrixProgram, FarEndCertificatesAreVerified) { runCase("verification"); }
TEST(KestrixProgram, Tls12OnlyWhenAskedFor) { runCase("tls12"); }
TEST(KestrixProgram, WebSocketAndTlsFraming) { runCase("websocket"); }
TEST(KestrixProgram, BasesLimitsSignalsAndCommandLine) { runCase("life"); }
TEST(KestrixProgram, FirstRunMakesItsStateAndLaterRunsReuseIt) { runCase("state_directory"); }
TEST(KestrixProgram, HoldsAThousandLeavesFromASoftLimitOf1024) { runCase("descriptor_limit"); }
TEST(KestrixProgram, NoPrivateKeyInTheTreeOrTheBinaries) { runCase("no_keys"); }
TEST(KestrixProgram, LoadClientCountsConnectedRefusedAndDroppedLeaves) { runCase("load_client"); }
TEST(KestrixProgram, LoadClientStreamsOverTlsWebSocketAndUdp) { runCase("load_client_streams"); }
