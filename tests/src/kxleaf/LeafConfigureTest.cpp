#include "Leaf.h"

#include "CapturingLogger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ConfigurationObjects::Kestrix;
using ConfigurationObjects::KestrixCluster;

namespace
{
    Kestrix entry(const std::string& address, int port, Kestrix::KxProtocol_t protocol, const std::string& path = "")
    {
        Kestrix k;
        k.host.address = address;
        k.host.port = port;
        k.protocol = protocol;
        k.path = path;
        k.verifyPeer = false;
        k.certificate = "x";
        k.certificateKey = "y";
        return k;
    }

    struct ConfigureCase
    {
        const char* name;
        Kestrix kx;
        int clusterTxnMs;
        int clusterConnSecs;
        bool ok;
        std::string host;
        int port;
        std::string path;
        int txnMs;
        int connSecs;
        const char* logged;     // a line configure must log, or null
    };
}

TEST(LeafConfigure, SplitsAddressesAndFillsDefaults)
{
    auto withTimeouts = [](Kestrix k, int txn, int conn) {
        k.transactionTimeoutMs = txn;
        k.connectionTimeoutSecs = conn;
        return k;
    };
    const std::vector<ConfigureCase> cases = {
        {"https url in capitals, ws", entry("HTTPS://relay.example:9000/x", 0, Kestrix::kxpTlsWs), 10000, 5, true,
         "relay.example", 9000, "/x", 10000, 5, nullptr},
        {"https url, tcp conflicts", entry("HTTPS://relay.example:9000/x", 0, Kestrix::kxpTlsTcp), 10000, 5, false, "",
         0, "", 0, 0, "conflicting protocol 'wss' in URL 'HTTPS://relay.example:9000/x'"},
        {"tcp scheme in mixed case", entry("TcP://relay.example", 0, Kestrix::kxpTlsTcp), 10000, 5, true,
         "relay.example", 7443, "/", 10000, 5, nullptr},
        {"bare host, tcp default port", entry("relay.example", 0, Kestrix::kxpTlsTcp), 10000, 5, true, "relay.example",
         7443, "/", 10000, 5, nullptr},
        {"bare host, ws default port", entry("relay.example", 0, Kestrix::kxpTlsWs), 10000, 5, true, "relay.example",
         8443, "/", 10000, 5, nullptr},
        {"bare host, entry port and path", entry("relay.example", 9000, Kestrix::kxpTlsWs, "/p"), 10000, 5, true,
         "relay.example", 9000, "/p", 10000, 5, nullptr},
        {"url port wins over entry port", entry("wss://relay.example:9443", 9000, Kestrix::kxpTlsWs), 10000, 5, true,
         "relay.example", 9443, "/", 10000, 5, nullptr},
        {"ipv6 literal", entry("wss://[::1]:9443/a", 0, Kestrix::kxpTlsWs), 10000, 5, true, "::1", 9443, "/a", 10000, 5,
         nullptr},
        {"invalid protocol", entry("relay.example", 0, static_cast<Kestrix::KxProtocol_t>(7)), 10000, 5, false, "", 0,
         "", 0, 0, "invalid protocol '7'"},
        {"time-outs from the cluster", withTimeouts(entry("r", 0, Kestrix::kxpTlsTcp), 0, -1), 2500, 3, true, "r", 7443,
         "/", 2500, 3, "invalid connectionTimeoutSecs of -1, using cluster default of 3"},
        {"time-outs fall back to fixed values", withTimeouts(entry("r", 0, Kestrix::kxpTlsTcp), 0, -1), 0, 0, true, "r",
         7443, "/", 10000, 10, "invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of 10"},
        {"own time-outs kept", withTimeouts(entry("r", 0, Kestrix::kxpTlsTcp), 700, 2), 0, 0, true, "r", 7443, "/", 700,
         2, nullptr},
    };

    for (const ConfigureCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        Leaf leaf(nullptr, nullptr, "dev", "node");
        KestrixCluster cl;
        cl.transactionTimeoutMs = c.clusterTxnMs;
        cl.connectionTimeoutSecs = c.clusterConnSecs;
        cl.kestrixs.push_back(c.kx);
        ASSERT_EQ(leaf.configure(&cl), c.ok);
        if (c.logged != nullptr)
        {
            EXPECT_TRUE((log.count(c.logged) > 0)) << c.logged;
        }
        if (!c.ok)
            continue;
        ASSERT_EQ(leaf._trackers.size(), 1u);
        const Leaf::KxTracker* t = leaf._trackers[0];
        EXPECT_EQ(leaf.getHost(), c.host);
        EXPECT_EQ(leaf.getPort(), c.port);
        EXPECT_EQ(leaf.getPath(), c.path);
        EXPECT_EQ(leaf.getProtocol(), c.kx.protocol == Kestrix::kxpTlsWs ? "wss" : "tcp");
        EXPECT_EQ(t->_kx.transactionTimeoutMs, c.txnMs);
        EXPECT_EQ(t->_kx.connectionTimeoutSecs, c.connSecs);
        // The descriptor names the relay as configured, URL and all.
        EXPECT_EQ(leaf.getDescriptor(), c.kx.host.address + ":" + std::to_string(c.kx.host.port));
    }
}

