// TLS settings, string restriction lists and the discovery configuration.
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace ConfigurationObjects;

namespace
{
    // One document and what must hold after reading it. The check receives the object as const, so
    // it can only observe what the reader left.
    template <class T>
    struct ReadCase
    {
        const char* name;
        const char* doc;
        std::function<void(const T&)> check;
    };

    // Each case reads into a newly built object.
    template <class T>
    void runReadCases(const std::vector<ReadCase<T>>& cases)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            T obj;
            // A failed assertion here returns from this helper and skips the remaining cases, so a
            // document belongs in these tables only if the reader accepts it. Mistyped members
            // qualify: they fall back to defaults while deserialize still returns true.
            ASSERT_TRUE(obj.deserialize(c.doc));
            c.check(obj);
        }
    }

    using Strings = std::vector<std::string>;

    // Every value set here differs from what a new Tls holds, since a member left at its default
    // could be lost in writing without any test noticing. The subject and issuer lists also differ
    // from each other, which exposes a mix-up of the two.
    Tls tlsAwayFromDefaults()
    {
        Tls t;
        t.verifyPeers = false;
        t.allowSelfSignedCertificates = true;
        // The first entry contains line breaks, so a round trip also has to escape and restore
        // them in the JSON text.
        t.caCertificates = {"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n", "B"};
        t.subjectRestrictions.type = rtWhitelist;
        t.subjectRestrictions.elementsType = retCertificateSubjectPattern;
        t.subjectRestrictions.elements = {"/CN=a.*", "/CN=b"};
        t.issuerRestrictions.type = rtBlacklist;
        t.issuerRestrictions.elementsType = retCertificateIssuerPattern;
        t.issuerRestrictions.elements = {"/CN=evil"};
        t.crlSerials = {"01:02", "0A:0B"};
        return t;
    }
}

TEST(Tls, Reader)
{
    runReadCases<Tls>({
        {"empty object", "{}",
         [](const Tls& t) {
             // These are the defaults that the mistyped cases below fall back to. Peer
             // verification starts switched on, so a value the reader cannot take leaves it on.
             EXPECT_TRUE(t.verifyPeers);
             EXPECT_FALSE(t.allowSelfSignedCertificates);
             EXPECT_TRUE(t.caCertificates.empty());
             EXPECT_TRUE(t.crlSerials.empty());
             EXPECT_EQ(rtUndefined, t.subjectRestrictions.type);
             EXPECT_EQ(retGroupId, t.subjectRestrictions.elementsType);
             EXPECT_TRUE(t.subjectRestrictions.elements.empty());
             EXPECT_EQ(rtUndefined, t.issuerRestrictions.type);
             EXPECT_EQ(retGroupId, t.issuerRestrictions.elementsType);
         }},
        {"verifyPeers only turned off by the literal false", R"({"verifyPeers":0})",
         [](const Tls& t) { EXPECT_TRUE(t.verifyPeers); }},
        {"verifyPeers as a string", R"({"verifyPeers":"false"})", [](const Tls& t) { EXPECT_TRUE(t.verifyPeers); }},
        {"verifyPeers false", R"({"verifyPeers":false})", [](const Tls& t) { EXPECT_FALSE(t.verifyPeers); }},
        {"allowSelfSigned as a number", R"({"allowSelfSignedCertificates":1})",
         [](const Tls& t) { EXPECT_FALSE(t.allowSelfSignedCertificates); }},
        {"ca list with a number", R"({"caCertificates":["A",5]})",
         [](const Tls& t) { EXPECT_TRUE(t.caCertificates.empty()); }},
        {"ca list as one string", R"({"caCertificates":"A"})",
         [](const Tls& t) { EXPECT_TRUE(t.caCertificates.empty()); }},
        {"ca list and crl serials in order", R"({"caCertificates":["A","B"],"crlSerials":["02","01"]})",
         [](const Tls& t) {
             // Order is part of the contract. The serials are given as "02" then "01", so a reader
             // that sorted them would fail here.
             EXPECT_EQ(Strings({"A", "B"}), t.caCertificates);
             EXPECT_EQ(Strings({"02", "01"}), t.crlSerials);
         }},
        {"restriction with type only", R"({"subjectRestrictions":{"type":1}})",
         [](const Tls& t) {
             // The number 1 selects rtWhitelist. The two keys left out take their defaults
             // independently of the one that is present.
             EXPECT_EQ(rtWhitelist, t.subjectRestrictions.type);
             EXPECT_EQ(retGroupId, t.subjectRestrictions.elementsType);
             EXPECT_TRUE(t.subjectRestrictions.elements.empty());
         }},
        {"restriction as a string", R"({"subjectRestrictions":"x"})",
         [](const Tls& t) {
             // A section of the wrong type does not fail the document; on a new object it leaves
             // the same values as an absent section.
             EXPECT_EQ(rtUndefined, t.subjectRestrictions.type);
             EXPECT_EQ(retGroupId, t.subjectRestrictions.elementsType);
         }},
        {"type out of range and type as bool", R"({"subjectRestrictions":{"type":7},"issuerRestrictions":{"type":true,"elementsType":6,"elements":["x"]}})",
         [](const Tls& t) {
             // A number outside the named kinds is stored unchanged, so code that branches on the
             // type can meet a value such as 7. It is compared as an integer for that reason.
             EXPECT_EQ(7u, static_cast<uint32_t>(t.subjectRestrictions.type));
             // The literal true is not taken as the number 1, which would have given rtWhitelist.
             // The mistyped key does not stop its neighbours either: elementsType 6 and the single
             // element are still read.
             EXPECT_EQ(rtUndefined, t.issuerRestrictions.type);
             EXPECT_EQ(retCertificateIssuerPattern, t.issuerRestrictions.elementsType);
             EXPECT_EQ(Strings({"x"}), t.issuerRestrictions.elements);
         }},
    });
}

