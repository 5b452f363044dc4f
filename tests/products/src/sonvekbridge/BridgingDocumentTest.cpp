// The rules that turn a bridging document into marked trackers: the service's modes, the adjustments
// every group gets, the comparison with what is tracked, and the groups no bridge names.
#include "BridgingDocument.h"
#include "CapturingLogger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <sys/socket.h>
#include <string>

using namespace ConfigurationObjects;
using OpMode = BridgingServerConfiguration::OpMode_t;

namespace
{
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // parse the test goes on with whatever was read, and the text is printed to show which
    // document it was.
    BridgingConfiguration doc(const char* text)
    {
        BridgingConfiguration d;
        EXPECT_TRUE(d.deserialize(text)) << text;
        return d;
    }

    // Each tracker as "flags state": "-" none, "R" recreate, "D" delete.
    std::map<std::string, std::string> marks(const BridgeTrackers& t)
    {
        // The prefixes keep a bridge and a group with the same id apart. A tracker with both flags
        // reads "DR", so "-" appears only when neither is set.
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

    // Parses the text and applies it with the settings most cases share. The parsed document is
    // local, so only the trackers and the refusal outlive the call. The 7 passed last turns up as
    // the audio output id in the groups the engine is asked about.
    bool apply(BridgeTrackers& t, const char* text, OpMode mode = BridgingServerConfiguration::omMultistream,
               const Kestrix* kx = nullptr, std::string* refusal = nullptr,
               const BridgingDocument::EngineJudge_t* engine = nullptr)
    {
        BridgingConfiguration d = doc(text);
        return BridgingDocument::apply(d, mode, kx, t, refusal, engine, 7);
    }

    // Every tracker with its flags and its tracked descriptor: what a refused document must not change.
    std::string snapshot(const BridgeTrackers& t)
    {
        // Holds more than marks() does: the serialized descriptor shows a change that set no flag.
        // The tracker's state and its stored name are not part of it.
        std::string s;
        for (const auto& b : t.bridges())
            s += b.first + std::to_string(b.second->_requiresDeletion) + std::to_string(b.second->_requiresRecreate) +
                 b.second->_bridge.serialize(-1) + "\n";
        for (const auto& g : t.groups())
            s += g.first + std::to_string(g.second->_requiresDeletion) + std::to_string(g.second->_requiresRecreate) +
                 g.second->_group.serialize(-1) + "\n";
        return s;
    }

    // G2 is in both bridges and G1 and G3 in one each, so dropping B2 leaves G3 without a bridge
    // while G2 is still held by B1.
    const char* const B1_B2 = R"({"bridges":[{"id":"B1","name":"one","groups":["G1","G2"]},
                                             {"id":"B2","groups":["G2","G3"]}],
                                 "groups":[{"id":"G1","type":1,"rx":{"address":"239.2.0.1","port":4000}},
                                           {"id":"G2","type":1,"rx":{"address":"239.2.0.2","port":4000}},
                                           {"id":"G3","type":1,"rx":{"address":"239.2.0.3","port":4000}}]})";
}

TEST(BridgingDocument, ModeRulesOverTheGroups)
{
    // One group each of types 1, 2 and 3. Two of them come with an output mode already set, which
    // shows whether a mode overwrites it (raw turns 3 and 2 into 0) or leaves it alone.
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
        // The document is parsed anew for each case, because applyModeRules writes into the one it
        // is given.
        SCOPED_TRACE(c.name);
        BridgingConfiguration d = doc(MIXED);
        std::string rejected;
        EXPECT_EQ(c.ok, BridgingDocument::applyModeRules(d, c.mode, &rejected));
        // The rejected text is the id of the group alone, and stays empty when the document is
        // accepted.
        EXPECT_EQ(c.rejected, rejected);
        // A refused case has no expected types or outputs; its {} would compare as zeros.
        if (!c.ok)
            continue;
        for (int i = 0; i < 3; i++)
        {
            EXPECT_EQ(c.types[i], static_cast<int>(d.groups[i].type)) << i;
            EXPECT_EQ(c.outputs[i], static_cast<int>(d.groups[i].bridgeTargetOutputDetail.mode)) << i;
        }
    }

    // Without the presence group an audio mode accepts the document. The second group is the one
    // checked, so a rule that stopped after the first would fail here.
    BridgingConfiguration audio = doc(R"({"groups":[{"id":"a","type":1},{"id":"b","type":1}]})");
    std::string rejected;
    ASSERT_TRUE(BridgingDocument::applyModeRules(audio, BridgingServerConfiguration::omMixedStream, &rejected));
    EXPECT_EQ(GroupBridgeTargetOutputDetail::bomMixedStream, audio.groups[1].bridgeTargetOutputDetail.mode);
}

