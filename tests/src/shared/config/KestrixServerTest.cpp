// The relay server's configuration document: defaults, a document with every key set, the reading
// rules at their edges, and copying.
#include "ConfigJson.h"
#include "GoldenFiles.h"
#include "RelayConfigDump.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;
using RelayConfigDump::dump;

namespace
{
    // A file that cannot be read is reported by name without stopping the test. A caller that
    // passes the text to json::parse then gets an exception if the text is empty.
    std::string dataFile(const char* name)
    {
        std::string text;
        EXPECT_TRUE(GoldenFiles::readFile(std::string(SV_TEST_SOURCE_DIR) + "/data/kestrix/" + name, text)) << name;
        return text;
    }

    // Goes through parseDocument and from_json rather than deserialize, so a top-level array,
    // number or null also reaches the server's reader. The text must be valid JSON, or the
    // expectation fails.
    KestrixServer readServer(const std::string& text)
    {
        json j;
        EXPECT_TRUE(ConfigJson::parseDocument(text.c_str(), j)) << text;
        KestrixServer c;
        from_json(j, c);
        return c;
    }

    // The defaults written out by hand from the tables; the parts shared with the engine are whatever
    // a new object of their class holds.
    json expectedDefaults()
    {
        // The file supplies the relay's own defaults. The four assignments after it replace or add
        // whole keys through each class's JSON writer, so a changed default in a shared part needs
        // no edit to the file.
        json d = json::parse(dataFile("defaults.json"));
        d["watchdog"] = WatchdogSettings();
        d["tls"] = Tls();
        d["discovery"] = DiscoveryConfiguration();
        d["tuning"] = TuningSettings();
        return d;
    }

    // Every key of want is in got with the same value; got may hold more (shared parts' writers
    // render keys the relay document does not set).
    void expectSubset(const json& want, const json& got, const std::string& path = "")
    {
        // Walks want, not got, and extends path on the way down, so a mismatch is reported as,
        // say, /limits/maxClients. An ASSERT returns from the current call only; the callers go on
        // with their remaining keys.
        if (want.is_object())
        {
            ASSERT_TRUE(got.is_object()) << path;
            for (auto it = want.begin(); it != want.end(); ++it)
            {
                // This check must come before the next line: got is const, and looking up a
                // missing key with operator[] on a const json value is undefined.
                ASSERT_TRUE(got.contains(it.key())) << path << "/" << it.key();
                expectSubset(it.value(), got[it.key()], path + "/" + it.key());
            }
        }
        else if (want.is_array())
        {
            ASSERT_TRUE(got.is_array()) << path;
            // Unlike objects, arrays may not hold extra elements. Equal sizes also keep the index
            // below in range.
            ASSERT_EQ(want.size(), got.size()) << path;
            for (size_t i = 0; i < want.size(); i++)
                expectSubset(want[i], got[i], path + "/" + std::to_string(i));
        }
        else
        {
            // Numbers compare by value whatever their stored kind, so a signed 5 equals an
            // unsigned 5.
            EXPECT_EQ(want, got) << path;
        }
    }
}

TEST(KestrixServer, NewClearedAndEmptyDocumentsHoldExactlyTheDefaults)
{
    // The same expectation serves three ways of reaching the defaults: construction, clear() and
    // reading a document that sets nothing.
    const json want = expectedDefaults();
    EXPECT_EQ(want, dump(KestrixServer()));

    KestrixServer full = readServer(dataFile("full.json"));
    // The server's reader skips this part, so it is filled separately; otherwise clear() would
    // have nothing to reset in it.
    full.peeringConfiguration.deserialize(R"({"id":"p","version":3,"peers":[{"id":"a"}]})");
    full.clear();
    EXPECT_EQ(want, dump(full)) << "clear() resets every part, the peering configuration included";

    // All of these are valid JSON. A top level that is not an object counts as one without keys,
    // and an object inside an array is not looked into, so listenPort does not become 1.
    for (const char* text : {"{}", "[]", "[{\"listenPort\":1}]", "null", "7", "\"x\""})
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(want, dump(readServer(text)));
    }
}