TEST(Tls, AbsentRestrictionListKeepsItsKindsButLosesItsElements)
{
    // The object has to start away from its defaults, because on a new one a kept value and a
    // reset value would look alike.
    Tls t = tlsAwayFromDefaults();
    ASSERT_TRUE(t.deserialize(R"({"subjectRestrictions":{}})"));
    // The document has no issuerRestrictions. The old blacklist kind and pattern kind therefore
    // survive the reading, but the element "/CN=evil" does not, leaving a blacklist with nothing
    // in it.
    EXPECT_EQ(rtBlacklist, t.issuerRestrictions.type);
    EXPECT_EQ(retCertificateIssuerPattern, t.issuerRestrictions.elementsType);
    EXPECT_TRUE(t.issuerRestrictions.elements.empty());
    // The present list is read whole: its kinds come from the document alone.
    EXPECT_EQ(rtUndefined, t.subjectRestrictions.type);
    // Present but empty is different from absent: the pattern kind set beforehand gives way to the
    // default retGroupId.
    EXPECT_EQ(retGroupId, t.subjectRestrictions.elementsType);

    // Calling clear() directly gives the same outcome as the absent list above: it empties the
    // elements and leaves both kinds alone. Code that reuses a list must set the kinds itself if
    // it wants them reset.
    StringRestrictionList l;
    l.type = rtWhitelist;
    l.elementsType = retGroupIdPattern;
    l.elements = {"a"};
    l.clear();
    EXPECT_EQ(rtWhitelist, l.type);
    EXPECT_EQ(retGroupIdPattern, l.elementsType);
    EXPECT_TRUE(l.elements.empty());
}

TEST(Tls, RoundTripKeepsEveryMemberIncludingTheUnusedOnes)
{
    const Tls t = tlsAwayFromDefaults();
    const std::string text = t.serialize(-1);
    // Guards the comparison below: if the changed settings wrote the same text as a default
    // object, equal texts would prove nothing.
    EXPECT_NE(Tls().serialize(-1), text);

    Tls back;
    ASSERT_TRUE(back.deserialize(text.c_str()));
    // Equal texts alone would miss a member that the writer leaves out, since it would be missing
    // from both. The members are therefore also compared one by one.
    EXPECT_EQ(text, back.serialize(-1));
    EXPECT_EQ(t.caCertificates, back.caCertificates);
    EXPECT_EQ(t.crlSerials, back.crlSerials);
    EXPECT_EQ(rtWhitelist, back.subjectRestrictions.type);
    EXPECT_EQ(retCertificateSubjectPattern, back.subjectRestrictions.elementsType);
    EXPECT_EQ(t.subjectRestrictions.elements, back.subjectRestrictions.elements);
    EXPECT_EQ(rtBlacklist, back.issuerRestrictions.type);

    // Assigning to an existing object exercises the assignment operator, which a declaration with
    // an initialiser would not.
    Tls copy;
    copy = t;
    EXPECT_EQ(text, copy.serialize(-1));
}