TEST(BridgingDocument, EveryGroupIsAdjustedAndOnlyOneWithoutNetworkingIsSentNowhere)
{
    struct Case
    {
        // noNetwork is the expected result of adjustGroup, and also whether the application
        // transport ends up enabled.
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
        // Switched on by hand, so that finding it off below proves adjustGroup did it, not a
        // default or the parsed text.
        g.timeline.enabled = true;
        // True means the group had neither an address, a relay nor an application transport. One
        // direction is enough to count as networking: an rx address without tx, or the reverse,
        // gives false.
        EXPECT_EQ(c.noNetwork, BridgingDocument::adjustGroup(g, nullptr));
        EXPECT_FALSE(g.timeline.enabled);
        EXPECT_TRUE(g.disablePacketEvents);
        EXPECT_EQ(c.appTransportId, g.appTransport.id);
        // Only the group that is sent nowhere gets its transport enabled. The "radio" group names
        // an id without enabling it: the id alone counts as networking, and the flag stays as it
        // was.
        EXPECT_EQ(c.noNetwork, g.appTransport.enabled);
    }

    // The override becomes the whole relay list, so nothing is left without networking.
    Kestrix kx;
    ASSERT_TRUE(kx.deserialize(R"({"host":{"address":"override.example","port":7443}})"));
    // The first text shows that the override gives a relay to a group without networking, the
    // second that it replaces the two listed relays instead of joining them.
    for (const char* text : {R"({"id":"g","type":1})",
                             R"({"id":"g","type":1,"kestrixs":[{"host":{"address":"a","port":1}},{"host":{"address":"b","port":2}}]})"})
    {
        Group g;
        ASSERT_TRUE(g.deserialize(text));
        EXPECT_FALSE(BridgingDocument::adjustGroup(g, &kx));
        ASSERT_EQ(1u, g.kestrixs.size());
        // Comparing the serialized forms covers the whole relay entry, not just its host.
        EXPECT_EQ(kx.serialize(-1), g.kestrixs[0].serialize(-1));
        EXPECT_EQ("", g.appTransport.id);
    }
}

