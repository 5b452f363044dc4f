// The rules that turn a bridging document into marked trackers: the service's modes, the adjustments
// every group gets, the comparison with what is tracked, and the groups no bridge names.
#include "BridgingDocument.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

using namespace ConfigurationObjects;
using OpMode = BridgingServerConfiguration::OpMode_t;

namespace
{
    BridgingConfiguration doc(const char* text)
    {
        BridgingConfiguration d;
        EXPECT_TRUE(d.deserialize(text)) << text;
        return d;
    }

    // Each tracker as "flags state": "-" none, "R" recreate, "D" delete.
    std::map<std::string, std::string> marks(const BridgeTrackers& t)
    {
        std::map<std::string, std::string> out;
        for (const auto& b : t.bridges())
            out["bridge " + b.first] = std::string(b.second->_requiresDeletion ? "D" : "") +
                                       (b.second->_requiresRecreate ? "R" : "") +
                                       (!b.second->_requiresDeletion && !b.second->_requiresRecreate ? "-" : "");
        for (const auto& g : t.groups())
            out["group " + g.first] = std::string(g.second->_requiresDeletion ? "D" : "") +
                                      (g.second->_requiresRecreate ? "R" : "") +
                                      (!g.second->_requiresDeletion && !g.second->_requiresRecreate ? "-" : "");
        return out;
    }

    bool apply(BridgeTrackers& t, const char* text, OpMode mode = BridgingServerConfiguration::omMultistream,
               const Kestrix* kx = nullptr)
    {
        BridgingConfiguration d = doc(text);
        return BridgingDocument::apply(d, mode, kx, t);
    }

    const char* const B1_B2 = R"({"bridges":[{"id":"B1","name":"one","groups":["G1","G2"]},
                                             {"id":"B2","groups":["G2","G3"]}],
                                 "groups":[{"id":"G1","type":1,"rx":{"address":"239.2.0.1","port":4000}},
                                           {"id":"G2","type":1,"rx":{"address":"239.2.0.2","port":4000}},
                                           {"id":"G3","type":1,"rx":{"address":"239.2.0.3","port":4000}}]})";
}