TEST(DiscoveryConfiguration, Reader)
{
    runReadCases<DiscoveryConfiguration>({
        {"empty object: no fill-in", "{}",
         [](const DiscoveryConfiguration& d) {
             // With no section in the document, the SSDP and SAP addresses stay empty and their
             // ports 0. The timeouts and intervals have their values all the same, because those
             // are ordinary defaults and not part of the fill-in.
             EXPECT_FALSE(d.corvane.enabled);
             EXPECT_FALSE(d.ssdp.enabled);
             EXPECT_FALSE(d.sap.enabled);
             EXPECT_FALSE(d.cistech.enabled);
             EXPECT_FALSE(d.trellisware.enabled);
             EXPECT_EQ("", d.ssdp.address.address);
             EXPECT_EQ(0, d.ssdp.address.port);
             EXPECT_EQ("", d.sap.address.address);
             EXPECT_EQ(0, d.sap.address.port);
             EXPECT_EQ(30000, d.ssdp.ageTimeoutMs);
             EXPECT_EQ(30000, d.sap.ageTimeoutMs);
             EXPECT_EQ(30000, d.cistech.ageTimeoutMs);
             EXPECT_EQ(20000, d.ssdp.advertising.intervalMs);
             EXPECT_EQ(20000, d.sap.advertising.intervalMs);
         }},
        {"empty mechanisms", R"({"ssdp":{},"sap":{},"cistech":{}})",
         [](const DiscoveryConfiguration& d) {
             // An empty section is enough to trigger the fill-in of address and port for SSDP and
             // SAP. Cistech has no such fallback and stays empty with port 0.
             EXPECT_EQ("255.255.255.255", d.ssdp.address.address);
             EXPECT_EQ(1900, d.ssdp.address.port);
             EXPECT_EQ("224.2.127.254", d.sap.address.address);
             EXPECT_EQ(9875, d.sap.address.port);
             EXPECT_EQ("", d.cistech.address.address);
             EXPECT_EQ(0, d.cistech.address.port);
         }},
        {"mechanism given as a number still fills in", R"({"ssdp":5})",
         [](const DiscoveryConfiguration& d) {
             EXPECT_EQ("255.255.255.255", d.ssdp.address.address);
             EXPECT_EQ(1900, d.ssdp.address.port);
         }},
        {"sap address without port", R"({"sap":{"address":{"address":"239.1.2.3"}}})",
         [](const DiscoveryConfiguration& d) {
             // Address and port are filled in separately, so a document may give one and rely on
             // the fallback for the other.
             EXPECT_EQ("239.1.2.3", d.sap.address.address);
             EXPECT_EQ(9875, d.sap.address.port);
         }},
        {"sap negative port", R"({"sap":{"address":{"port":-5}}})",
         [](const DiscoveryConfiguration& d) {
             // A negative port counts as not given: -5 is replaced by 9875, and the absent address
             // is filled in as well.
             EXPECT_EQ("224.2.127.254", d.sap.address.address);
             EXPECT_EQ(9875, d.sap.address.port);
         }},
        {"ssdp explicit address kept", R"({"ssdp":{"address":{"address":"::1","port":1901}}})",
         [](const DiscoveryConfiguration& d) {
             // Port 1901 is one away from the fallback 1900, so a fill-in that overwrote a given
             // value would show.
             EXPECT_EQ("::1", d.ssdp.address.address);
             EXPECT_EQ(1901, d.ssdp.address.port);
         }},
        {"age as a string", R"({"ssdp":{"ageTimeoutMs":"60000"}})",
         [](const DiscoveryConfiguration& d) { EXPECT_EQ(30000, d.ssdp.ageTimeoutMs); }},
        {"age as a fraction", R"({"ssdp":{"ageTimeoutMs":60000.7}})",
         [](const DiscoveryConfiguration& d) { EXPECT_EQ(60000, d.ssdp.ageTimeoutMs); }},
        {"enabled as a number", R"({"corvane":{"enabled":1}})",
         [](const DiscoveryConfiguration& d) { EXPECT_FALSE(d.corvane.enabled); }},
        {"search terms with a number", R"({"ssdp":{"searchTerms":["a",1]}})",
         [](const DiscoveryConfiguration& d) { EXPECT_TRUE(d.ssdp.searchTerms.empty()); }},
        {"corvane nests security and tls", R"({"corvane":{"enabled":true,"interfaceName":"eth0","security":{"certificate":"C","key":"K"},"tls":{"verifyPeers":false,"caCertificates":["CA"]}}})",
         [](const DiscoveryConfiguration& d) {
             EXPECT_TRUE(d.corvane.enabled);
             EXPECT_EQ("eth0", d.corvane.interfaceName);
             EXPECT_EQ("C", d.corvane.security.certificate);
             EXPECT_EQ("K", d.corvane.security.key);
             EXPECT_FALSE(d.corvane.tls.verifyPeers);
             EXPECT_EQ(Strings({"CA"}), d.corvane.tls.caCertificates);
         }},
        {"trellisware nests security and tls like corvane", R"({"trellisware":{"enabled":true,"security":{"certificate":"C","key":"K"},"tls":{"verifyPeers":false,"allowSelfSignedCertificates":true,"caCertificates":["CA"]}}})",
         [](const DiscoveryConfiguration& d) {
             EXPECT_TRUE(d.trellisware.enabled);
             EXPECT_EQ("C", d.trellisware.security.certificate);
             EXPECT_FALSE(d.trellisware.tls.verifyPeers);
             EXPECT_TRUE(d.trellisware.tls.allowSelfSignedCertificates);
             EXPECT_EQ(Strings({"CA"}), d.trellisware.tls.caCertificates);
             // Each mechanism owns its TLS settings. Turning verification off for trellisware must
             // not reach corvane, which this document does not mention.
             EXPECT_TRUE(d.corvane.tls.verifyPeers);
         }},
        {"trellisware tls with the wrong types keeps the defaults", R"({"trellisware":{"tls":{"verifyPeers":0,"caCertificates":"CA"}}})",
         [](const DiscoveryConfiguration& d) {
             // As in a standalone Tls, the number 0 is not the literal false, so verification
             // stays on.
             EXPECT_TRUE(d.trellisware.tls.verifyPeers);
             EXPECT_TRUE(d.trellisware.tls.caCertificates.empty());
         }},
        {"advertising", R"({"sap":{"advertising":{"enabled":true,"intervalMs":0,"alwaysAdvertise":true}}})",
         [](const DiscoveryConfiguration& d) {
             EXPECT_TRUE(d.sap.advertising.enabled);
             // An interval of 0 is kept as given and not replaced by the default 20000, unlike an
             // SSDP or SAP port of 0, which is filled in.
             EXPECT_EQ(0, d.sap.advertising.intervalMs);
             EXPECT_TRUE(d.sap.advertising.alwaysAdvertise);
             EXPECT_FALSE(d.ssdp.advertising.enabled);
         }},
    });
}