TEST(LeafConfigure, RefusalsAndReconfiguration)
{
    CapturingLogger log;
    Leaf leaf(nullptr, nullptr, "dev", "node");

    KestrixCluster empty;
    EXPECT_FALSE(leaf.configure(&empty));
    EXPECT_TRUE((log.count("no kestrixs in cluster - connectivity will not be possible") > 0));

    // A later relay that is refused leaves the earlier ones in place.
    KestrixCluster cl;
    cl.kestrixs.push_back(entry("a", 0, Kestrix::kxpTlsTcp));
    cl.kestrixs.push_back(entry("b", 0, static_cast<Kestrix::KxProtocol_t>(-1)));
    EXPECT_FALSE(leaf.configure(&cl));
    EXPECT_EQ(leaf._trackers.size(), 1u);

    // A new configuration replaces, never appends.
    KestrixCluster two;
    two.kestrixs.push_back(entry("c", 0, Kestrix::kxpTlsTcp));
    two.kestrixs.push_back(entry("d", 0, Kestrix::kxpTlsWs));
    ASSERT_TRUE(leaf.configure(&two));
    ASSERT_EQ(leaf._trackers.size(), 2u);
    EXPECT_EQ(leaf.getHost(), "c");
    EXPECT_EQ(leaf._trackers[1]->getHost(), "d");
}

TEST(LeafConfigure, MatchesSameRelaysInAnyOrderWithTheSameStrategy)
{
    Leaf leaf(nullptr, nullptr, "dev", "node");
    KestrixCluster mine;
    mine.kestrixs = {entry("a", 1, Kestrix::kxpTlsTcp), entry("b", 2, Kestrix::kxpTlsTcp)};
    ASSERT_TRUE(leaf.configure(&mine));

    KestrixCluster reordered = mine;
    std::swap(reordered.kestrixs[0], reordered.kestrixs[1]);
    KestrixCluster otherStrategy = mine;
    otherStrategy.connectionStrategy = KestrixCluster::csFailback;
    KestrixCluster shorter = mine;
    shorter.kestrixs.pop_back();
    KestrixCluster otherRelay = mine;
    otherRelay.kestrixs[1].host.address = "c";

    struct
    {
        const char* name;
        const KestrixCluster* c;
        bool match;
    } cases[] = {{"same", &mine, true},
                 {"reordered", &reordered, true},
                 {"other strategy", &otherStrategy, false},
                 {"fewer relays", &shorter, false},
                 {"another relay", &otherRelay, false}};
    for (const auto& c : cases)
        EXPECT_EQ(leaf.matchesConfiguration(c.c), c.match) << c.name;
}

TEST(LeafConfigure, StartWithoutRelayRefusesAndStopIsHarmless)
{
    CapturingLogger log;
    Leaf leaf(nullptr, nullptr, "dev", "node");
    leaf.stop();
    leaf.start();
    EXPECT_FALSE(leaf._started.load());
    EXPECT_TRUE((log.count("no relay configured - not starting") > 0));
    leaf.stop();
    leaf.stop();
}