// One tracker per bridge and group; the first document makes them new, the next one decides what
// stays, what changed and what goes.
TEST(BridgingDocument, SecondDocumentMarksWhatChangedAndWhatGoes)
{
    // The same trackers go through all three documents, since each one is judged against what the
    // last one left.
    BridgeTrackers t;
    ASSERT_TRUE(apply(t, B1_B2));
    EXPECT_EQ((std::map<std::string, std::string>{{"bridge B1", "-"}, {"bridge B2", "-"}, {"group G1", "-"},
                                                  {"group G2", "-"}, {"group G3", "-"}}),
              marks(t));
    for (const auto& g : t.groups())
    {
        // Applying a document only records and marks. Nothing has been made in the engine yet, so
        // a new tracker starts at tsNone.
        EXPECT_EQ(GroupTracker::tsNone, g.second->_state);
        // The tracked descriptor is the adjusted one.
        EXPECT_FALSE(g.second->_group.timeline.enabled);
        EXPECT_EQ(GroupBridgeTargetOutputDetail::bomMultistream, g.second->_group.bridgeTargetOutputDetail.mode);
    }
    EXPECT_EQ("one", t.getBridge("B1")->_name);

    // The same text again: nothing to do.
    ASSERT_TRUE(apply(t, B1_B2));
    // Indexing a missing key would yield an empty string, so these lines also fail if the tracker
    // is gone.
    EXPECT_EQ("-", marks(t)["bridge B1"]);
    EXPECT_EQ("-", marks(t)["group G3"]);

    // B2 dropped, B1 renamed, G1 moved to another port, G4 named by a new bridge.
    ASSERT_TRUE(apply(t, R"({"bridges":[{"id":"B1","name":"renamed","groups":["G1","G2"]},
                                        {"id":"B3","groups":["G1","G4"]}],
                            "groups":[{"id":"G1","type":1,"rx":{"address":"239.2.0.1","port":4001}},
                                      {"id":"G2","type":1,"rx":{"address":"239.2.0.2","port":4000}},
                                      {"id":"G3","type":1,"rx":{"address":"239.2.0.3","port":4000}},
                                      {"id":"G4","type":1,"rx":{"address":"239.2.0.4","port":4000}}]})"));
    // B1 has a new name and G1 a new port (4000 to 4001), so both are recreated. B2 is absent and
    // goes. G3 is still listed, but only B2 named it, so it goes as well. B3 and G4 are new and
    // need no flag. G2 is unchanged and stays unmarked although its bridge B1 is recreated.
    EXPECT_EQ((std::map<std::string, std::string>{{"bridge B1", "R"}, {"bridge B2", "D"}, {"bridge B3", "-"},
                                                  {"group G1", "R"}, {"group G2", "-"}, {"group G3", "D"},
                                                  {"group G4", "-"}}),
              marks(t));
    // A renamed bridge is recreated, but keeps the name it was first tracked under.
    EXPECT_EQ("one", t.getBridge("B1")->_name);
    // The tracked descriptor takes the new values as soon as the document is applied, before
    // anything is recreated, so the recreation can work from it.
    EXPECT_EQ("renamed", t.getBridge("B1")->_bridge.name);
    EXPECT_EQ(4001, t.getTracker("G1")->_group.rx.port);
}