TEST(DiscoveryConfiguration, AbsentMechanismIsResetOnRereading)
{
    DiscoveryConfiguration d;
    ASSERT_TRUE(d.deserialize(R"({"trellisware":{"enabled":true,"security":{"certificate":"C","key":"K"},"tls":{"verifyPeers":false,"caCertificates":["CA"]}}})"));
    // These two assertions prove that the first reading took effect; without them the resets
    // checked below could pass on an object that had never changed.
    ASSERT_TRUE(d.trellisware.enabled);
    ASSERT_FALSE(d.trellisware.tls.verifyPeers);
    // The same object is read again from a document that has another mechanism but no trellisware.
    // Nothing of the first reading may remain: not the enabled flag, not the certificate and key,
    // and not the relaxed verification.
    ASSERT_TRUE(d.deserialize(R"({"sap":{}})"));
    EXPECT_FALSE(d.trellisware.enabled);
    EXPECT_EQ("", d.trellisware.security.certificate);
    EXPECT_EQ("", d.trellisware.security.key);
    EXPECT_TRUE(d.trellisware.tls.verifyPeers);
    EXPECT_TRUE(d.trellisware.tls.caCertificates.empty());
}

TEST(DiscoverySap, WrittenExactlyAsTheWorkedExample)
{
    DiscoverySap s;
    // Only two keys are given, so the rest of the expected text comes from the defaults and the
    // fill-in. It also fixes the layout: keys in alphabetical order at each level, and no white
    // space when serialize is given -1.
    ASSERT_TRUE(s.deserialize(R"({"enabled": true, "interfaceName": "wlan0"})"));
    EXPECT_EQ(R"({"address":{"address":"224.2.127.254","port":9875},"advertising":{"alwaysAdvertise":false,"enabled":false,"intervalMs":20000},"ageTimeoutMs":30000,"digestSalt":"{6E0D5B3A-91C4-4F27-8A6B-2D74C1E9F05B}","enabled":true,"interfaceName":"wlan0"})",
              s.serialize(-1));

    // Construction and clear() do not fill in; only reading does.
    s.clear();
    // The address that reading had filled in is gone after clear(), so a cleared object must be
    // read again before it has a usable SAP address.
    EXPECT_EQ("", s.address.address);
    EXPECT_EQ(0, s.address.port);
}

