// Turning off peer verification for the gateways' configuration servers is honoured, and said once
// at configuration, for each mechanism that will fetch.

#include "CapturingLogger.h"
#include "DiscoveryManager.h"
#include "RefPtr.h"

#include <gtest/gtest.h>

#include <functional>

using ConfigurationObjects::DiscoveryConfiguration;

namespace
{
    // A change to a default configuration and the number of warnings each mechanism must then log.
    struct GatewayTlsCase
    {
        const char* name;
        std::function<void(DiscoveryConfiguration&)> set;
        size_t corvaneWarnings;
        size_t trelliswareWarnings;
    };

    // Both mechanisms are switched on because the warning depends on it. Corvane gets a
    // certificate and a key, Trellisware a certificate only, and configure must accept that.
    void gatewayTlsEnableBoth(DiscoveryConfiguration& c)
    {
        c.corvane.enabled = true;
        c.corvane.security.certificate = "c";
        c.corvane.security.key = "k";
        c.trellisware.enabled = true;
        c.trellisware.security.certificate = "c";
    }
}

TEST(GatewayTls, VerificationTurnedOffIsWarnedAtConfigure)
{
    // The last row turns verification off with both mechanisms left disabled and expects silence,
    // since nothing will be fetched.
    const GatewayTlsCase cases[] = {
        {"both verify", [](DiscoveryConfiguration& c) { gatewayTlsEnableBoth(c); }, 0, 0},
        {"corvane does not verify",
         [](DiscoveryConfiguration& c) { gatewayTlsEnableBoth(c); c.corvane.tls.verifyPeers = false; }, 1, 0},
        {"trellisware does not verify",
         [](DiscoveryConfiguration& c) { gatewayTlsEnableBoth(c); c.trellisware.tls.verifyPeers = false; }, 0, 1},
        {"neither verifies but both are off",
         [](DiscoveryConfiguration& c) { c.corvane.tls.verifyPeers = false; c.trellisware.tls.verifyPeers = false; }, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DiscoveryConfiguration cfg;
        c.set(cfg);
        // Made before the manager, so that it is in place when configure logs.
        CapturingLogger log;
        RefPtr<DiscoveryManager> manager(new DiscoveryManager());
        // Turning verification off must not make the configuration fail.
        ASSERT_TRUE(manager->configure(&cfg));
        // An exact count, so a repeated warning fails as well as a missing one.
        EXPECT_EQ(c.corvaneWarnings, log.count(ILogger::warning, "DiscoveryManager", "corvane peer verification has been disabled"));
        EXPECT_EQ(c.trelliswareWarnings, log.count(ILogger::warning, "DiscoveryManager", "trellisware peer verification has been disabled"));
    }
}
