#include "Crypto.h"

#include <gtest/gtest.h>

#include <csignal>

namespace
{
    // Cryptography started once for the whole run, as library start-up does; a relay that goes
    // away mid-write must not end the test run.
    class LeafEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            std::signal(SIGPIPE, SIG_IGN);
            Crypto::initialize(nullptr, nullptr);
        }
    };

    ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LeafEnvironment());
}
