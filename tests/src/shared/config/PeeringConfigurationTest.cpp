// The peering document: its text reader, the required peer id and what a bad document keeps.
#include "ConfigJson.h"
#include "RelayConfigDump.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;
using RelayConfigDump::dump;

namespace
{
    // The first peer gives a value for each peer key, none of them the default, and the second
    // gives only its id. One document thus shows both what is read and what is filled in. Other
    // tests start from it and count on two peers with kx-west first.
    const char* const TWO_PEERS = R"({
        "id": "{peering-1}", "version": 7, "comments": "east mesh",
        "peers": [
            {"id": "kx-west", "enabled": false, "host": {"address": "198.51.100.7", "port": 7443},
             "certificate": {"certificate": "@certstore://west", "key": "@certstore://west"},
             "connectionTimeoutSecs": 12, "forceIsMeshLeaf": true, "outboundLeafPolicy": 2, "protocol": 1,
             "path": "/relay", "additionalProtocols": "x-extra"},
            {"id": "kx-north"}
        ]})";
}

TEST(PeeringConfiguration, ReadsEveryKeyAndDefaultsEachPeer)
{
    PeeringConfiguration p;
    ASSERT_TRUE(p.deserialize(TWO_PEERS));
    // Both sides are compared as JSON values, so spacing does not matter. The kx-north entry
    // spells out the peer defaults: a new peer key has to be added here for both peers or the
    // comparison fails.
    EXPECT_EQ(json::parse(R"({
        "id": "{peering-1}", "version": 7, "comments": "east mesh",
        "peers": [
            {"id": "kx-west", "enabled": false, "host": {"address": "198.51.100.7", "port": 7443},
             "certificate": {"certificate": "@certstore://west", "key": "@certstore://west"},
             "connectionTimeoutSecs": 12, "forceIsMeshLeaf": true, "outboundLeafPolicy": 2, "protocol": 1,
             "path": "/relay", "additionalProtocols": "x-extra"},
            {"id": "kx-north", "enabled": true, "host": {"address": "", "port": 0},
             "certificate": {"certificate": "", "key": ""}, "connectionTimeoutSecs": 0, "forceIsMeshLeaf": false,
             "outboundLeafPolicy": 0, "protocol": 0, "path": "", "additionalProtocols": ""}
        ]})"),
              dump(p));
}

TEST(PeeringConfiguration, TextThatIsNotJsonIsRefusedAndChangesNothing)
{
    PeeringConfiguration p;
    ASSERT_TRUE(p.deserialize(TWO_PEERS));
    const json before = dump(p);
    // Empty text, a cut-off document, trailing text, a comment and single quotes: the reader takes
    // strict JSON and has no lenient mode. The object is filled beforehand, so a reader that
    // cleared its members before parsing would fail here.
    for (const char* text : {"", "{", "{\"peers\":[]} x", "// c\n{}", "{'id':'a'}"})
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(p.deserialize(text));
        EXPECT_EQ(before, dump(p));
    }
    EXPECT_FALSE(p.deserialize(nullptr));
    EXPECT_EQ(before, dump(p));
}

