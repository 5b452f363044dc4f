// The relay's UDP media path against a client of our own written in Python (udp_client_cases.py):
// per-client keys, downlinks that only their own receiver opens, and forged datagrams that move
// nothing, with the kestrixd program.
#include "CryptoSharedConstants.h"
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{
    void runUdpClientCase(const std::string& name)
    {
        char tmpl[] = "/tmp/kestrix-udp-client-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int status = -1;
        // The system interpreter: it carries pyOpenSSL and python3-cryptography.
        std::string out = commandOutputStatus(std::string("/usr/bin/python3 ") + SV_TEST_SOURCE_DIR +
                                                  "/udp_client_cases.py " + name + " " + KESTRIXD_PROGRAM + " " +
                                                  tmpl + " " + Crypto::KDF_FIXED_SALT + " " +
                                                  Crypto::PASSPHRASE_MATERIAL_SUFFIX + " " +
                                                  std::to_string(Crypto::KDF_ITERATIONS) + " " +
                                                  std::to_string(Crypto::PASSPHRASE_MATERIAL_ITERATIONS) + " 2>&1",
                                              &status);
        EXPECT_EQ(0, status) << out;
        if (status == 0)
        {
            commandOutput(std::string("rm -rf ") + tmpl);
        }
    }
}

TEST(KestrixUdpClient, KeysArePerClientAndForgeriesMoveNothing) { runUdpClientCase("keys_are_per_client"); }
