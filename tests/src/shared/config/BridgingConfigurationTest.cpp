// The bridging document's reader: what it takes, what gives empty lists, and the lists it refuses
// rather than reading as empty.
#include "ConfigurationObjectsBridgingServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ConfigurationObjects;

namespace
{
    const char* const TWO_BRIDGES = R"({
        "comment": "other keys are ignored",
        "bridges": [
            {"id": "B1", "name": "first", "groups": ["G1", "G2"]},
            {"id": "B2", "groups": ["G2", "G3"], "enabled": false}
        ],
        "groups": [
            {"id": "G1", "type": 1, "name": "one", "rx": {"address": "239.1.1.1", "port": 5000}},
            {"id": "G2", "type": 3},
            {"id": "G3", "type": 2, "kestrixs": [{"host": {"address": "kx.example", "port": 7443}}]}
        ]})";

    std::vector<std::string> ids(const BridgingConfiguration& d)
    {
        std::vector<std::string> out;
        for (const Bridge& b : d.bridges)
            out.push_back("bridge:" + b.id);
        for (const Group& g : d.groups)
            out.push_back("group:" + g.id);
        return out;
    }
}

TEST(BridgingConfiguration, ReadsBothListsInDocumentOrder)
{
    BridgingConfiguration d;
    std::string fault = "stale";
    ASSERT_TRUE(d.deserialize(TWO_BRIDGES, &fault));
    EXPECT_EQ("", fault);
    EXPECT_EQ((std::vector<std::string>{"bridge:B1", "bridge:B2", "group:G1", "group:G2", "group:G3"}), ids(d));
    EXPECT_EQ("first", d.bridges[0].name);
    EXPECT_EQ((std::vector<std::string>{"G2", "G3"}), d.bridges[1].groups);
    EXPECT_FALSE(d.bridges[1].enabled);
    EXPECT_EQ(Group::gtAudio, d.groups[0].type);
    EXPECT_EQ("239.1.1.1", d.groups[0].rx.address);
    EXPECT_EQ(Group::gtRaw, d.groups[1].type);
    ASSERT_EQ(1u, d.groups[2].kestrixs.size());
    EXPECT_EQ("kx.example", d.groups[2].kestrixs[0].host.address);
}