TEST(DiscoveryConfiguration, RoundTripWithEverySectionSet)
{
    // The timeouts, intervals and the cistech port use the distinct numbers 1 to 6, so a value
    // that lands in the wrong section or member changes the text.
    DiscoveryConfiguration d;
    d.corvane.enabled = true;
    d.corvane.interfaceName = "eth1";
    d.corvane.security.certificate = "C";
    d.corvane.security.key = "K";
    d.corvane.tls = tlsAwayFromDefaults();
    d.ssdp.enabled = true;
    d.ssdp.interfaceName = "eth2";
    // SSDP and SAP need an address and a port here. Left empty, they would be filled in on
    // reading, and the second text would differ from the first.
    d.ssdp.address.address = "239.255.255.250";
    d.ssdp.address.port = 1902;
    d.ssdp.searchTerms = {"urn:a", "urn:b"};
    d.ssdp.ageTimeoutMs = 1;
    d.ssdp.advertising.enabled = true;
    d.ssdp.advertising.intervalMs = 2;
    d.ssdp.advertising.alwaysAdvertise = true;
    d.sap.enabled = true;
    d.sap.interfaceName = "eth3";
    d.sap.address.address = "239.1.1.1";
    d.sap.address.port = 9000;
    d.sap.ageTimeoutMs = 3;
    d.sap.advertising.intervalMs = 4;
    d.cistech.enabled = true;
    d.cistech.interfaceName = "eth4";
    d.cistech.address.address = "239.2.2.2";
    d.cistech.address.port = 5;
    d.cistech.ageTimeoutMs = 6;
    d.trellisware.enabled = true;
    d.trellisware.security.certificate = "TC";
    d.trellisware.security.key = "TK";
    d.trellisware.tls = tlsAwayFromDefaults();
    // Overrides one list after the whole Tls has been assigned; the other order would lose it. The
    // different certificate shows that trellisware's settings are not read from corvane's section.
    d.trellisware.tls.caCertificates = {"TCA"};

    const std::string text = d.serialize(4);
    DiscoveryConfiguration back;
    ASSERT_TRUE(back.deserialize(text.c_str()));
    // Both texts have to be written with the same indent, since they are compared character by
    // character.
    EXPECT_EQ(text, back.serialize(4));
    EXPECT_EQ(Strings({"urn:a", "urn:b"}), back.ssdp.searchTerms);
    EXPECT_EQ(rtBlacklist, back.corvane.tls.issuerRestrictions.type);
    EXPECT_EQ(rtBlacklist, back.trellisware.tls.issuerRestrictions.type);
    EXPECT_EQ(Strings({"TCA"}), back.trellisware.tls.caCertificates);

    // Left empty, the SSDP and SAP addresses come back filled in; cistech's stays empty.
    const std::string fresh = DiscoveryConfiguration().serialize(-1);
    ASSERT_TRUE(back.deserialize(fresh.c_str()));
    EXPECT_EQ("255.255.255.255", back.ssdp.address.address);
    EXPECT_EQ(9875, back.sap.address.port);
    EXPECT_EQ("", back.cistech.address.address);
    EXPECT_EQ(0, back.cistech.address.port);
}