TEST(BridgingDocument, GroupsOnlyDisabledOrMissingBridgesNameAreRemoved)
{
    struct Case
    {
        const char* name;
        const char* text;
        // The flags expected after the second document, in the notation of marks(). The whole map
        // is compared, so a tracker too many or too few fails as well.
        std::map<std::string, std::string> want;
    };
    // All cases start from B1 over G1 and G2, and B2 over G2 and G3. A disabled bridge counts as
    // absent: in the first case B2 gets "D", G3 goes with it, and G2 stays because B1 names it. In
    // the second, G9 gets a tracker and is marked for deletion at once, as no bridge names it.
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
        {"an empty document removes everything", "{}",
         {{"bridge B1", "D"}, {"bridge B2", "D"}, {"group G1", "D"}, {"group G2", "D"}, {"group G3", "D"}}},
        {"a disabled bridge may name what the document does not list",
         R"({"bridges":[{"id":"B1","groups":["G1","G2"]},{"id":"B2","groups":["G9"],"enabled":false}],
             "groups":[{"id":"G1","type":1},{"id":"G2","type":1}]})",
         {{"bridge B1", "-"}, {"bridge B2", "D"}, {"group G1", "-"}, {"group G2", "-"}, {"group G3", "D"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BridgeTrackers t;
        // These groups have no addresses, which is allowed: they are sent nowhere rather than
        // refused. B1, G1 and G2 are written just as in the second documents, so they come out
        // unmarked.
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
    // This accepted document leaves flags behind: B2 and G3 are no longer wanted, and G1 and G2
    // differ from before. The refusal below must then preserve flags already set, not merely avoid
    // setting new ones.
    ASSERT_TRUE(apply(t, R"({"bridges":[{"id":"B1","groups":["G1","G2"]}],
                            "groups":[{"id":"G1","type":1},{"id":"G2","type":1,"name":"changed"}]})"));
    const auto before = marks(t);
    // Kept apart because marks() shows flags only, and a descriptor could be overwritten without
    // one changing.
    const std::string g2 = t.getTracker("G2")->_group.serialize(-1);
    // The lists agree with each other here, and only G9, of type 2, is refused by the multistream
    // mode. The document also adds B9 and G8 and drops B1, so a tracker touched before the mode
    // check would show.
    EXPECT_FALSE(apply(t, R"({"bridges":[{"id":"B9","groups":["G1","G9"]}],
                             "groups":[{"id":"G1","type":1},{"id":"G8","type":1},{"id":"G9","type":2}]})"));
    EXPECT_EQ(before, marks(t));
    EXPECT_EQ(g2, t.getTracker("G2")->_group.serialize(-1));
}

// A document whose lists contradict themselves is refused whole, each fault named by its path: applied,
// it would take down the live bridge and then fail to make it again, or silently replace one entry by
// another.
TEST(BridgingDocument, DocumentsThatContradictThemselvesAreRefused)
{
    // The text has no braces around it, so that each case can put its own bridges in front and
    // close the document.
    const char* const G123 = R"("groups":[{"id":"G1","type":1},{"id":"G2","type":1},{"id":"G3","type":1}])";
    struct Case
    {
        const char* name;
        std::string text;
        const char* refusal;
    };
    // A bridge's groups are counted without repeats, so "G1","G1" joins 1. A disabled bridge still
    // takes up its id, which is why bridges[2] clashes with bridges[0], but its single group is
    // not held against it. Several faults are joined by "; ": double bridge ids first, then double
    // group ids, then names without an entry.
    const Case cases[] = {
        {"a bridge naming a group the document lacks",
         std::string(R"({"bridges":[{"id":"B1","groups":["G1","G5"]}],)") + G123 + "}",
         "\"bridges[0].groups[1]\" names 'G5', which no entry of \"groups\" has"},
        {"names are matched exactly", std::string(R"({"bridges":[{"id":"B1","groups":["g1","G2"]}],)") + G123 + "}",
         "\"bridges[0].groups[0]\" names 'g1', which no entry of \"groups\" has"},
        {"a bridge of one group", std::string(R"({"bridges":[{"id":"B1","groups":["G1"]}],)") + G123 + "}",
         "\"bridges[0]\" (B1) joins 1 group; a bridge joins two or more"},
        {"a bridge naming one group twice", std::string(R"({"bridges":[{"id":"B1","groups":["G1","G1"]}],)") + G123 + "}",
         "\"bridges[0]\" (B1) joins 1 group; a bridge joins two or more"},
        {"a bridge without groups", std::string(R"({"bridges":[{"id":"B1"}],)") + G123 + "}",
         "\"bridges[0]\" (B1) joins 0 groups; a bridge joins two or more"},
        {"two bridges with one id",
         std::string(R"({"bridges":[{"id":"B1","groups":["G1","G2"]},{"id":"B2","groups":["G2","G3"]},)"
                     R"({"id":"B1","groups":["G1"],"enabled":false}],)") + G123 + "}",
         "\"bridges[0]\" and \"bridges[2]\" both have the id 'B1'"},
        {"two groups with one id",
         R"({"bridges":[{"id":"B1","groups":["G1","G2"]}],
             "groups":[{"id":"G1","type":1},{"id":"G2","type":1},{"id":"G2","type":1,"rx":{"port":5}}]})",
         "\"groups[1]\" and \"groups[2]\" both have the id 'G2'"},
        {"every fault is named",
         R"({"bridges":[{"id":"B1","groups":["G1","G7"]},{"id":"B1","groups":["G8"]}],
             "groups":[{"id":"G1","type":1},{"id":"G1","type":1}]})",
         "\"bridges[0]\" and \"bridges[1]\" both have the id 'B1'; \"groups[0]\" and \"groups[1]\" both have the id 'G1'; "
         "\"bridges[0].groups[1]\" names 'G7', which no entry of \"groups\" has; "
         "\"bridges[1].groups[0]\" names 'G8', which no entry of \"groups\" has"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BridgeTrackers t;
        // Live trackers are needed first: with none, a document that was half applied before its
        // refusal could go unnoticed.
        ASSERT_TRUE(apply(t, B1_B2));
        const std::string before = snapshot(t);
        std::string refusal;
        EXPECT_FALSE(apply(t, c.text.c_str(), BridgingServerConfiguration::omMultistream, nullptr, &refusal));
        // The whole text is compared, so a further fault reported beside the expected one fails
        // the case.
        EXPECT_EQ(c.refusal, refusal);
        EXPECT_EQ(before, snapshot(t));
    }

    // Eight are named, the others counted.
    std::string many = R"({"bridges":[)";
    // Ten bridges with ids B0 to B9 each name X and Y, and the document lists no groups at all: 20
    // faults. The first eight are two each from bridges 0 to 3, so the last one named is the
    // second group of bridges[3], and 20 - 8 = 12 are counted.
    for (int i = 0; i < 10; i++)
        many += std::string(i ? "," : "") + R"({"id":"B)" + std::to_string(i) + R"(","groups":["X","Y"]})";
    many += "]}";
    BridgeTrackers t;
    std::string refusal;
    EXPECT_FALSE(apply(t, many.c_str(), BridgingServerConfiguration::omMultistream, nullptr, &refusal));
    // Searching for the eighth fault together with the count pins down where the list is cut,
    // without spelling out the seven before it.
    EXPECT_NE(std::string::npos, refusal.find("\"bridges[3].groups[1]\" names 'Y', which no entry of \"groups\" has; "
                                              "and 12 more"))
        << refusal;
}