TEST(BridgingDocument, ModeRulesOverTheGroups)
{
    const char* const MIXED = R"({"groups":[{"id":"a","type":1,"bridgeTargetOutputDetail":{"mode":3}},
                                            {"id":"p","type":2},{"id":"r","type":3,"bridgeTargetOutputDetail":{"mode":2}}]})";
    struct Case
    {
        const char* name;
        OpMode mode;
        bool ok;
        const char* rejected;
        // type and output mode of a, p, r afterwards (when accepted)
        int types[3];
        int outputs[3];
    };
    const Case cases[] = {
        {"raw turns every group raw", BridgingServerConfiguration::omRaw, true, "", {3, 3, 3}, {0, 0, 0}},
        {"multistream refuses the presence group", BridgingServerConfiguration::omMultistream, false, "p", {}, {}},
        {"mixed stream refuses the presence group", BridgingServerConfiguration::omMixedStream, false, "p", {}, {}},
        {"dictated by group leaves them", BridgingServerConfiguration::omADictatedByGroup, true, "", {1, 2, 3}, {3, 0, 2}},
        {"an unknown mode leaves them", static_cast<OpMode>(9), true, "", {1, 2, 3}, {3, 0, 2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BridgingConfiguration d = doc(MIXED);
        std::string rejected;
        EXPECT_EQ(c.ok, BridgingDocument::applyModeRules(d, c.mode, &rejected));
        EXPECT_EQ(c.rejected, rejected);
        if (!c.ok)
            continue;
        for (int i = 0; i < 3; i++)
        {
            EXPECT_EQ(c.types[i], static_cast<int>(d.groups[i].type)) << i;
            EXPECT_EQ(c.outputs[i], static_cast<int>(d.groups[i].bridgeTargetOutputDetail.mode)) << i;
        }
    }

    BridgingConfiguration audio = doc(R"({"groups":[{"id":"a","type":1},{"id":"b","type":1}]})");
    std::string rejected;
    ASSERT_TRUE(BridgingDocument::applyModeRules(audio, BridgingServerConfiguration::omMixedStream, &rejected));
    EXPECT_EQ(GroupBridgeTargetOutputDetail::bomMixedStream, audio.groups[1].bridgeTargetOutputDetail.mode);
}

TEST(BridgingDocument, EveryGroupIsAdjustedAndOnlyOneWithoutNetworkingIsSentNowhere)
{
    struct Case
    {
        const char* name;
        const char* group;
        bool noNetwork;
        const char* appTransportId;
    };
    const Case cases[] = {
        {"nothing at all", R"({"id":"g","type":1})", true, "BLACKHOLE"},
        {"an rx address only", R"({"id":"g","type":1,"rx":{"address":"239.3.0.1","port":1}})", false, ""},
        {"a tx address only", R"({"id":"g","type":1,"tx":{"address":"239.3.0.1","port":1}})", false, ""},
        {"a relay", R"({"id":"g","type":1,"kestrixs":[{"host":{"address":"kx","port":1}}]})", false, ""},
        {"an application transport", R"({"id":"g","type":1,"appTransport":{"id":"radio"}})", false, "radio"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Group g;
        ASSERT_TRUE(g.deserialize(c.group));
        g.timeline.enabled = true;
        EXPECT_EQ(c.noNetwork, BridgingDocument::adjustGroup(g, nullptr));
        EXPECT_FALSE(g.timeline.enabled);
        EXPECT_TRUE(g.disablePacketEvents);
        EXPECT_EQ(c.appTransportId, g.appTransport.id);
        EXPECT_EQ(c.noNetwork, g.appTransport.enabled);
    }

    // The override becomes the whole relay list, so nothing is left without networking.
    Kestrix kx;
    ASSERT_TRUE(kx.deserialize(R"({"host":{"address":"override.example","port":7443}})"));
    for (const char* text : {R"({"id":"g","type":1})",
                             R"({"id":"g","type":1,"kestrixs":[{"host":{"address":"a","port":1}},{"host":{"address":"b","port":2}}]})"})
    {
        Group g;
        ASSERT_TRUE(g.deserialize(text));
        EXPECT_FALSE(BridgingDocument::adjustGroup(g, &kx));
        ASSERT_EQ(1u, g.kestrixs.size());
        EXPECT_EQ(kx.serialize(-1), g.kestrixs[0].serialize(-1));
        EXPECT_EQ("", g.appTransport.id);
    }
}

// One tracker per bridge and group; the first document makes them new, the next one decides what
// stays, what changed and what goes.
TEST(BridgingDocument, SecondDocumentMarksWhatChangedAndWhatGoes)
{
    BridgeTrackers t;
    ASSERT_TRUE(apply(t, B1_B2));
    EXPECT_EQ((std::map<std::string, std::string>{{"bridge B1", "-"}, {"bridge B2", "-"}, {"group G1", "-"},
                                                  {"group G2", "-"}, {"group G3", "-"}}),
              marks(t));
    for (const auto& g : t.groups())
    {
        EXPECT_EQ(GroupTracker::tsNone, g.second->_state);
        // The tracked descriptor is the adjusted one.
        EXPECT_FALSE(g.second->_group.timeline.enabled);
        EXPECT_EQ(GroupBridgeTargetOutputDetail::bomMultistream, g.second->_group.bridgeTargetOutputDetail.mode);
    }
    EXPECT_EQ("one", t.getBridge("B1")->_name);

    // The same text again: nothing to do.
    ASSERT_TRUE(apply(t, B1_B2));
    EXPECT_EQ("-", marks(t)["bridge B1"]);
    EXPECT_EQ("-", marks(t)["group G3"]);

    // B2 dropped, B1 renamed, G1 moved to another port, G4 named by a new bridge.
    ASSERT_TRUE(apply(t, R"({"bridges":[{"id":"B1","name":"renamed","groups":["G1","G2"]},
                                        {"id":"B3","groups":["G1","G4"]}],
                            "groups":[{"id":"G1","type":1,"rx":{"address":"239.2.0.1","port":4001}},
                                      {"id":"G2","type":1,"rx":{"address":"239.2.0.2","port":4000}},
                                      {"id":"G3","type":1,"rx":{"address":"239.2.0.3","port":4000}},
                                      {"id":"G4","type":1,"rx":{"address":"239.2.0.4","port":4000}}]})"));
    EXPECT_EQ((std::map<std::string, std::string>{{"bridge B1", "R"}, {"bridge B2", "D"}, {"bridge B3", "-"},
                                                  {"group G1", "R"}, {"group G2", "-"}, {"group G3", "D"},
                                                  {"group G4", "-"}}),
              marks(t));
    // A renamed bridge is recreated, but keeps the name it was first tracked under.
    EXPECT_EQ("one", t.getBridge("B1")->_name);
    EXPECT_EQ("renamed", t.getBridge("B1")->_bridge.name);
    EXPECT_EQ(4001, t.getTracker("G1")->_group.rx.port);
}

TEST(BridgingDocument, GroupsOnlyDisabledOrMissingBridgesNameAreRemoved)
{
    struct Case
    {
        const char* name;
        const char* text;
        std::map<std::string, std::string> want;
    };
    const Case cases[] = {
        {"a disabled bridge goes, and its groups with it unless another bridge names them",
         R"({"bridges":[{"id":"B1","groups":["G1","G2"]},{"id":"B2","groups":["G2","G3"],"enabled":false}],
             "groups":[{"id":"G1","type":1},{"id":"G2","type":1},{"id":"G3","type":1}]})",
         {{"bridge B1", "-"}, {"bridge B2", "D"}, {"group G1", "-"}, {"group G2", "-"}, {"group G3", "D"}}},
        {"a listed group that no bridge names goes",
         R"({"bridges":[{"id":"B1","groups":["G1","G2"]}],
             "groups":[{"id":"G1","type":1},{"id":"G2","type":1},{"id":"G9","type":1}]})",
         {{"bridge B1", "-"}, {"bridge B2", "D"}, {"group G1", "-"}, {"group G2", "-"}, {"group G3", "D"},
          {"group G9", "D"}}},
        {"names are matched exactly",
         R"({"bridges":[{"id":"B1","groups":["g1","G2"]}],"groups":[{"id":"G1","type":1},{"id":"G2","type":1}]})",
         {{"bridge B1", "R"}, {"bridge B2", "D"}, {"group G1", "D"}, {"group G2", "-"}, {"group G3", "D"}}},
        {"an empty document removes everything", "{}",
         {{"bridge B1", "D"}, {"bridge B2", "D"}, {"group G1", "D"}, {"group G2", "D"}, {"group G3", "D"}}},
        {"two bridges with one id: the later wins and is recreated",
         R"({"bridges":[{"id":"B1","groups":["G1","G2"]},{"id":"B1","groups":["G2","G3"]}],
             "groups":[{"id":"G1","type":1},{"id":"G2","type":1},{"id":"G3","type":1}]})",
         {{"bridge B1", "R"}, {"bridge B2", "D"}, {"group G1", "D"}, {"group G2", "-"}, {"group G3", "-"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BridgeTrackers t;
        ASSERT_TRUE(apply(t, R"({"bridges":[{"id":"B1","groups":["G1","G2"]},{"id":"B2","groups":["G2","G3"]}],
                                 "groups":[{"id":"G1","type":1},{"id":"G2","type":1},{"id":"G3","type":1}]})"));
        ASSERT_TRUE(apply(t, c.text));
        EXPECT_EQ(c.want, marks(t));
    }
}

// A document the mode refuses changes no tracker, flags included.
TEST(BridgingDocument, RefusedDocumentLeavesTheTrackers)
{
    BridgeTrackers t;
    ASSERT_TRUE(apply(t, B1_B2));
    ASSERT_TRUE(apply(t, R"({"bridges":[{"id":"B1","groups":["G1","G2"]}],
                            "groups":[{"id":"G1","type":1},{"id":"G2","type":1,"name":"changed"}]})"));
    const auto before = marks(t);
    const std::string g2 = t.getTracker("G2")->_group.serialize(-1);
    EXPECT_FALSE(apply(t, R"({"bridges":[{"id":"B9","groups":["G1","G9"]}],
                             "groups":[{"id":"G1","type":1},{"id":"G8","type":1},{"id":"G9","type":2}]})"));
    EXPECT_EQ(before, marks(t));
    EXPECT_EQ(g2, t.getTracker("G2")->_group.serialize(-1));
}
