// The routing core's decisions in process: token allocation at the ends of the token space, the
// capability list of a hello, and the group and multicast checks under each policy.
#include "Kestrix.h"
#include "CapturingLogger.h"
#include "links/Connection.h"
#include "routing/StreamTokens.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{
    class RoutingCore : public ::testing::Test
    {
    protected:
        CapturingLogger log;
        // A Kestrix is built from the address of this configuration, so each test sets the fields
        // it needs first and constructs the relay afterwards.
        ConfigurationObjects::KestrixServer cfg;
    };
}

// Zero is never handed out as a token: it is the answer when none can be allocated. The 16-bit
// space therefore holds 65535 usable values, 1 to 65535.
TEST_F(RoutingCore, TokensWrapPastZeroAndRunOut)
{
    StreamTokens tokens;
    bool isNew = false;
    // The search starts after the seed: seeded with 65534 it gives A 65535, then steps over 0 and
    // gives B 1.
    tokens.seed(65534);
    EXPECT_EQ(65535, tokens.createTokenForId("A", &isNew));
    EXPECT_TRUE(isNew);
    EXPECT_EQ(1, tokens.createTokenForId("B", &isNew));
    // Asking again for a known id returns the token it already has and clears isNew, so callers
    // can tell a lookup from an allocation.
    EXPECT_EQ(65535, tokens.createTokenForId("A", &isNew));
    EXPECT_FALSE(isNew);
    EXPECT_EQ("B", tokens.getKeyForStreamToken(1));

    // Released tokens come back only when the search reaches them again.
    tokens.removeToken(65535);
    EXPECT_EQ("", tokens.getKeyForStreamToken(65535));
    // 65535 is free again, but the search stands after 1, so C gets 2.
    EXPECT_EQ(2, tokens.createTokenForId("C", &isNew));

    // Every other value taken: the last free one is found, then there is none.
    for (uint32_t n = 0; tokens.used().size() < 65534; n++)
    {
        // B and C hold 1 and 2, so the fills take 3 to 65534. That makes 65534 values in use and
        // leaves only 65535, which "last" receives.
        ASSERT_NE(0, tokens.createTokenForId(("fill-" + std::to_string(n)).c_str(), &isNew));
    }
    EXPECT_EQ(65535, tokens.createTokenForId("last", &isNew));
    // A failed allocation leaves isNew false and records nothing for the id, which is why
    // tokenOf("D") is 0 as well.
    EXPECT_EQ(0, tokens.createTokenForId("D", &isNew));
    EXPECT_FALSE(isNew);
    EXPECT_EQ(0, tokens.tokenOf("D"));
}

TEST_F(RoutingCore, CapabilitiesOfAHello)
{
    Kestrix kx(&cfg);
    RefPtr<Connection> link = Connection::create(nullptr, 1, -1, &kx, nullptr);
    Connection& c = *link;
    // The cases share one connection, so each also shows that a new list replaces the previous
    // one: the third has no UDP left over from the first, and the fourth drops the count from 2 to
    // 0.
    struct Case
    {
        const char* caps;
        bool udp;
        bool noSigning;
        size_t all;
    } cases[] = {
        {R"(["UDPSTREAMING", "sharedKeyAes256FullIv"])", true, false, 2},
        {R"(["udpStreaming", "sharedKeyChaCha20FullIv"])", false, false, 2},
        {R"(["noMessageSigning", "somethingNew"])", false, true, 2},
        {R"({"udpStreaming": true})", false, false, 0},
        {R"("udpStreaming")", false, false, 0},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.caps);
        nlohmann::json j = nlohmann::json::parse(k.caps);
        // Names match whatever their case, and unknown ones still count in getAllCaps(). UDP also
        // needs a cipher that fits the server's configuration: under the default one the AES name
        // fits and the ChaCha20 name does not. JSON that is not an array yields no capabilities.
        c.processCaps(j);
        EXPECT_EQ(k.udp, c.isUdpStreamingSupported());
        EXPECT_EQ(k.noSigning, c.doesPeerSupportNoMessageSigning());
        EXPECT_EQ(k.all, c.getAllCaps().size());
    }
    // The counts cover the whole loop, so each warning came from exactly one case: the second and
    // the third.
    EXPECT_EQ(1u, log.count("far-end supports UDP streaming but has no matching crypto"));
    EXPECT_EQ(1u, log.count("far-end supports unknown capability 'somethingNew'"));
    nlohmann::json notText = nlohmann::json::parse("[1]");
    // An array with an element that is not a string is reported as a failure through the return
    // value.
    EXPECT_FALSE(c.processCaps(notText));
}