// A group of a type the audio modes do not take is refused with an error naming the group and its
// type: the service runs on, so nothing fatal is said.
TEST(BridgingDocument, ModeRefusalIsAnErrorNamingTheGroupAndItsType)
{
    // The logger is created ahead of the calls whose lines it is to hold.
    CapturingLogger log;
    BridgeTrackers t;
    ASSERT_TRUE(apply(t, B1_B2));
    const std::string before = snapshot(t);
    // The lists are consistent, so the type of G2 is the only ground for refusing. The mode is the
    // helper's default, multistream, which the logged line calls audio.
    EXPECT_FALSE(apply(t, R"({"bridges":[{"id":"B1","groups":["G1","G2"]}],
                             "groups":[{"id":"G1","type":1},{"id":"G2","type":99}]})"));
    EXPECT_EQ(before, snapshot(t));
    // Exactly one such line: the refusal must not be logged again further up.
    EXPECT_EQ(1u, log.count(ILogger::error,
                            "system mode is audio but group 'G2' is not of type 1 (gtAudio): it is of type 99"));
    EXPECT_EQ(0u, log.texts(ILogger::fatal).size());
}

// The engine is asked, before anything changes, about every group the document keeps as the pass
// would send it (whether two groups are one to the bridges depends on where each of them sends and
// receives), and about the whole set of enabled bridges; a refusal of a group the next pass would
// make (new, changed, or not made yet), or of a bridge, refuses the document, naming the entry and
// the engine's reason. A group already made and unchanged runs on as it is.
TEST(BridgingDocument, TheEngineIsAskedAboutWhatThePassWouldMake)
{
    // These variables are captured by reference. The test sets the refusals and reachable before a
    // call, and reads afterwards what was asked.
    std::vector<std::string> askedGroups;
    std::vector<std::string> askedBridges;
    std::string refuseGroup;
    std::string refuseBridge;
    bool reachable = true;
    // Stands in for the engine. It gets the groups and bridges as JSON texts and must push one
    // answer for each, in the same order, as answers are matched to entries by position. An empty
    // answer means accepted; the result says whether the engine could be asked at all.
    const BridgingDocument::EngineJudge_t engine = [&](const std::vector<std::string>& groups,
                                                       const std::vector<std::string>& bridges,
                                                       std::vector<std::string>* groupRefusals,
                                                       std::vector<std::string>* bridgeRefusals) {
        // Cleared on each call, so the lists hold the latest question only.
        askedGroups.clear();
        askedBridges.clear();
        groupRefusals->clear();
        bridgeRefusals->clear();
        for (const std::string& g : groups)
        {
            const nlohmann::json j = nlohmann::json::parse(g);
            // Each group is cut down to its id, audio input id, output id and whether audio is on.
            // None of the documents here has an audio section; the 7 comes from the helper, so "G1
            // -1 7 on" shows the groups are asked about after adjustment, not as written.
            askedGroups.push_back(j["id"].get<std::string>() + " " + std::to_string(j["audio"]["inputId"].get<int>()) +
                                  " " + std::to_string(j["audio"]["outputId"].get<int>()) +
                                  (j["audio"]["enabled"].get<bool>() ? " on" : " off"));
            // While refuseGroup is empty it matches no id, and every group is accepted.
            groupRefusals->push_back(j["id"] == refuseGroup ? "encoder 99 is not supported on this platform" : "");
        }
        for (const std::string& b : bridges)
        {
            const std::string id = nlohmann::json::parse(b)["id"].get<std::string>();
            askedBridges.push_back(id);
            bridgeRefusals->push_back(id == refuseBridge ? "createBridge/local loop detected" : "");
        }
        return reachable;
    };

    BridgeTrackers t;
    std::string refusal;
    // With no tracker yet, all groups and both bridges are new.
    ASSERT_TRUE(apply(t, B1_B2, BridgingServerConfiguration::omMultistream, nullptr, &refusal, &engine));
    EXPECT_EQ((std::vector<std::string>{"G1 -1 7 on", "G2 -1 7 on", "G3 -1 7 on"}), askedGroups);
    EXPECT_EQ((std::vector<std::string>{"B1", "B2"}), askedBridges);
    // Set by hand, as no pass runs here. Groups left at tsNone would count as not made yet, and
    // the refusal of G1 at the end of this test would then refuse the document.
    for (auto& g : t.groups())
        g.second->_state = GroupTracker::tsOk;

    // G2 changed, G4 new, B2 disabled: every group is asked about, and the enabled bridges.
    const char* const CHANGED = R"({"bridges":[{"id":"B1","groups":["G1","G2"]},{"id":"B2","groups":["G2","G3"],"enabled":false},
                                               {"id":"B3","groups":["G1","G4"]}],
                                   "groups":[{"id":"G1","type":1,"rx":{"address":"239.2.0.1","port":4000}},
                                             {"id":"G2","type":1,"rx":{"address":"239.2.0.2","port":4002}},
                                             {"id":"G4","type":1,"rx":{"address":"239.2.0.4","port":4000}}]})";
    const std::string before = snapshot(t);
    refuseGroup = "G4";
    EXPECT_FALSE(apply(t, CHANGED, BridgingServerConfiguration::omMultistream, nullptr, &refusal, &engine));
    // G1 is asked about although it is made and unchanged, since the bridges are judged together
    // with it. G3 is not, because the document no longer lists it.
    EXPECT_EQ((std::vector<std::string>{"G1 -1 7 on", "G2 -1 7 on", "G4 -1 7 on"}), askedGroups);
    // B2 is disabled and so left out of the question.
    EXPECT_EQ((std::vector<std::string>{"B1", "B3"}), askedBridges);
    // The index is the group's place in the document, so the reader of the error can find the
    // entry.
    EXPECT_EQ("\"groups[2]\" (G4) would be refused by the engine: encoder 99 is not supported on this platform", refusal);
    EXPECT_EQ(before, snapshot(t));

    refuseGroup.clear();
    refuseBridge = "B3";
    EXPECT_FALSE(apply(t, CHANGED, BridgingServerConfiguration::omMultistream, nullptr, &refusal, &engine));
    // B3 was second in the question but is third in the document. The message has to use the
    // document's index, 2, counting the disabled B2.
    EXPECT_EQ("\"bridges[2]\" (B3) would be refused by the engine: createBridge/local loop detected", refusal);
    EXPECT_EQ(before, snapshot(t));

    // An engine that cannot be asked (stopping) refuses nothing.
    reachable = false;
    // The judge still writes its refusal of B3, but returns false, so its answers must be ignored.
    // The refusal text from the call before is emptied as well.
    EXPECT_TRUE(apply(t, CHANGED, BridgingServerConfiguration::omMultistream, nullptr, &refusal, &engine));
    EXPECT_EQ("", refusal);
    // G2 moved from port 4000 to 4002, which shows that this time the document was really applied.
    EXPECT_EQ("R", marks(t)["group G2"]);

    // G1, made and unchanged, is not taken down for what the engine would now say of it.
    reachable = true;
    refuseBridge.clear();
    refuseGroup = "G1";
    // The same text again, now with G1 refused. G1 is at tsOk with the same descriptor, so the
    // pass would leave it alone and the answer has no effect.
    EXPECT_TRUE(apply(t, CHANGED, BridgingServerConfiguration::omMultistream, nullptr, &refusal, &engine));
    EXPECT_EQ("", refusal);
    // G1 was still asked about, so it is the answer that was passed over, not the question.
    EXPECT_EQ("G1 -1 7 on", askedGroups.front());
}