TEST(PeeringConfiguration, ReadingRules)
{
    struct Case
    {
        const char* name;
        const char* text;
        json want;    // the whole document after reading into a new object
    };
    const json empty = json::parse(R"({"id":"","version":0,"comments":"","peers":[]})");
    // A true result says that the text parsed as JSON, not that it held anything useful: 42 and
    // null are accepted and leave a new object at its defaults. One peer without a usable id costs
    // the whole list, so the good peer "a" is dropped along with it.
    const Case cases[] = {
        {"an array", "[1,2]", empty},
        {"a number", "42", empty},
        {"null", "null", empty},
        {"a string", "\"peers\"", empty},
        {"a peer without id", R"({"id":"d","peers":[{"id":"a"},{"host":{"address":"x","port":1}}]})",
         json::parse(R"({"id":"d","version":0,"comments":"","peers":[]})")},
        {"a peer id that is a number", R"({"peers":[{"id":5}]})", empty},
        {"a peer that is not an object", R"({"peers":["kx-1"]})", empty},
        {"peers given as an object", R"({"peers":{"id":"a"}})", empty},
        {"version as a string", R"({"version":"3","comments":"c"})",
         json::parse(R"({"id":"","version":0,"comments":"c","peers":[]})")},
        {"version as a fraction", R"({"version":3.8})", json::parse(R"({"id":"","version":3,"comments":"","peers":[]})")},
        {"id and comments of the wrong type", R"({"id":1,"comments":[],"version":2})",
         json::parse(R"({"id":"","version":2,"comments":"","peers":[]})")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        PeeringConfiguration p;
        EXPECT_TRUE(p.deserialize(c.text));
        EXPECT_EQ(c.want, dump(p));
    }
}

TEST(PeeringConfiguration, PeerKeysOfTheWrongTypeTakeTheirDefaults)
{
    PeeringConfiguration p;
    ASSERT_TRUE(p.deserialize(R"({"peers":[{"id":"a","enabled":1,"host":"h","certificate":7,
        "connectionTimeoutSecs":"9","forceIsMeshLeaf":"yes","outboundLeafPolicy":true,"protocol":true,
        "path":3,"additionalProtocols":false}]})"));
    // Only the id is required. A wrong type in another key, even a whole section such as host,
    // falls back to that key's default and the peer stays in the list.
    ASSERT_EQ(1u, p.peers.size());
    KestrixPeer fresh;
    fresh.id = "a";
    EXPECT_EQ(dump(fresh), dump(p.peers[0]));
}

// A later document replaces the peers only when its whole list reads: a damaged update keeps the
// peers already held, while the document's other keys are still taken from it.
TEST(PeeringConfiguration, AnUnreadablePeerListKeepsThePeersHeld)
{
    PeeringConfiguration p;
    ASSERT_TRUE(p.deserialize(TWO_PEERS));

    // The second entry has no id, so kx-south is not taken either. The version goes from 7 to 0
    // and the comments become empty, because absent keys are reset rather than kept.
    ASSERT_TRUE(p.deserialize(R"({"id":"next","peers":[{"id":"kx-south"},{"enabled":true}]})"));
    EXPECT_EQ("next", p.id);
    EXPECT_EQ(0, p.version);
    EXPECT_EQ("", p.comments);
    ASSERT_EQ(2u, p.peers.size());
    EXPECT_EQ("kx-west", p.peers[0].id);

    ASSERT_TRUE(p.deserialize(R"({"comments":"no peers key"})"));
    EXPECT_EQ(2u, p.peers.size());

    // An empty array is a list that reads, so it removes all peers, whereas a document without the
    // peers key leaves them alone.
    ASSERT_TRUE(p.deserialize(R"({"peers":[{"id":"kx-south"}]})"));
    ASSERT_EQ(1u, p.peers.size());
    EXPECT_EQ("kx-south", p.peers[0].id);

    ASSERT_TRUE(p.deserialize(R"({"peers":[]})"));
    EXPECT_TRUE(p.peers.empty());
}

TEST(PeeringConfiguration, CopiesAndClear)
{
    PeeringConfiguration a;
    ASSERT_TRUE(a.deserialize(TWO_PEERS));
    // The dumps expected in this suite have no key for _attached, so the copy needs its own check
    // for it besides the dump comparison.
    a.peers[1]._attached.parse(R"({"k":1})");

    PeeringConfiguration b(a);
    EXPECT_EQ(dump(a), dump(b));
    EXPECT_EQ(a.peers[1]._attached, b.peers[1]._attached);

    PeeringConfiguration moved(std::move(b));
    EXPECT_EQ(dump(a), dump(moved));

    // Clearing the moved copy must give a new object's state and leave the two peers of the source
    // in place, which shows that the copies share no peer list.
    moved.clear();
    EXPECT_EQ(dump(PeeringConfiguration()), dump(moved));
    EXPECT_EQ(2u, a.peers.size());
}