TEST(KestrixServer, EveryKeyOfAFullDocumentIsRead)
{
    const json doc = json::parse(dataFile("full.json"));
    const json got = dump(readServer(doc.dump()));
    // First shows that the values arrive; the loop below then shows that they could not have been
    // there already.
    expectSubset(doc, got);

    // Every member the relay itself defines was set away from its default, so none can hide.
    const json defaults = expectedDefaults();
    // Comparison is by top-level key, so one differing member is enough for a nested object. Both
    // values are const, so every key in the full document must also exist in the defaults.
    for (auto it = doc.begin(); it != doc.end(); ++it)
        EXPECT_NE(defaults[it.key()], got[it.key()]) << it.key();
}

// Signed integers are cut toward zero, 8000.9 to 8000 and -2.7 to -2, and take booleans as 1 or 0;
// strings and null keep the default. Enumerations take any number, 3.9 as 3, but no boolean. A
// uint32 is checked for range first: 4294967301 would wrap to 5, so it keeps 15, while
// 4294967295.9 is accepted and cut to 4294967295.
TEST(KestrixServer, ReadingRulesAtTheirEdges)
{
    // One row reads a small document and looks at a single place in the result. The name goes into
    // the failure trace, since the rows share the same assertion.
    struct Case
    {
        const char* name;
        const char* doc;
        // A JSON pointer into the dumped server, not into the document, so a row can look at a
        // member that its document never mentions.
        const char* pointer;
        // May be a scalar or a whole object. Whole objects show that giving one key of a part
        // leaves the others at their defaults.
        json want;
    };
    // Lists differ in how they treat a bad element. A string list with one number ends up empty,
    // and so do the reflectors if one lacks a string id, but behaviours, identities and
    // restriction elements get a default element in its place. The export format has two defaults:
    // without a streamStatsExport object it is 1, and with one whose format is absent or a boolean
    // it is 0.
    const Case cases[] = {
        {"int from a string", R"({"listenPort":"8000"})", "/listenPort", 7443},
        {"int from a fraction", R"({"listenPort":8000.9})", "/listenPort", 8000},
        {"int from a negative fraction", R"({"ioPools":-2.7})", "/ioPools", -2},
        {"int from true", R"({"listenPort":true})", "/listenPort", 1},
        {"int from false", R"({"peerRtTestIntervalMs":false})", "/peerRtTestIntervalMs", 0},
        {"int from null", R"({"peeringConfigurationFileCheckSecs":null})", "/peeringConfigurationFileCheckSecs", 60},
        {"bool from a number", R"({"allowMulticastForwarding":1})", "/allowMulticastForwarding", false},
        {"bool from a string", R"({"udpStreaming":{"enabled":"false"}})", "/udpStreaming/enabled", true},
        {"enumeration from true keeps its default", R"({"ipFamily":true})", "/ipFamily", 4},
        {"enumeration is not range-checked", R"({"ipFamily":5})", "/ipFamily", 5},
        {"enumeration from a fraction", R"({"streamIdPrivacyType":3.9})", "/streamIdPrivacyType", 3},
        {"string from a number is left empty", R"({"id":42})", "/id", ""},
        {"string with a default from a number", R"({"configurationCheckSignalName":1})", "/configurationCheckSignalName",
         "yzk.2h073o7.${ff}"},
        {"empty string is taken as it is", R"({"configurationCheckSignalName":""})", "/configurationCheckSignalName", ""},
        {"uint32 keeps its default for a negative number", R"({"limits":{"maxInboundBacklog":-1}})",
         "/limits/maxInboundBacklog", 64},
        {"uint32 keeps its default for a negative fraction", R"({"limits":{"warnAtCpuThreshold":-2.5}})",
         "/limits/warnAtCpuThreshold", 65},
        {"uint32 keeps its default for a number wider than 32 bits",
         R"({"maxOutboundPeerConnectionIntervalDeltaSecs":4294967301})", "/maxOutboundPeerConnectionIntervalDeltaSecs", 15},
        {"uint32 keeps its default for a number beyond 64 bits", R"({"limits":{"denyNewConnectionCpuThreshold":3e19}})",
         "/limits/denyNewConnectionCpuThreshold", 75},
        {"uint32 keeps its default for a negative number beyond 64 bits",
         R"({"limits":{"lowPriorityQueueThreshold":-3e19}})", "/limits/lowPriorityQueueThreshold", 64},
        {"uint32 takes its largest value", R"({"maxSecurityLevel":4294967295})", "/maxSecurityLevel", 4294967295u},
        {"uint32 takes a fraction below its largest value", R"({"maxSecurityLevel":4294967295.9})", "/maxSecurityLevel",
         4294967295u},
        {"uint32 from a string", R"({"normalTaskQueueBias":"9"})", "/normalTaskQueueBias", 0},
        {"part given as an array", R"({"limits":[1,2]})", "/limits/maxInboundBacklog", 64},
        {"part given as a string", R"({"statusReport":"on"})", "/statusReport/intervalSecs", 60},
        {"limits keep their other defaults", R"({"limits":{"maxClients":10}})", "/limits/normalPriorityQueueThreshold", 256},
        {"string list with a number stays empty", R"({"allowedDomains":["a",1]})", "/allowedDomains", json::array()},
        {"string list given as a string stays empty", R"({"allowedDomains":"a"})", "/allowedDomains", json::array()},
        {"status report with only enabled", R"({"statusReport":{"enabled":true}})", "/statusReport",
         json::parse(R"({"fileName":"","intervalSecs":60,"enabled":true,"includeLinks":false,
                        "includePeerLinkDetails":false,"includeClientLinkDetails":false,"runCmd":""})")},
        {"styling from a number keeps the literal", R"({"linkGraph":{"coreKxStyling":5}})", "/linkGraph/coreKxStyling",
         "[shape=hexagon color=firebrick style=filled]"},
        {"client styling from a number is empty", R"({"linkGraph":{"clientStyling":5}})", "/linkGraph/clientStyling", ""},
        {"minRefreshSecs from a fraction", R"({"linkGraph":{"minRefreshSecs":2.9}})", "/linkGraph/minRefreshSecs", 2},
        {"export without format reads CSV", R"({"streamStatsExport":{"enabled":true}})", "/streamStatsExport/format", 0},
        {"export format from true reads CSV", R"({"streamStatsExport":{"format":true}})", "/streamStatsExport/format", 0},
        {"export format 7 is kept", R"({"streamStatsExport":{"format":7}})", "/streamStatsExport/format", 7},
        {"no export keeps JSON", R"({"routeMap":{}})", "/streamStatsExport/format", 1},
        {"restriction element that is a string", R"({"multicastRestrictions":{"type":1,"elements":["x"]}})",
         "/multicastRestrictions",
         json::parse(R"({"type":1,"elements":[{"rx":{"address":"","port":0},"tx":{"address":"","port":0}}]})")},
        {"restriction elements given as an object", R"({"multicastRestrictions":{"type":2,"elements":{"rx":{}}}})",
         "/multicastRestrictions", json::parse(R"({"type":2,"elements":[]})")},
        {"igmp without queryIntervalMs", R"({"igmpSnooping":{"enabled":true}})", "/igmpSnooping/queryIntervalMs", 125000},
        {"behaviour 99", R"({"peerRtBehaviors":[{"behavior":99}]})", "/peerRtBehaviors/0/behavior", 99},
        {"behaviour 4 stays 4", R"({"peerRtBehaviors":[{"behavior":4}]})", "/peerRtBehaviors/0/behavior", 4},
        {"behaviour that is not an object", R"({"peerRtBehaviors":[3]})", "/peerRtBehaviors",
         json::parse(R"([{"behavior":0,"atOrAboveMs":0,"runCmd":""}])")},
        {"extended restriction with a bad list", R"({"extendedGroupRestrictions":[{"id":"g","restrictions":[1]}]})",
         "/extendedGroupRestrictions", json::parse(R"([{"id":"g","restrictions":[{"type":0,"elementsType":0,"elements":[]}]}])")},
        {"udp streaming with only ipv6 disabled", R"({"udpStreaming":{"ipv6":{"enabled":false}}})", "/udpStreaming",
         json::parse(R"({"enabled":true,"cryptoType":1,"listenPort":7444,"keepaliveIntervalSecs":15,
                        "ipv4":{"enabled":true,"external":{"address":"","port":0}},
                        "ipv6":{"enabled":false,"external":{"address":"","port":0}},"priority":3,"ttl":64})")},
        {"crypto type from true", R"({"udpStreaming":{"cryptoType":true}})", "/udpStreaming/cryptoType", 1},
        {"websocket with only enabled", R"({"websocket":{"enabled":true}})", "/websocket",
         json::parse(R"({"enabled":true,"listenPort":8443,"certificate":{"certificate":"","key":""},
                        "requireClientCertificate":false,"requireTls":true})")},
        {"service name from a number", R"({"advertising":{"serviceName":5}})", "/advertising/serviceName",
         "_kestrix._tcp.local."},
        {"reflector with rx as a string", R"({"staticReflectors":[{"id":"r","rx":"239.0.0.1","tx":{"address":"239.0.0.2","port":2}}]})",
         "/staticReflectors/0", json::parse(R"({"id":"r","rx":{"address":"","port":0},"tx":{"address":"239.0.0.2","port":2},
                                               "multicastInterfaceName":"","additionalTx":[],"directionRestriction":0})")},
        {"reflector direction 2", R"({"staticReflectors":[{"id":"r","rx":{},"tx":{},"directionRestriction":2}]})",
         "/staticReflectors/0/directionRestriction", 2},
        {"reflector direction from true", R"({"staticReflectors":[{"id":"r","rx":{},"tx":{},"directionRestriction":true}]})",
         "/staticReflectors/0/directionRestriction", 0},
        {"reflector id as a number", R"({"staticReflectors":[{"id":1,"rx":{},"tx":{}}]})", "/staticReflectors", json::array()},
        {"reflector that is not an object", R"({"staticReflectors":["r"]})", "/staticReflectors", json::array()},
        {"identity that is not an object", R"({"additionalIdentities":[7]})", "/additionalIdentities",
         json::parse(R"([{"name":"","certificate":{"certificate":"","key":""}}])")},
        {"health check without immediateClose", R"({"externalHealthCheckResponder":{"listenPort":8080}})",
         "/externalHealthCheckResponder", json::parse(R"({"listenPort":8080,"immediateClose":true})")},
        {"nsm resources with a number", R"({"nsm":{"resources":["a",2]}})", "/nsm/resources", json::array()},
        {"nsm without tokenStart", R"({"nsm":{"id":"n"}})", "/nsm/tokenStart", 1000000},
        {"nsm networking given as a string", R"({"nsm":{"networking":"eth0"}})", "/nsm/networking",
         dump(NsmConfiguration())["networking"]},
        {"nsm networking parts of the wrong type", R"({"nsm":{"networking":{"address":5,"tos":"ef","ttl":2,
            "rxImpairment":{"jitterMs":true}}}})", "/nsm/networking",
         json::parse(R"({"interfaceName":"","address":{"address":"","port":0},"ttl":2,"tos":56,"txOversend":0,
                        "rxImpairment":{"applicationPercentage":0,"jitterMs":1,"lossPercentage":0},
                        "txImpairment":{"applicationPercentage":0,"jitterMs":0,"lossPercentage":0},"cryptoPassword":""})")},
        {"fips path as a number", R"({"fipsCrypto":{"enabled":true,"path":3}})", "/fipsCrypto",
         json::parse(R"({"enabled":true,"path":"","debug":false,"curves":"","ciphers":""})")},
        {"peering configuration is never read here", R"({"peeringConfiguration":{"id":"x","peers":[{"id":"p"}]}})",
         "/peeringConfiguration", json::parse(R"({"id":"","version":0,"comments":"","peers":[]})")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each row reads into its own server, so no value carries over from the row before.
        const json got = dump(readServer(c.doc));
        // The at() call throws when the pointer leads nowhere, so a misspelt pointer fails the
        // test instead of comparing against an empty value.
        EXPECT_EQ(c.want, got.at(json::json_pointer(c.pointer)));
    }
}