// A group the next pass would make on an interface this machine lacks would fail at every retry once
// made: the document is refused, naming the entry, the interface and those the machine has. An IPv6
// group's interface must have an IPv6 address. A group made already runs on as it is.
TEST(BridgingDocument, AnInterfaceTheMachineLacksRefusesTheDocument)
{
    // The functions below capture this by reference, so changing it takes the interface away
    // between two calls.
    bool eth0 = true;
    BridgingDocument::MachineNics_t nics;
    // The interface has an IPv4 address only; asked for any other family it counts as missing.
    nics.has = [&](const std::string& name, int family) { return eth0 && name == "eth0" && family == AF_INET; };
    nics.names = [&] { return std::string(eth0 ? "lo, eth0" : "lo"); };
    // Like apply(), but with no engine to ask and with the interfaces of a made-up machine, so the
    // outcome does not depend on the one running the test.
    auto applyWith = [&](BridgeTrackers& t, const std::string& text, std::string* refusal) {
        BridgingConfiguration d = doc(text.c_str());
        return BridgingDocument::apply(d, BridgingServerConfiguration::omMultistream, nullptr, t, refusal, nullptr, 7,
                                       &nics);
    };
    const std::string g1 = R"({"id":"G1","type":1,"interfaceName":"eth0","rx":{"address":"239.2.0.1","port":4000}})";
    // G2 names no interface, so there is nothing to look up for it.
    const std::string g2 = R"({"id":"G2","type":1,"rx":{"address":"239.2.0.2","port":4000}})";
    // One bridge over the groups given.
    auto document = [](const std::vector<std::string>& groups) {
        // The extra pair of braces makes "bridges" an array holding one object, which the loop
        // below relies on when it takes element 0.
        nlohmann::json d = {{"bridges", {{{"id", "B1"}, {"groups", nlohmann::json::array()}}}},
                            {"groups", nlohmann::json::array()}};
        for (const std::string& g : groups)
        {
            d["groups"].push_back(nlohmann::json::parse(g));
            // The id is taken from the group just added, so the bridge names exactly the groups
            // listed and the document cannot be refused for its lists.
            d["bridges"][0]["groups"].push_back(d["groups"].back()["id"]);
        }
        return d.dump();
    };

    BridgeTrackers t;
    std::string refusal;
    const std::string g3 = R"({"id":"G3","type":1,"interfaceName":"eth9","rx":{"address":"239.2.0.3","port":4000}})";
    const std::string g4 = R"({"id":"G4","type":1,"interfaceName":"eth0","rx":{"address":"ff15::4","port":4000}})";
    EXPECT_FALSE(applyWith(t, document({g1, g2, g3, g4}), &refusal));
    // Both faults appear in one refusal. G3 names an interface that does not exist. G4 names one
    // that does, but its address ff15::4 is IPv6 and eth0 has no IPv6 address, so the text adds
    // "for IPv6".
    EXPECT_EQ("\"groups[2].interfaceName\" (G3): interface 'eth9' not found - the following nics are present: lo, eth0; "
              "\"groups[3].interfaceName\" (G4): interface 'eth0' not found for IPv6 - the following nics are present: "
              "lo, eth0",
              refusal);
    // The fitting groups G1 and G2 get no trackers either: the document is refused whole.
    EXPECT_TRUE(t.groups().empty());

    ASSERT_TRUE(applyWith(t, document({g1, g2}), &refusal)) << refusal;
    // Marks the groups as made, which is what exempts G1 from the check once its interface is
    // gone.
    for (auto& g : t.groups())
        g.second->_state = GroupTracker::tsOk;
    eth0 = false;
    EXPECT_TRUE(applyWith(t, document({g1, g2}), &refusal)) << refusal;
    const std::string g2OnEth0 = R"({"id":"G2","type":1,"interfaceName":"eth0","rx":{"address":"239.2.0.2","port":4000}})";
    // The change to G2 means it would be made again, this time on the missing eth0. G1 names the
    // same interface but is unchanged, so only G2 is reported.
    EXPECT_FALSE(applyWith(t, document({g1, g2OnEth0}), &refusal));
    EXPECT_EQ("\"groups[1].interfaceName\" (G2): interface 'eth0' not found - the following nics are present: lo",
              refusal);
}