// Valid JSON that names no list is an empty document, which removes every bridge and group; a list
// that is there but cannot be read whole is refused, so one bad edit cannot do the same.
TEST(BridgingConfiguration, ReadingRules)
{
    struct Case
    {
        const char* name;
        const char* text;
        bool ok;
        const char* fault;                  // when refused
        std::vector<std::string> ids;       // when read
    };
    const Case cases[] = {
        {"an empty object", "{}", true, "", {}},
        {"an array", "[]", true, "", {}},
        {"null", "null", true, "", {}},
        {"a number", "7", true, "", {}},
        {"only groups", R"({"groups":[{"id":"G1","type":1}]})", true, "", {"group:G1"}},
        {"empty lists", R"({"bridges":[],"groups":[]})", true, "", {}},
        {"a bridge with members of the wrong type", R"({"bridges":[{"id":5,"groups":"G1"}]})", false,
         "\"bridges[0].groups\" has the wrong type (string, expected an array); "
         "\"bridges[0].id\" has the wrong type (number, expected a string)", {}},
        {"a bridge's groups holding a number", R"({"bridges":[{"id":"B1","groups":["G1",2]}]})", false,
         "\"bridges[0].groups\" holds an element that is not a string", {}},
        {"a bridge's enabled as text", R"({"bridges":[{"id":"B1","groups":["G1","G2"],"enabled":"no"}]})", false,
         "\"bridges[0].enabled\" has the wrong type (string, expected true or false)", {}},
        {"a group's port as text", R"({"groups":[{"id":"G1","type":1},{"id":"G2","type":1,"rx":{"port":"9"}}]})",
         false, "\"groups[1].rx.port\" has the wrong type (string, expected an integer)", {}},
        {"a group's number beyond its member", R"({"groups":[{"id":"G1","type":1,"blobRtpPayloadType":70000}]})",
         false, "\"groups[0].blobRtpPayloadType\" is out of range (0 to 65535): 70000", {}},
        // A port is taken as written or not at all: wrapped, 70000 would be port 4464.
        {"a port past 65535", R"({"groups":[{"id":"G1","type":1,"rx":{"address":"239.1.1.1","port":70000}}]})", false,
         "\"groups[0].rx.port\" is out of range (0 to 65535): 70000", {}},
        {"a negative port", R"({"groups":[{"id":"G1","type":1,"tx":{"port":-1}}]})", false,
         "\"groups[0].tx.port\" is out of range (0 to 65535): -1", {}},
        {"a relay's port", R"({"groups":[{"id":"G1","type":1,"kestrixs":[{"host":{"address":"kx","port":300060}}]}]})",
         false, "\"groups[0].kestrixs[0].host.port\" is out of range (0 to 65535): 300060", {}},
        {"a port with a fraction", R"({"groups":[{"id":"G1","type":1,"rx":{"port":30006.5}}]})", false,
         "\"groups[0].rx.port\" is not a whole number: 30006.5", {}},
        {"a whole number written with a point is whole", R"({"groups":[{"id":"G1","type":1.0,"rx":{"port":30006.0}}]})",
         true, "", {"group:G1"}},
        {"a key no reader knows, in an entry", R"({"bridges":[{"id":"B1","groups":["G1","G2"],"colour":1}]})", false,
         "unknown key \"bridges[0].colour\"", {}},
        {"a misspelt part of a group", R"({"groups":[{"id":"G1","type":1,"txAudo":{"encoder":1}}]})", false,
         "unknown key \"groups[0].txAudo\"", {}},
        {"a misspelt key deep in a group", R"({"groups":[{"id":"G1","type":1,"txAudio":{"encodr":1}}]})", false,
         "unknown key \"groups[0].txAudio.encodr\"", {}},
        {"an unknown key beside the lists is no reason to refuse", R"({"bridges":[{"id":"B1"}],"x":2})", true, "",
         {"bridge:B1"}},
        {"bridges given as an object", R"({"bridges":{"id":"B1"},"groups":[{"id":"G1","type":1}]})", false,
         "\"bridges\" is not an array", {}},
        {"bridges given as a string", R"({"bridges":"B1"})", false, "\"bridges\" is not an array", {}},
        {"bridges given as null", R"({"bridges":null})", false, "\"bridges\" is not an array", {}},
        {"a bridge that is not an object", R"({"bridges":[{"id":"B1"},"B2"]})", false,
         "\"bridges[1]\" has the wrong type (string, expected an object)", {}},
        {"a bridge that is null", R"({"bridges":[null]})", false,
         "\"bridges[0]\" has the wrong type (null, expected an object)", {}},
        {"groups given as an object", R"({"groups":{"id":"G1","type":1}})", false, "\"groups\" is not an array", {}},
        {"a group without a type", R"({"groups":[{"id":"G1","type":1},{"id":"G2"}]})", false,
         "\"groups[1]\" lacks the required key \"type\"", {}},
        {"a group's type as a word", R"({"groups":[{"id":"G1","type":"audio"}]})", false,
         "\"groups[0].type\" has the wrong type (string, expected a number)", {}},
        {"a group without an id", R"({"groups":[{"type":1}]})", false, "\"groups[0]\" lacks the required key \"id\"",
         {}},
        {"a group id that is a number", R"({"groups":[{"id":4,"type":1}]})", false,
         "\"groups[0].id\" has the wrong type (number, expected a string)", {}},
        {"a group that is not an object", R"({"groups":[[]]})", false,
         "\"groups[0]\" has the wrong type (array, expected an object)", {}},
        {"a syntax error", R"({"bridges":[)", false, "", {}},
        {"text after the value", "{} {}", false, "", {}},
        {"a comment", "// bridges\n{}", false, "", {}},
        {"an empty text", "", false, "", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BridgingConfiguration d;
        ASSERT_TRUE(d.deserialize(TWO_BRIDGES));
        const std::vector<std::string> before = ids(d);
        std::string fault = "stale";
        EXPECT_EQ(c.ok, d.deserialize(c.text, &fault));
        EXPECT_EQ(c.fault, fault);
        // A refused text leaves the document as it was.
        EXPECT_EQ(c.ok ? c.ids : before, ids(d));
    }

    BridgingConfiguration d;
    ASSERT_TRUE(d.deserialize(TWO_BRIDGES));
    EXPECT_FALSE(d.deserialize(nullptr));
    EXPECT_EQ(5u, ids(d).size());
}

// A refusal names the first eight faults, wherever they are, counts those of the entry it stopped in,
// and reads no further entry: it counts them.
TEST(BridgingConfiguration, RefusalNamesEightFaultsAndCountsTheRest)
{
    std::string text = R"({"bridges":[{"id":"B1","enabled":"x"}],"groups":[)";
    for (int i = 0; i < 12; i++)
        text += std::string(i ? "," : "") + R"({"id":"G)" + std::to_string(i) + R"(","type":1,"rx":{"port":"9"},"x":1})";
    text += "]}";
    BridgingConfiguration d;
    std::string fault;
    ASSERT_FALSE(d.deserialize(text.c_str(), &fault));
    EXPECT_EQ("\"bridges[0].enabled\" has the wrong type (string, expected true or false); "
              "\"groups[0].rx.port\" has the wrong type (string, expected an integer); unknown key \"groups[0].x\"; "
              "\"groups[1].rx.port\" has the wrong type (string, expected an integer); unknown key \"groups[1].x\"; "
              "\"groups[2].rx.port\" has the wrong type (string, expected an integer); unknown key \"groups[2].x\"; "
              "\"groups[3].rx.port\" has the wrong type (string, expected an integer); and 1 more, with 8 entries "
              "after them not read",
              fault);
    // The list of bridges full of faults: the groups are not read at all.
    std::string bridges = R"({"bridges":[)";
    for (int i = 0; i < 9; i++)
        bridges += std::string(i ? "," : "") + R"({"id":"B","x":1})";
    bridges += R"(],"groups":[{"id":"G1","type":1},{"id":"G2","type":1}]})";
    ASSERT_FALSE(d.deserialize(bridges.c_str(), &fault));
    EXPECT_EQ("unknown key \"bridges[0].x\"; unknown key \"bridges[1].x\"; unknown key \"bridges[2].x\"; "
              "unknown key \"bridges[3].x\"; unknown key \"bridges[4].x\"; unknown key \"bridges[5].x\"; "
              "unknown key \"bridges[6].x\"; unknown key \"bridges[7].x\"; with 3 entries after them not read",
              fault);
}

// A bound on the entries of each list, counted as the document reads them: only the elements
// directly in "bridges" or "groups" of the root object, the last value of a key given twice.
TEST(BridgingConfiguration, ListsLongerThanTheBoundAreRefused)
{
    const struct
    {
        const char* name;
        const char* text;
        const char* fault;      // empty when read
    } cases[] = {
        {"both lists at the bound", R"({"bridges":[{},{}],"groups":[{"id":"a","type":1},{"id":"b","type":1}]})", ""},
        {"one bridge past it", R"({"bridges":[{},{},{}]})", "\"bridges\" lists 3 entries, more than bridgingConfigurationFileMaxEntries (2)"},
        {"one group past it, of any kind", R"({"groups":[1,[2,3,4],{"id":"c","type":1}]})",
         "\"groups\" lists 3 entries, more than bridgingConfigurationFileMaxEntries (2)"},
        {"what the entries hold is not counted", R"({"groups":[{"id":"a","type":1,"kestrixs":[{"host":{}},{"host":{}},{"host":{}}]}]})", ""},
        {"lists elsewhere are not counted", R"({"other":{"groups":[1,2,3]},"bridges":[{}]})", ""},
        {"a root array is no list", R"([{"groups":[1,2,3]},4,5])", ""},
        {"an object under the key is not an array", R"({"groups":{"a":1,"b":2,"c":3}})", "\"groups\" is not an array"},
        {"a key given twice: the last value", R"({"groups":[1,2,3],"groups":[{"id":"a","type":1}]})", ""},
        {"a key given twice: the last value, past the bound", R"({"groups":[],"groups":[{},{},{}]})",
         "\"groups\" lists 3 entries, more than bridgingConfigurationFileMaxEntries (2)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BridgingConfiguration d;
        std::string fault = "stale";
        EXPECT_EQ(*c.fault == '\0', d.deserialize(c.text, &fault, nullptr, 2));
        EXPECT_EQ(c.fault, fault);
    }
}
