// The bridge descriptor: its golden document, its lenient reader and its stable text.
#include "ConfigJson.h"
#include "GroupTestSupport.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

TEST(BridgeDescriptor, GoldenReadsAndWritesBackUnchanged)
{
    const std::string golden = GroupTestSupport::readGolden("bridge_full.json");
    Bridge b;
    ASSERT_TRUE(b.deserialize(golden.c_str()));
    EXPECT_EQ((std::vector<std::string>{"grp-a", "grp-b", "grp-c"}), b.groups);
    EXPECT_FALSE(b.enabled);
    EXPECT_EQ(golden, b.serialize(2));

    Bridge again;
    ASSERT_TRUE(again.deserialize(b.serialize(-1).c_str()));
    EXPECT_EQ(b.serialize(-1), again.serialize(-1));
    Bridge copy;
    copy = again;
    EXPECT_EQ(golden, copy.serialize(2));
}

TEST(BridgeDescriptor, ReaderKeepsDefaultsForBadValues)
{
    const struct
    {
        const char* name;
        const char* doc;
        const char* id;
        size_t groups;
        bool enabled;
    } cases[] = {
        {"empty object", "{}", "", 0, true},
        {"not an object", "[1, 2]", "", 0, true},
        {"groups with a number", R"({"id": "b", "groups": ["a", "b", 3]})", "b", 0, true},
        {"groups as one string", R"({"groups": "a"})", "", 0, true},
        {"enabled as number 0", R"({"enabled": 0})", "", 0, true},
        {"enabled false", R"({"enabled": false, "groups": ["x", "y"]})", "", 2, false},
        {"id of a wrong type", R"({"id": 5, "name": null})", "", 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bridge b;
        b.id = "stale";
        b.groups = {"stale"};
        ASSERT_TRUE(b.deserialize(c.doc));
        EXPECT_EQ(c.id, b.id);
        EXPECT_EQ(c.groups, b.groups.size());
        EXPECT_EQ(c.enabled, b.enabled);
    }

    for (const char* text : {static_cast<const char*>(nullptr), "", "{\"id\": "})
    {
        Bridge b;
        b.id = "kept";
        EXPECT_FALSE(b.deserialize(text));
        EXPECT_EQ("kept", b.id);
    }
}

TEST(BridgeDescriptor, DefaultWritesOneLine)
{
    EXPECT_EQ(R"({"enabled":true,"groups":[],"id":"","name":""})", Bridge().serialize(-1));
}
