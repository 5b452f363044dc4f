// What the readers say about documents they cannot take whole: every complaint names the key's path
// in the document, and the member keeps its default.
#include "CapturingLogger.h"
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    // Each read builds its own object, so no case can leave settings behind for the next. The line
    // is looked up as part of a warning, so a case gives just the wording it cares about, and may
    // leave out the rest.
    struct Case
    {
        const char* name;
        const char* doc;
        std::function<bool(const char*)> read;   // reads doc; true when the member kept its default
        const char* line;                        // a warning holding this text is expected
    };

    // Joins the warning-level lines, each ended by a newline, so an empty result means nothing was
    // warned about. Searched texts hold no newline and therefore cannot match across two warnings.
    // The tests also print the result when an expectation fails.
    std::string warnings(CapturingLogger& log)
    {
        std::string all;
        for (const auto& l : log.lines())
            if (l.level == ILogger::warning)
                all += l.text + "\n";
        return all;
    }
}

TEST(SettingsWarnings, BrokenInputsNameTheKeyOrTheReason)
{
    const Case cases[] = {
        {"relay port written as text", R"({"id":"r","listenPort":"9443"})",
         [](const char* t) { KestrixServer s; EXPECT_TRUE(ConfigJson::deserializeObject(s, t)); return s.listenPort == 7443; },
         "\"listenPort\" has the wrong type (string, expected an integer); the default applies: 7443 in place of \"9443\""},
        {"a secret's value is not shown", R"({"id":"g5","type":1,"cryptoPassword":12345678})",
         [](const char* t) { Group g; EXPECT_TRUE(g.deserialize(t)); return g.cryptoPassword.empty(); },
         "\"cryptoPassword\" has the wrong type (number, expected a string); the default applies: \"\" in place of ***"},
        {"misspelt relay list in a group", R"({"id":"g1","type":1,"kestrix":[{"host":"h"}]})",
         [](const char* t) { Group g; EXPECT_TRUE(g.deserialize(t)); return g.kestrixs.empty(); },
         "unknown key \"kestrix\" ignored"},
        {"unknown key deep in the policy", R"({"networking":{"rxOddity":3}})",
         [](const char* t) { EnginePolicy p; EXPECT_TRUE(p.deserialize(t)); return true; },
         "unknown key \"networking.rxOddity\" ignored"},
        {"wrong type inside an array element", R"({"id":"g2","type":1,"kestrixs":[{"host":{"address":"h","port":"x"}}]})",
         [](const char* t) { Group g; EXPECT_TRUE(g.deserialize(t)); return true; },
         "\"kestrixs[0].host.port\" has the wrong type (string, expected an integer)"},
        {"array with an element of another type", R"({"id":"g4","type":1,"presenceGroupAffinities":["a",7]})",
         [](const char* t) { Group g; EXPECT_TRUE(g.deserialize(t)); return g.presenceGroupAffinities.empty(); },
         "\"presenceGroupAffinities\" holds an element that is not a string; the default applies"},
        {"section that is not an object", R"({"security":"strict"})",
         [](const char* t) { EnginePolicy p; EXPECT_TRUE(p.deserialize(t)); return true; },
         "\"security\" has the wrong type (string, expected an object)"},
        {"required key missing", R"({"type":1})",
         [](const char* t) { Group g; return !g.deserialize(t); },
         "\"(document)\" lacks the required key \"id\""},
        {"policy that does not parse", "{\n  \"internals\": {,}\n}",
         [](const char* t) { EnginePolicy p; return !p.deserialize(t); },
         "document refused: parse error at line 2, column 17"},
        {"empty document", "",
         [](const char* t) { EnginePolicy p; return !p.deserialize(t); },
         "document refused: the document is empty"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The log must exist before the read, since deserialize is handed no logger. A new one per
        // case keeps an earlier case's warning from satisfying this one.
        CapturingLogger log;
        EXPECT_TRUE(c.read(c.doc)) << "the member left its default";
        EXPECT_NE(std::string::npos, warnings(log).find(c.line)) << warnings(log);
    }
}

TEST(SettingsWarnings, EachComplaintIsWrittenOnceAndRawMembersRaiseNone)
{
    CapturingLogger log;
    const char* doc = R"({"id":"g3","type":1,"colour":"red","_attached":{"anything":1}})";
    // Three separate groups read the same text under one log, so a count of one shows that the
    // repeat is suppressed across objects and not merely within one reading.
    for (int i = 0; i < 3; ++i)
    {
        Group g;
        ASSERT_TRUE(g.deserialize(doc));
    }
    EXPECT_EQ(1u, log.count("unknown key \"colour\" ignored")) << warnings(log);
    // This key sits inside the raw member: neither its contents nor, below, its own name may be
    // reported.
    EXPECT_EQ(0u, log.count("anything")) << warnings(log);
    EXPECT_EQ(0u, log.count("_attached")) << warnings(log);
}

// A reader must take every key its own writer writes, or rereading a saved document would complain.
TEST(SettingsWarnings, DocumentsWrittenByTheWritersReadBackWithoutComplaint)
{
    CapturingLogger log;
    EnginePolicy p;
    p.initForDocumenting();
    EnginePolicy p2;
    ASSERT_TRUE(p2.deserialize(p.serialize().c_str()));
    Group g;
    g.initForDocumenting();
    // A group without an id is refused, as the first test shows. The id is set after
    // initForDocumenting so that the call cannot overwrite it.
    g.id = "written";
    Group g2;
    ASSERT_TRUE(g2.deserialize(g.serialize().c_str()));
    Bridge b;
    b.initForDocumenting();
    b.id = "b";
    Bridge b2;
    ASSERT_TRUE(b2.deserialize(b.serialize().c_str()));
    EXPECT_EQ("", warnings(log));
}

// A reading that ends at a required key it cannot take has not looked at the object's other keys:
// they are not unknown, and only keys that are unknown are warned about.
TEST(SettingsWarnings, ReadingsEndedByARequiredKeyCallNoOtherKeyUnknown)
{
    // Here read returns nothing because the outcomes differ: a bad type or id refuses the whole
    // group, while a bad priorityTranslation leaves the group accepted. Each lambda states its own
    // expectation.
    const struct
    {
        const char* name;
        const char* doc;
        std::function<void(const char*)> read;
        const char* line;                   // the warning that names what was wrong
    } cases[] = {
        {"a group's type given as a word", R"({"type":"audio","id":"G1","name":"n","rx":{},"tx":{},"txAudio":{}})",
         [](const char* t) { Group g; EXPECT_FALSE(g.deserialize(t)); },
         "\"type\" has the wrong type (string, expected a number)"},
        {"a group's id given as a number", R"({"type":1,"id":7,"name":"n","rx":{}})",
         [](const char* t) { Group g; EXPECT_FALSE(g.deserialize(t)); },
         "\"id\" has the wrong type (number, expected a string)"},
        {"a priority translation without its rx", R"({"type":1,"id":"G2","priorityTranslation":{"tx":{},"priority":2}})",
         [](const char* t) { Group g; EXPECT_TRUE(g.deserialize(t)); },
         "\"priorityTranslation\" lacks the required key \"rx\""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturingLogger log;
        c.read(c.doc);
        // The text names no key, so a complaint about any of the untouched keys fails the case. A
        // silent reader would pass this too, which is why the real cause is looked for next.
        EXPECT_EQ(0u, log.count("unknown key")) << warnings(log);
        EXPECT_NE(std::string::npos, warnings(log).find(c.line)) << warnings(log);
    }
    // Beside such an object, a key that is unknown is still said.
    CapturingLogger log;
    Group g;
    // Both levels are tried in one document. The group itself is read to its end, so its stray
    // "colourful" is reported; the nested object stops at the absent "rx", so "hue" beside it is
    // not.
    EXPECT_TRUE(g.deserialize(R"({"type":1,"id":"G3","colourful":1,"priorityTranslation":{"tx":{},"hue":2}})"));
    EXPECT_EQ(1u, log.count("unknown key \"colourful\" ignored")) << warnings(log);
    EXPECT_EQ(0u, log.count("hue")) << warnings(log);
}
