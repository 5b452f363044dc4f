// The mesh's decisions in process: the re-dial delays, what a hello tells a peer of this server's
// peering document, and which peering documents are taken.
#include "Kestrix.h"
#include "CapturingLogger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{
    class MeshCore : public ::testing::Test
    {
    protected:
        CapturingLogger log;
        ConfigurationObjects::KestrixServer cfg;
    };
}

TEST_F(MeshCore, RedialDelaysGrowToTheirCapAndNeverSpreadOverNothing)
{
    struct Case
    {
        uint64_t lastDelta;
        uint32_t maxSecs;
        uint64_t random;
        uint64_t nextDelta;
        uint64_t delay;
    } cases[] = {
        {0, 15, 0, 1500, 1500},          // first loss: [1500, 3000)
        {0, 15, 1499, 1500, 2999},
        {1500, 15, 2999, 3000, 5999},    // second: [3000, 6000)
        {15000, 15, 7, 15000, 15007},    // capped at the maximum
        {14000, 15, 0, 15000, 15000},
        {0, 0, 12345, 1000, 1345},       // a maximum of 0 is floored, never a division by zero
        {0, 1, 5, 1000, 1005},
    };
    for (const Case& c : cases)
    {
        uint64_t next = 0;
        EXPECT_EQ(c.delay, PeerLinks::computeRedialDelayMs(c.lastDelta, c.maxSecs, c.random, &next))
            << c.lastDelta << "/" << c.maxSecs;
        EXPECT_EQ(c.nextDelta, next) << c.lastDelta << "/" << c.maxSecs;
    }
}

TEST_F(MeshCore, HelloCarriesIdsAddressesAndPortsOfThePeersOnly)
{
    Kestrix kx(&cfg);
    EXPECT_EQ("", kx.peerLinks().peeringSummaryForHello());
    nlohmann::json doc = nlohmann::json::parse(R"({"id": "mesh", "comments": "internal notes",
        "peers": [{"id": "relay-b", "host": {"address": "10.0.0.2", "port": 7443, "priority": 3},
                   "certificate": {"certificate": "-----BEGIN CERTIFICATE-----",
                                   "key": "-----BEGIN PRIVATE KEY-----secret"},
                   "path": "/x"}]})");
    ConfigurationObjects::PeeringConfiguration pc;
    ASSERT_TRUE(kx.peeringSource().loadPeeringConfigurationFromJson(doc.dump(), &pc));
    nlohmann::json sent = nlohmann::json::parse(kx.peerLinks().peeringSummaryForHello());
    EXPECT_EQ(nlohmann::json::parse(R"({"peers":[{"id":"relay-b","host":{"address":"10.0.0.2","port":7443}}]})"), sent);
}

TEST_F(MeshCore, PeeringDocumentsThatAreRefusedLeaveTheOneInForce)
{
    Kestrix kx(&cfg);
    const std::string good = R"({"peers":[{"id":"b","host":{"address":"h","port":1}},
                                          {"id":"c","enabled":false,"host":{"address":"h","port":2}}]})";
    ConfigurationObjects::PeeringConfiguration pc;
    ASSERT_TRUE(kx.peeringSource().loadPeeringConfigurationFromJson(good, &pc));
    ASSERT_EQ(1u, pc.peers.size());
    EXPECT_EQ("b", pc.peers[0].id);
    // The same text again is no change.
    EXPECT_FALSE(kx.peeringSource().loadPeeringConfigurationFromJson(good, &pc));

    const char* refused[] = {
        "",
        "not json",
        R"({"peers":[{"id":"b","host":{"address":"h","port":1}},"not an entry"]})",
        R"({"peers":{"id":"b"}})",
        R"({"peers":[{"id":"b","host":{"address":"h","port":1}},null]})",
        R"({"peers":[{"id":"","host":{"address":"h","port":1}}]})",
        R"({"peers":[{"id":"b","host":{"address":"","port":1}}]})",
        R"({"peers":[{"id":"b","host":{"address":"h","port":65536}}]})",
        R"({"peers":[{"id":"b","enabled":false,"host":{"address":"h","port":0}}]})",
        R"({"peers":[{"id":"b","protocol":1,"host":{"address":"h","port":1}}]})",
        R"({"peers":[{"id":"b","protocol":5,"host":{"address":"h","port":1}}]})",
        // Valid JSON but no document: read as one without peers, it would remove every peer.
        "[1,2]",
        "null",
        "42",
    };
    for (const char* text : refused)
    {
        ConfigurationObjects::PeeringConfiguration out;
        EXPECT_FALSE(kx.peeringSource().loadPeeringConfigurationFromJson(text, &out)) << text;
        EXPECT_EQ(good, kx.peeringSource().textInForce()) << text;
    }
    // A command's output is named by the command and the setting that runs it.
    ConfigurationObjects::PeeringConfiguration out;
    EXPECT_FALSE(kx.peeringSource().loadPeeringConfigurationFromJson(R"({"peers":[{"id":"b","host":"h"}]})", &out,
                                                                     "@make-peers --all"));
    EXPECT_EQ(1u, log.count("failed to deserialize peering configuration '@make-peers --all' "
                            "(peeringConfigurationFileCommand): \"peers[0].host\" has the wrong type (string, expected "
                            "an object); the peers stay as they are"));
    // A document that names no peers is a document without peers.
    ConfigurationObjects::PeeringConfiguration none;
    EXPECT_TRUE(kx.peeringSource().loadPeeringConfigurationFromJson(R"({"id":"empty"})", &none));
    EXPECT_TRUE(none.peers.empty());
}