TEST_F(RoutingCore, GroupIdsUnderEachPolicyAndListType)
{
    struct Case
    {
        ConfigurationObjects::KestrixServer::GroupRestrictionAccessPolicyType_t policy;
        ConfigurationObjects::RestrictionType_t type;
        bool listedAllowed;
        bool otherAllowed;
    } cases[] = {
        {ConfigurationObjects::KestrixServer::graptPermissive, ConfigurationObjects::rtUndefined, true, true},
        {ConfigurationObjects::KestrixServer::graptPermissive, ConfigurationObjects::rtWhitelist, true, false},
        {ConfigurationObjects::KestrixServer::graptPermissive, ConfigurationObjects::rtBlacklist, false, true},
        {ConfigurationObjects::KestrixServer::graptStrict, ConfigurationObjects::rtUndefined, false, false},
        {ConfigurationObjects::KestrixServer::graptStrict, ConfigurationObjects::rtWhitelist, true, false},
        {ConfigurationObjects::KestrixServer::graptStrict, ConfigurationObjects::rtBlacklist, false, false},
    };
    // A whitelist gives the same result under both policies. The policy matters for ids that no
    // whitelist names: permissive admits them unless they are blacklisted, strict refuses them, so
    // a strict blacklist admits nobody.
    for (const Case& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.policy << "/" << k.type);
        cfg.groupRestrictionAccessPolicyType = k.policy;
        cfg.groupRestrictions.type = k.type;
        Kestrix kx(&cfg);
        kx.restrictions().loadGroupRestrictions({"G1"});
        EXPECT_EQ(k.listedAllowed, kx.restrictions().isGroupAllowed("G1"));
        EXPECT_EQ(k.otherAllowed, kx.restrictions().isGroupAllowed("G2"));
        // The empty id is refused in every row, even where permissive without a list admits
        // everything else.
        EXPECT_FALSE(kx.restrictions().isGroupAllowed(""));
    }
}

TEST_F(RoutingCore, MulticastPairsUnderTheirRestrictions)
{
    ConfigurationObjects::NetworkAddressRxTx pair;
    pair.rx.address = "239.1.1.1";
    pair.rx.port = 5000;
    pair.tx.address = "239.1.1.2";
    pair.tx.port = 5002;
    struct Case
    {
        bool forwarding;
        ConfigurationObjects::RestrictionType_t type;
        bool withElement;
        bool listedAllowed;
        bool otherAllowed;
    } cases[] = {
        {false, ConfigurationObjects::rtUndefined, false, false, false},
        {true, ConfigurationObjects::rtUndefined, false, true, true},
        {true, ConfigurationObjects::rtWhitelist, false, false, false},
        {true, ConfigurationObjects::rtBlacklist, false, true, true},
        {true, ConfigurationObjects::rtWhitelist, true, true, false},
        {true, ConfigurationObjects::rtBlacklist, true, false, true},
    };
    // With forwarding off nothing passes, whatever the list says. With it on, an empty whitelist
    // refuses every pair and an empty blacklist refuses none.
    for (const Case& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.forwarding << "/" << k.type << "/" << k.withElement);
        cfg.allowMulticastForwarding = k.forwarding;
        cfg.multicastRestrictions.type = k.type;
        // The fixture's configuration is reused from row to row, so the pair pushed for one row
        // must not remain for the next.
        cfg.multicastRestrictions.elements.clear();
        if (k.withElement)
            cfg.multicastRestrictions.elements.push_back(pair);
        Kestrix kx(&cfg);
        const Restrictions& r = kx.restrictions();
        EXPECT_EQ(k.listedAllowed, r.isMulticastReflectionAllowed("239.1.1.1", 5000, "239.1.1.2", 5002));
        // Only the last octet of the tx address differs from the listed pair, which is enough to
        // make it a different pair: an element matches as a whole, not by its rx side alone.
        EXPECT_EQ(k.otherAllowed, r.isMulticastReflectionAllowed("239.1.1.1", 5000, "239.1.1.3", 5002));
        // An rx port of zero is refused even in the rows where every complete pair is allowed.
        EXPECT_FALSE(r.isMulticastReflectionAllowed("239.1.1.1", 0, "239.1.1.2", 5002));
    }
}
