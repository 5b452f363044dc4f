// The engine policy as a whole and its security, database and status report sections.
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace ConfigurationObjects;

namespace
{
    // Returns the exact bytes of the file, or an empty string when it cannot be opened.
    std::string readFixture(const char* fileName)
    {
        std::ifstream in(std::string(SV_TEST_SOURCE_DIR) + "/data/tls_certs_policy/" + fileName, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Every scalar of the default rendering must hold another value in the fixture, and every
    // array must be non-empty there, so a member the reader or writer drops cannot go unnoticed.
    void expectEveryLeafAwayFromDefault(const json& def, const json& set, const std::string& path)
    {
        if (def.is_object())
        {
            // A failed ASSERT returns from this call only; the levels above carry on with their
            // next key.
            ASSERT_TRUE(set.is_object()) << path;
            // The loop below visits only the keys of the default, so the equal size is what
            // reveals a key that exists in the fixture alone.
            EXPECT_EQ(def.size(), set.size()) << path;
            for (auto it = def.begin(); it != def.end(); ++it)
            {
                ASSERT_TRUE(set.contains(it.key())) << path << "." << it.key();
                // The path grows by one key per level. It starts empty, so a failure in the
                // database type is reported as .database.type.
                expectEveryLeafAwayFromDefault(it.value(), set[it.key()], path + "." + it.key());
            }
        }
        else if (def.is_array())
        {
            // Arrays are not entered: an element of the fixture has no matching default to differ
            // from.
            EXPECT_TRUE(set.is_array() && !set.empty()) << path;
        }
        else
        {
            EXPECT_NE(def, set) << path;
        }
    }

    struct PolicyCase
    {
        const char* name;
        const char* doc;
        std::function<void(const EnginePolicy&)> check;
    };
}

TEST(EnginePolicy, EmptyObjectReadsIntoANewPolicy)
{
    // Taken from an untouched object before any reading, as the reference for the comparisons
    // below.
    const std::string fresh = EnginePolicy().serialize(4);

    EnginePolicy p;
    ASSERT_TRUE(p.deserialize("{}"));
    EXPECT_EQ(fresh, p.serialize(4));
    EXPECT_EQ(1024, p.timelines.maxStorageMb);      // the one member no rendering carries

    // Reading again resets every section; only the kinds of the two restriction lists, which their
    // clear() keeps, survive from the earlier reading.
    ASSERT_TRUE(p.deserialize(readFixture("EnginePolicy.allset.indent4.json").c_str()));
    ASSERT_TRUE(p.deserialize("{}"));
    // The default lists would hide this effect in a comparison of texts, so the surviving kind is
    // checked directly first.
    EXPECT_EQ(rtWhitelist, p.discovery.corvane.tls.subjectRestrictions.type);
    EXPECT_EQ(rtWhitelist, p.discovery.trellisware.tls.subjectRestrictions.type);
    // The four lists are replaced by new ones to remove the surviving kinds. After that the whole
    // policy must match the fresh text, which shows that nothing else was left behind.
    p.discovery.corvane.tls.subjectRestrictions = StringRestrictionList();
    p.discovery.corvane.tls.issuerRestrictions = StringRestrictionList();
    p.discovery.trellisware.tls.subjectRestrictions = StringRestrictionList();
    p.discovery.trellisware.tls.issuerRestrictions = StringRestrictionList();
    EXPECT_EQ(fresh, p.serialize(4));

    // The default rendering reads back into the default policy, except that reading the discovery
    // section fills in the empty SSDP and SAP addresses.
    EnginePolicy back;
    // Differs from reading {}: the rendering contains the discovery section with its ssdp and sap
    // objects, so their readers run and supply addresses. With {} the section is absent and the
    // addresses stay empty.
    ASSERT_TRUE(back.deserialize(EnginePolicy().serialize(-1).c_str()));
    EnginePolicy filledIn;
    filledIn.discovery.ssdp.address.address = "255.255.255.255";
    filledIn.discovery.ssdp.address.port = 1900;
    filledIn.discovery.sap.address.address = "224.2.127.254";
    filledIn.discovery.sap.address.port = 9875;
    EXPECT_EQ(filledIn.serialize(4), back.serialize(4));
    const std::string compact = back.serialize(-1);
    EXPECT_EQ(0u, compact.find(R"({"audio":)"));
    // Both keys start with "data"; the capital D (0x44) then sorts before the small b (0x62), so
    // dataDirectory comes first.
    EXPECT_LT(compact.find(R"("dataDirectory":)"), compact.find(R"("database":)"));
}

TEST(EnginePolicy, EverySectionSetAwayFromDefaultsRoundTripsUnchanged)
{
    const std::string fixture = readFixture("EnginePolicy.allset.indent4.json");
    // Stops here if the fixture could not be read, because json::parse would throw on an empty
    // text.
    ASSERT_FALSE(fixture.empty());
    // Has to hold before the round trip means anything: a member that equals its default in the
    // fixture would look right even if the reader ignored it.
    expectEveryLeafAwayFromDefault(json::parse(EnginePolicy().serialize(-1)), json::parse(fixture), "");

    EnginePolicy p;
    ASSERT_TRUE(p.deserialize(fixture.c_str()));
    // Compares bytes, so the fixture must be kept exactly as serialize(4) writes it, including key
    // order and the end of the file.
    EXPECT_EQ(fixture, p.serialize(4));

    EnginePolicy copy;
    // The second trip goes through an assigned copy and the compact form, so a member missed by
    // either of them would show in the final comparison with the fixture.
    copy = p;
    const std::string compact = copy.serialize(-1);
    EnginePolicy back;
    ASSERT_TRUE(back.deserialize(compact.c_str()));
    EXPECT_EQ(fixture, back.serialize(4));

    // Spot checks that the members, not only the texts, came through.
    EXPECT_EQ(EnginePolicyDatabase::dbtFixedFile, back.database.type);
    EXPECT_EQ(rtBlacklist, back.discovery.corvane.tls.issuerRestrictions.type);
    EXPECT_FALSE(back.discovery.trellisware.tls.verifyPeers);
    EXPECT_EQ(1u, back.discovery.trellisware.tls.caCertificates.size());
    // The sizes are asserted and not just expected, because the next line indexes into the vector.
    ASSERT_EQ(2u, back.rtpMap.size());
    EXPECT_EQ("melpe", back.rtpMap[1].name);
    ASSERT_EQ(1u, back.externalCodecs.size());
    EXPECT_EQ(R"({"bitrate":2400,"npp":true})", back.externalCodecs[0].configuration.dump());
    ASSERT_EQ(2u, back.security.caCertificates.size());
    EXPECT_EQ("@certstore://ca2", back.security.caCertificates[1]);
}

TEST(EnginePolicy, Reader)
{
    const PolicyCase cases[] = {
        {"database type without a file name", R"({"database":{"type":2}})",
         [](const EnginePolicy& p) {
             // The type is taken as given even though no file name comes with it; the reader does
             // not check one member against the other.
             EXPECT_EQ(EnginePolicyDatabase::dbtFixedFile, p.database.type);
             EXPECT_EQ("", p.database.fixedFileName);
         }},
        {"database type as a bool", R"({"database":{"type":true,"forceMaintenance":true,"reclaimSpace":1}})",
         [](const EnginePolicy& p) {
             EXPECT_EQ(EnginePolicyDatabase::dbtFixedMemory, p.database.type);
             EXPECT_TRUE(p.database.forceMaintenance);
             // The number 1 does not count as a bool, so this stays at its default, while the real
             // true given for forceMaintenance is accepted.
             EXPECT_FALSE(p.database.reclaimSpace);
         }},
        {"ca certificates with a number", R"({"security":{"caCertificates":["A",1]}})",
         [](const EnginePolicy& p) { EXPECT_TRUE(p.security.caCertificates.empty()); }},
        {"ca certificates in order", R"({"security":{"caCertificates":["B","A"],"certificate":{"certificate":"C","key":"K"}}})",
         [](const EnginePolicy& p) {
             // The list keeps the order of the document and is not sorted.
             EXPECT_EQ(std::vector<std::string>({"B", "A"}), p.security.caCertificates);
             EXPECT_EQ("C", p.security.certificate.certificate);
             EXPECT_EQ("K", p.security.certificate.key);
         }},
        {"status report as a string", R"({"statusReport":"on"})",
         [](const EnginePolicy& p) {
             // A section that is a plain string has no keys, so each member takes its default and
             // the document as a whole still succeeds.
             EXPECT_EQ(60, p.statusReport.intervalSecs);
             EXPECT_FALSE(p.statusReport.enabled);
             EXPECT_EQ("", p.statusReport.fileName);
         }},
        {"status report", R"({"statusReport":{"fileName":"/tmp/s.json","intervalSecs":5,"enabled":true,"runCmd":"x","includeMemoryDetail":true,"includeTaskQueueDetail":true}})",
         [](const EnginePolicy& p) {
             EXPECT_EQ("/tmp/s.json", p.statusReport.fileName);
             EXPECT_EQ(5, p.statusReport.intervalSecs);
             EXPECT_TRUE(p.statusReport.enabled);
             EXPECT_EQ("x", p.statusReport.runCmd);
             EXPECT_TRUE(p.statusReport.includeMemoryDetail);
             EXPECT_TRUE(p.statusReport.includeTaskQueueDetail);
         }},
        // A null section is read like an empty one: defaults-when-absent, fill-ins included.
        {"null sections", R"({"networking":{"rtpProfile":null},"discovery":{"sap":null},"timelines":null})",
         [](const EnginePolicy& p) {
             EXPECT_EQ(20, p.networking.rtpProfile.jitterMinMs);
             EXPECT_EQ("224.2.127.254", p.discovery.sap.address.address);
             // Only sap appears in the document. The ssdp object is absent, so its reader does not
             // run and no address is filled in.
             EXPECT_EQ("", p.discovery.ssdp.address.address);
             EXPECT_EQ(1024, p.timelines.maxDiskMb);
         }},
        {"a malformed section does not stop the next", R"({"dataDirectory":7,"security":[1],"database":{"fixedFileName":"/d.db"}})",
         [](const EnginePolicy& p) {
             // The number 7 is not a string, so the directory keeps its empty default; the array
             // given for security does no harm to the database section either.
             EXPECT_EQ("", p.dataDirectory);
             EXPECT_EQ("/d.db", p.database.fixedFileName);
         }},
        {"external codec list with a non-object", R"({"externalCodecs":[{"name":"a"},5],"rtpMap":[{"name":"pcmu","sonvekType":1,"rtpPayloadType":0}]})",
         [](const EnginePolicy& p) {
             // A module element that is not an object reads as a module with its defaults.
             ASSERT_EQ(2u, p.externalCodecs.size());
             EXPECT_EQ("a", p.externalCodecs[0].name);
             EXPECT_EQ("", p.externalCodecs[1].name);
             ASSERT_EQ(1u, p.rtpMap.size());
             EXPECT_EQ(0, p.rtpMap[0].rtpPayloadType);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EnginePolicy p;
        // Every text in the table is valid JSON, so reading must succeed even where a section has
        // the wrong type.
        ASSERT_TRUE(p.deserialize(c.doc));
        c.check(p);
    }

    EnginePolicy p;
    p.dataDirectory = "/keep";
    // Two objects in one text are not one document. The first is valid alone, yet nothing of it
    // may be applied, so the directory is still /keep after both failed calls.
    EXPECT_FALSE(p.deserialize(R"({"dataDirectory":"/x"} {})"));
    EXPECT_FALSE(p.deserialize(nullptr));
    EXPECT_EQ("/keep", p.dataDirectory);
}

TEST(EnginePolicy, RedactedRenderingHidesEveryPrivateKey)
{
    EnginePolicy p;
    ASSERT_TRUE(p.deserialize(readFixture("EnginePolicy.allset.indent4.json").c_str()));
    // These two keys get texts that occur nowhere else in this test, so a search of the output can
    // tell them apart.
    p.timelines.security.key = "timeline-key";
    p.discovery.trellisware.security.key = "trellis-key";

    const std::string plain = p.serialize(-1);
    // Shows that the engine key does appear in the ordinary rendering; otherwise its absence from
    // the redacted one would prove nothing.
    ASSERT_NE(std::string::npos, plain.find("ENGINE"));
    const std::string shown = serializeRedacted(p);
    for (const char* secret : {"ENGINE", "timeline-key", "trellis-key", "discovery.corvane.security.key",
                               "discovery.sap.digestSalt"})
        EXPECT_EQ(std::string::npos, shown.find(secret)) << secret;

    const json j = json::parse(shown);
    EXPECT_EQ("***", j["security"]["certificate"]["key"]);
    // The certificate beside the key remains readable. Its value in the fixture is simply the path
    // of the member.
    EXPECT_EQ("security.certificate.certificate", j["security"]["certificate"]["certificate"]);
    EXPECT_EQ(p.networking.kxUdpStreaming.keepaliveIntervalSecs, j["networking"]["kxUdpStreaming"]["keepaliveIntervalSecs"]);
    // Everything but the secrets is as serialize() gives it.
    json expected = json::parse(plain);
    // Starts from the plain rendering and masks exactly five values, so the comparison fails if a
    // secret is left visible and also if anything else is altered. A new secret member needs a
    // line here.
    expected["security"]["certificate"]["key"] = "***";
    expected["timelines"]["security"]["key"] = "***";
    expected["discovery"]["corvane"]["security"]["key"] = "***";
    expected["discovery"]["trellisware"]["security"]["key"] = "***";
    expected["discovery"]["sap"]["digestSalt"] = "***";
    EXPECT_EQ(expected, j);
    // The gateways' trust settings are no secret: both are shown whole, CA certificates included.
    EXPECT_EQ(json(p.discovery.trellisware.tls.caCertificates), j["discovery"]["trellisware"]["tls"]["caCertificates"]);
    EXPECT_EQ(json(p.discovery.corvane.tls.caCertificates), j["discovery"]["corvane"]["tls"]["caCertificates"]);
}
