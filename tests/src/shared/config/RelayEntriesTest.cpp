// Relay server entries and clusters: the required host, the defaults of a read entry, and the
// comparison that decides whether two entries are one connection target.
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ConfigurationObjects;

TEST(KestrixReader, EntryDefaultsAndRequiredHost)
{
    Kestrix k;
    ASSERT_TRUE(k.deserialize(R"({"host": {"address": "kx.test", "port": 7443}})"));
    EXPECT_EQ("kx.test", k.host.address);
    EXPECT_EQ(7443, k.host.port);
    EXPECT_TRUE(k.verifyPeer);
    EXPECT_FALSE(k.allowSelfSignedCertificate);
    EXPECT_EQ(Kestrix::kxpTlsTcp, k.protocol);
    EXPECT_EQ(0, k.transactionTimeoutMs);
    EXPECT_EQ(0, k.connectionTimeoutSecs);
    EXPECT_EQ(priVoice, k.tcpTxOptions.priority);
    EXPECT_EQ(-1, k.tcpTxOptions.ttl);

    const struct
    {
        const char* name;
        const char* doc;
        bool ok;
        std::function<void(const Kestrix&)> check;
    } cases[] = {
        {"host as a string is readable", R"({"host": "kx.test"})", true,
         [](const Kestrix& e) {
             EXPECT_EQ("", e.host.address);
             EXPECT_EQ(0, e.host.port);
         }},
        {"verifyPeer as number 1 takes the missing value", R"({"host": {}, "verifyPeer": 1})", true,
         [](const Kestrix& e) { EXPECT_TRUE(e.verifyPeer); }},
        {"verifyPeer false turns verification off", R"({"host": {}, "verifyPeer": false})", true,
         [](const Kestrix& e) { EXPECT_FALSE(e.verifyPeer); }},
        {"protocol naming no enumerator", R"({"host": {}, "protocol": 7})", true,
         [](const Kestrix& e) { EXPECT_EQ(7, static_cast<int>(e.protocol)); }},
        {"protocol invalid", R"({"host": {}, "protocol": -1})", true,
         [](const Kestrix& e) { EXPECT_EQ(Kestrix::kxpInvalid, e.protocol); }},
        {"CA list with a non-string", R"({"host": {}, "caCertificates": ["a", 2]})", true,
         [](const Kestrix& e) { EXPECT_TRUE(e.caCertificates.empty()); }},
        {"tcpTxOptions empty", R"({"host": {}, "tcpTxOptions": {}})", true,
         [](const Kestrix& e) {
             EXPECT_EQ(priVoice, e.tcpTxOptions.priority);
             EXPECT_EQ(-1, e.tcpTxOptions.ttl);
         }},
        {"host missing", R"({"verifyPeer": false})", false, nullptr},
        {"host null", R"({"host": null})", true, nullptr},
        {"document not an object", R"([{"host": {}}])", false, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Kestrix e;
        EXPECT_EQ(c.ok, e.deserialize(c.doc));
        if (c.check)
            c.check(e);
    }
}

TEST(KestrixReader, EntryBuiltInCodeVerifiesItsPeer)
{
    Kestrix k;
    EXPECT_TRUE(k.verifyPeer);
    k.verifyPeer = false;
    k.clear();
    EXPECT_TRUE(k.verifyPeer);

    // An explicit false survives writing and reading.
    k.verifyPeer = false;
    Kestrix back;
    ASSERT_TRUE(back.deserialize(k.serialize().c_str()));
    EXPECT_FALSE(back.verifyPeer);
}

TEST(KestrixClusterReader, DefaultsBadEntriesAndStrategy)
{
    KestrixCluster c;
    ASSERT_TRUE(c.deserialize("{}"));
    EXPECT_EQ(KestrixCluster::csRoundRobin, c.connectionStrategy);
    EXPECT_TRUE(c.kestrixs.empty());
    EXPECT_EQ(10, c.rolloverSecs);
    EXPECT_EQ(5, c.connectionTimeoutSecs);
    EXPECT_EQ(10000, c.transactionTimeoutMs);
    EXPECT_EQ(R"({"connectionStrategy":0,"connectionTimeoutSecs":5,"kestrixs":[],"rolloverSecs":10,"transactionTimeoutMs":10000})",
              c.serialize());

    ASSERT_TRUE(c.deserialize(R"({"connectionStrategy": 1, "rolloverSecs": 2, "connectionTimeoutSecs": "x",
        "kestrixs": [{"host": {"address": "a"}}, {"host": {"address": "b"}}, {"sni": "no host"}]})"));
    EXPECT_TRUE(c.kestrixs.empty());
    EXPECT_EQ(KestrixCluster::csFailback, c.connectionStrategy);
    EXPECT_EQ(2, c.rolloverSecs);
    EXPECT_EQ(5, c.connectionTimeoutSecs);

    ASSERT_TRUE(c.deserialize(R"({"kestrixs": [{"host": {"address": "a"}}, {"host": {"address": "b"}}]})"));
    ASSERT_EQ(2u, c.kestrixs.size());
    EXPECT_EQ("b", c.kestrixs[1].host.address);
}

TEST(KestrixMatches, TruthTable)
{
    Kestrix base;
    base.host.address = "kx.example.test";
    base.host.port = 7443;
    base.certificate = "cert";
    base.certificateKey = "key";
    base.caCertificates = {"A", "B"};
    base.transactionTimeoutMs = 2000;
    base.connectionTimeoutSecs = 4;
    base.sni = "kx";
    base.path = "/p";

    const struct
    {
        const char* name;
        std::function<void(Kestrix&)> change;
        bool matches;
    } cases[] = {
        {"identical", [](Kestrix&) {}, true},
        {"CA list in another order", [](Kestrix& k) { k.caCertificates = {"B", "A"}; }, true},
        {"ttl differs", [](Kestrix& k) { k.tcpTxOptions.ttl = 9; }, true},
        {"additional protocols differ", [](Kestrix& k) { k.additionalProtocols = "x"; }, true},
        {"attachment differs", [](Kestrix& k) { k._attached.json() = 1; }, true},
        {"address case differs", [](Kestrix& k) { k.host.address = "KX.example.test"; }, false},
        {"port", [](Kestrix& k) { k.host.port = 7444; }, false},
        {"protocol", [](Kestrix& k) { k.protocol = Kestrix::kxpTlsWs; }, false},
        {"path", [](Kestrix& k) { k.path = "/q"; }, false},
        {"certificate", [](Kestrix& k) { k.certificate = "other"; }, false},
        {"certificate key", [](Kestrix& k) { k.certificateKey = "other"; }, false},
        {"verifyPeer", [](Kestrix& k) { k.verifyPeer = false; }, false},
        {"allowSelfSigned", [](Kestrix& k) { k.allowSelfSignedCertificate = true; }, false},
        {"CA list longer", [](Kestrix& k) { k.caCertificates.push_back("C"); }, false},
        {"CA list shorter", [](Kestrix& k) { k.caCertificates.pop_back(); }, false},
        {"CA list duplicates one entry", [](Kestrix& k) { k.caCertificates = {"A", "A"}; }, false},
        {"transaction timeout", [](Kestrix& k) { k.transactionTimeoutMs = 1; }, false},
        {"message signing", [](Kestrix& k) { k.disableMessageSigning = true; }, false},
        {"connection timeout", [](Kestrix& k) { k.connectionTimeoutSecs = 1; }, false},
        {"socket priority", [](Kestrix& k) { k.tcpTxOptions.priority = priSignaling; }, false},
        {"sni", [](Kestrix& k) { k.sni = "other"; }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Kestrix other = base;
        c.change(other);
        // The rule is symmetric for every single difference.
        EXPECT_EQ(c.matches, base.matches(other));
        EXPECT_EQ(c.matches, other.matches(base));
    }

    // A list holding one certificate twice matches no list that holds it once with another.
    Kestrix aa = base;
    aa.caCertificates = {"A", "A"};
    Kestrix ab = base;
    ab.caCertificates = {"A", "B"};
    EXPECT_FALSE(aa.matches(ab));
    EXPECT_FALSE(ab.matches(aa));
    Kestrix aa2 = aa;
    EXPECT_TRUE(aa.matches(aa2));
}