// A reflector without one of its required keys removes every static reflector, and nothing else.
TEST(KestrixServer, AnIncompleteReflectorEmptiesTheReflectorsOnly)
{
    json doc = json::parse(dataFile("full.json"));
    for (const char* missing : {"id", "rx", "tx"})
    {
        SCOPED_TRACE(missing);
        // Work on a copy, so each round starts from the complete document and removes just one
        // key.
        json bad = doc;
        // The broken entry is a copy of the valid first reflector and comes after it. The list can
        // therefore end up empty only if the reader also drops the entry it had already accepted.
        json second = bad["staticReflectors"][0];
        second["id"] = "refl-2";
        // Comes after the new id is set, because in the "id" round it has to remove that id again.
        second.erase(missing);
        bad["staticReflectors"].push_back(second);

        json got = dump(readServer(bad.dump()));
        EXPECT_EQ(json::array(), got["staticReflectors"]);
        // The emptied list can no longer match the document, so it is taken out before checking
        // that all the other keys were still read.
        bad.erase("staticReflectors");
        expectSubset(bad, got);
    }
}

TEST(KestrixServer, CopiesTakeEveryMemberAndTheAttachedValue)
{
    KestrixServer a = readServer(dataFile("full.json"));
    // The attached values and the documenting flag are set at three levels, the server, a part and
    // a list element, and are checked one by one below as well as through the dump.
    a._attached.parse(R"({"note":"kept"})");
    a.udpStreaming._attached.parse("[1]");
    a.staticReflectors[0]._documenting = true;

    KestrixServer b;
    // Default construction followed by assignment runs the assignment operator; writing it as one
    // declaration would test the copy constructor instead.
    b = a;
    EXPECT_EQ(dump(a), dump(b));
    EXPECT_EQ(a._attached, b._attached);
    EXPECT_EQ(a.udpStreaming._attached, b.udpStreaming._attached);
    EXPECT_TRUE(b.staticReflectors[0]._documenting);

    // Changes the original two lists deep after the copy. The copy must still show 6004, the port
    // from the document, which it would not if the lists were shared.
    a.staticReflectors[0].additionalTx[0].port = 1;
    EXPECT_EQ(6004, b.staticReflectors[0].additionalTx[0].port) << "the copy owns its lists";
}

TEST(KestrixServer, TimingBehaviourWriterGivesTheThreeKeys)
{
    KestrixKxRtTimingBehavior b;
    b.behavior = KestrixKxRtTimingBehavior::btDrop;
    // Above 2147483647, the largest signed 32-bit value, so a writer going through a signed int
    // would give a negative number.
    b.atOrAboveMs = 4000000000u;
    b.runCmd = "echo ${ms}";
    json j = b;
    EXPECT_EQ(json::parse(R"({"behavior":99,"atOrAboveMs":4000000000,"runCmd":"echo ${ms}"})"), j);
    // The equality above compares numbers by value and would accept a signed one, so the stored
    // kind is checked separately.
    EXPECT_TRUE(j["atOrAboveMs"].is_number_unsigned());

    KestrixKxRtTimingBehavior back;
    from_json(j, back);
    // Compares written forms, which covers all three keys after a round trip through the reader.
    EXPECT_EQ(j, json(back));
}
