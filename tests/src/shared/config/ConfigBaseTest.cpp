// The reading and writing rules every configuration class shares, exercised through small real
// classes and through two test classes that carry a required key.
#include "ConfigJson.h"
#include "CapturingLogger.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    // A class with a required key, to exercise failures at the top level, when nested and in arrays.
    class Needy : public ConfigurationObjectBase
    {
    public:
        // getRequired reads this key, so a document with no id, or with one that is not a string,
        // makes Needy::deserialize return false.
        std::string id;
        // The constructor replaces both zeros through clear(), which sets 7, while the reader
        // falls back to 8 for an absent key. A test can therefore tell a member that was only
        // reset (7) from one whose key was looked up and not found (8).
        int32_t before = 0;
        int32_t after = 0;
        Needy() { clear(); }
        void clear()
        {
            id.clear();
            before = 7;
            after = 7;
        }
        // SV_CONFIG_DEFINE_TEXT_IO at the end of this namespace supplies the bodies of both text
        // functions.
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // Carries a Needy both as a nested object and as array elements, because a missing id has a
    // different effect in each. The tail member is read last and shows whether the parent went on
    // after a child failed.
    class Holder : public ConfigurationObjectBase
    {
    public:
        Needy child;
        std::vector<Needy> items;
        int32_t tail = 0;
        Holder() { clear(); }
        void clear()
        {
            child.clear();
            items.clear();
            tail = 1;
        }
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // The JSON library finds from_json and to_json by argument-dependent lookup, so they have to
    // stay in the namespace of the class they convert.
    void from_json(const json& j, Needy& c)
    {
        // Resetting first gives every member a known value when the reading stops halfway: after
        // then holds 7 and nothing left from an earlier document.
        c.clear();
        getOptional("before", c.before, j, 8);
        // The required key is read between the two optional ones on purpose. When it fails, before
        // already holds its value from the document and after has not been reached, and the
        // required-key test checks exactly that.
        getRequired("id", c.id, j);
        getOptional("after", c.after, j, 8);
    }

    void to_json(json& j, const Needy& c)
    {
        j = json::object();
        j["id"] = c.id;
        j["before"] = c.before;
        j["after"] = c.after;
    }

    void from_json(const json& j, Holder& c)
    {
        c.clear();
        // getNested keeps what the child managed to read when its id is missing, and returns here
        // normally. The vector on the next line is all or nothing: one bad element leaves it
        // empty.
        getNested("child", c.child, j);
        getOptional("items", c.items, j);
        // The default here is 2 while clear() sets 1, so 2 proves that the reader got as far as
        // this line.
        getOptional("tail", c.tail, j, 2);
    }

    void to_json(json& j, const Holder& c)
    {
        j = json::object();
        // This assignment and the next convert through to_json for Needy, so a child looks the
        // same inside its parent as when it is rendered alone.
        j["child"] = c.child;
        j["items"] = c.items;
        j["tail"] = c.tail;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Needy)
    SV_CONFIG_DEFINE_TEXT_IO(Holder)
}

TEST(ConfigDeserialize, TextThatIsNotOneJsonDocumentFailsAndLeavesTheObjectUntouched)
{
    const struct
    {
        const char* name;
        const char* text;
    } cases[] = {
        {"null pointer", nullptr},
        {"empty text", ""},
        {"opening brace only", "{"},
        {"object followed by a word", "{} word"},
        {"line comment", "{\"port\": 5 // five\n}"},
        {"block comment", "{/* c */ \"port\": 5}"},
        {"invalid UTF-8 in a string", "{\"address\": \"a\xff\"}"},
        {"single quotes", "{'port': 5}"},
        {"trailing comma", "{\"port\": 5,}"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both values differ from the defaults, which are an empty address and port 0. A reader
        // that cleared the object before it had parsed the whole text would be caught by the two
        // checks below.
        NetworkAddress a;
        a.address = "kept";
        a.port = 99;
        EXPECT_FALSE(a.deserialize(c.text));
        EXPECT_EQ("kept", a.address);
        EXPECT_EQ(99, a.port);
    }
}

TEST(ConfigDeserialize, ValidDocumentsThatAreNotObjectsGiveDefaults)
{
    for (const char* text : {"{}", "[]", "null", "42", "\"x\"", "  {}  \n", "\xEF\xBB\xBF{}"})
    {
        SCOPED_TRACE(text);
        RtpProfile p;
        // 1 is neither the reset value nor the default for an absent key, so the 20 and 10000
        // expected below must have been written by this reading.
        p.jitterMinMs = 1;
        p.jitterMaxMs = 1;
        EXPECT_TRUE(p.deserialize(text));
        // Every key counts as absent, so the defaults-when-absent apply.
        EXPECT_EQ(20, p.jitterMinMs);
        EXPECT_EQ(10000, p.jitterMaxMs);
        EXPECT_EQ(2000, p.signalledInboundProcessorInactivityMs);
    }
}

TEST(ConfigDeserialize, ByteOrderMarkIsSkippedAndLaterDuplicateKeyWins)
{
    NetworkAddress a;
    // The port appears as 1 and then as 2, with another key between them. The document is accepted
    // and the last value, 2, is kept.
    ASSERT_TRUE(a.deserialize("\xEF\xBB\xBF{\"port\": 1, \"address\": \"x\", \"port\": 2}"));
    EXPECT_EQ(2, a.port);
    EXPECT_EQ("x", a.address);
}

TEST(ConfigDeserialize, ReadingAgainReplacesEveryMember)
{
    NetworkAddress a;
    ASSERT_TRUE(a.deserialize("{\"address\": \"h\", \"port\": 9}"));
    // The second document has no address, so the "h" from the first must give way to the empty
    // default instead of surviving.
    ASSERT_TRUE(a.deserialize("{\"port\": 3}"));
    EXPECT_EQ("", a.address);
    EXPECT_EQ(3, a.port);
}

TEST(ConfigConversion, ScalarsTakeOnlyConvertibleValues)
{
    // Key "k" read into each member type with default 77 / true / "def" / priVideo.
    const struct
    {
        const char* name;
        const char* value;
        // 77 means the value was refused. Fractions are cut toward zero, so 2.9 gives 2 and -2.9
        // gives -2. 4294967298 is 2^32 + 2 and would become 2 if it wrapped, so 77 shows that the
        // range is checked first.
        int64_t i32;
        // The default is true, so false can only come from the JSON value false itself.
        bool b;
        const char* s;
        // Stricter than the signed integer: booleans and negative numbers keep priVideo, though
        // true gives 1 and -1 gives -1 for int32_t. The unsigned type lets the table state
        // 4294967295, which fits here but not in the signed column.
        uint32_t e;
    } cases[] = {
        {"integer", "5", 5, true, "def", 5},
        {"true", "true", 1, true, "def", priVideo},
        {"false", "false", 0, false, "def", priVideo},
        {"positive fraction", "2.9", 2, true, "def", 2},
        {"negative fraction", "-2.9", -2, true, "def", priVideo},
        {"string holding a number", "\"5\"", 77, true, "5", priVideo},
        {"null", "null", 77, true, "def", priVideo},
        {"object", "{}", 77, true, "def", priVideo},
        {"array", "[1]", 77, true, "def", priVideo},
        {"wider than 32 bits", "4294967298", 77, true, "def", priVideo},
        {"negative", "-1", -1, true, "def", priVideo},
        {"huge float", "1e20", 77, true, "def", priVideo},
        {"largest unsigned 32-bit", "4294967295", 77, true, "def", 0xFFFFFFFFu},
        {"one as bool", "1", 1, true, "def", 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        json j = json::object();
        j["k"] = json::parse(c.value);

        // Each variable starts away from its default, so a refused value passes only if
        // getOptional really wrote the default; leaving the variable alone would show 0, false, an
        // empty string or priBestEffort.
        int32_t i = 0;
        getOptional("k", i, j, 77);
        EXPECT_EQ(c.i32, i);

        bool b = false;
        getOptional("k", b, j, true);
        EXPECT_EQ(c.b, b);

        std::string s;
        getOptional("k", s, j, "def");
        EXPECT_EQ(c.s, s);

        TxPriority_t e = priBestEffort;
        getOptional("k", e, j, priVideo);
        EXPECT_EQ(c.e, static_cast<uint32_t>(e));
    }
}

TEST(ConfigConversion, SixtyFourBitIntegersAndDoublesRejectBooleans)
{
    // 9007199254740993 is 2^53 + 1, the smallest positive integer a double cannot hold. A reader
    // that went through a double would return 9007199254740992, so the exact matches below show
    // that integers stay integers.
    json j = json::parse(R"({"t": true, "n": -3.5, "big": 9007199254740993})");
    int64_t i = 11;
    getOptional("t", i, j, 11);
    EXPECT_EQ(11, i);
    getOptional("n", i, j, 11);
    // The fraction is cut toward zero, as for 32 bits: -3.5 gives -3, not -4.
    EXPECT_EQ(-3, i);
    getOptional("big", i, j, 11);
    EXPECT_EQ(9007199254740993LL, i);

    double d = 0;
    getOptional("t", d, j, 1.5);
    EXPECT_EQ(1.5, d);
    getOptional("n", d, j, 1.5);
    EXPECT_EQ(-3.5, d);

    // The range check follows the width of the member: anything above 255 does not fit here, so
    // the default 4 is written.
    uint8_t small = 0;
    getOptional("big", small, j, 4);
    EXPECT_EQ(4, small);

    uint64_t u = 5;
    getOptional("n", u, j, 5);
    // -3.5 is below zero and has no unsigned counterpart, so the default stays instead of a
    // wrapped, very large number.
    EXPECT_EQ(5u, u);
    getOptional("big", u, j, 5);
    EXPECT_EQ(9007199254740993ULL, u);
}

TEST(ConfigConversion, VectorsConvertOnlyWhenEveryElementConverts)
{
    const struct
    {
        const char* name;
        const char* doc;
        std::vector<std::string> expected;
    } cases[] = {
        {"strings", R"({"v": ["a", "b"]})", {"a", "b"}},
        {"string and number", R"({"v": ["a", 1]})", {}},
        {"single string", R"({"v": "a"})", {}},
        {"empty array", R"({"v": []})", {}},
        {"null", R"({"v": null})", {}},
        {"absent", R"({})", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starting with an element makes the empty results meaningful: the call has to remove
        // "stale" even when the key is absent or its value is refused.
        std::vector<std::string> v = {"stale"};
        getOptional("v", v, json::parse(c.doc));
        EXPECT_EQ(c.expected, v);
    }
}

TEST(ConfigRequiredKey, FailsTheDocumentOnlyAtTheTopLevel)
{
    Needy n;
    // before is read as 1, then the missing id ends the reading. The 2 given for after is in the
    // document but is never looked at, so after keeps the 7 from clear().
    EXPECT_FALSE(n.deserialize(R"({"before": 1, "after": 2})"));
    // Holds what was read up to the failing key and defaults for the rest.
    EXPECT_EQ(1, n.before);
    EXPECT_EQ(7, n.after);
    EXPECT_FALSE(n.deserialize(R"({"id": 5})"));
    // An array has no keys, so id counts as missing. Classes without a required key accept the
    // same text and take their defaults.
    EXPECT_FALSE(n.deserialize("[]"));
    EXPECT_TRUE(n.deserialize(R"({"id": "x", "after": 3})"));
    EXPECT_EQ("x", n.id);
    // 8 and not 7, because this time the reading passed the key and found it absent.
    EXPECT_EQ(8, n.before);
    EXPECT_EQ(3, n.after);

    // Nested: ends the child's reading only; the parent goes on with its next key.
    Holder h;
    // The child has no id, so its after stays at the reset value 7 although the document says 5.
    // The parent still reports success and reads tail.
    EXPECT_TRUE(h.deserialize(R"({"child": {"before": 4, "after": 5}, "tail": 9})"));
    EXPECT_EQ(4, h.child.before);
    EXPECT_EQ(7, h.child.after);
    EXPECT_EQ(9, h.tail);

    // Arrays: one element failing leaves the whole vector empty.
    EXPECT_TRUE(h.deserialize(R"({"items": [{"id": "a"}, {"before": 1}], "tail": 3})"));
    EXPECT_TRUE(h.items.empty());
    EXPECT_EQ(3, h.tail);
    EXPECT_TRUE(h.deserialize(R"({"items": [{"id": "a"}, {"id": "b", "before": 1}]})"));
    ASSERT_EQ(2u, h.items.size());
    EXPECT_EQ("b", h.items[1].id);
    EXPECT_EQ(1, h.items[1].before);
    // This document has no tail, so the 3 from the previous reading is replaced by the default for
    // an absent key.
    EXPECT_EQ(2, h.tail);
    // The two defaults side by side: child was not in the document and shows the 7s of the reset,
    // while the array elements were read and show 8 for each absent key.
    EXPECT_EQ(R"({"child":{"after":7,"before":7,"id":""},"items":[{"after":8,"before":8,"id":"a"},{"after":8,"before":1,"id":"b"}],"tail":2})",
              h.serialize(-1));
    EXPECT_EQ(R"({"after":8,"before":8,"id":"a"})", h.items[0].serialize(-1));
}

TEST(ConfigNested, AbsentKeepsResetStateAndNonObjectGivesDefaultsWhenAbsent)
{
    EnginePolicyNetworking n;
    // Three values tell the paths apart: 1 is the leftover set here, 100 comes from the parent's
    // reset and 20 from the child reading a value without keys.
    n.rtpProfile.jitterMinMs = 1;
    ASSERT_TRUE(n.deserialize("{}"));
    EXPECT_EQ(100, n.rtpProfile.jitterMinMs);      // parent's reset

    ASSERT_TRUE(n.deserialize(R"({"rtpProfile": 5})"));
    EXPECT_EQ(20, n.rtpProfile.jitterMinMs);       // child read a non-object

    // null is a present value, so it goes through the child's reader as the number 5 did and does
    // not count as an absent key.
    ASSERT_TRUE(n.deserialize(R"({"rtpProfile": null})"));
    EXPECT_EQ(20, n.rtpProfile.jitterMinMs);
}

TEST(ConfigSerialize, CompactAndIndentedForms)
{
    WatchdogSettings w;
    EXPECT_EQ(R"({"abortOnHang":true,"enabled":true,"hangDetectionMs":2000,"intervalMs":5000,"slowExecutionThresholdMs":100})",
              w.serialize(-1));
    // The compact form does not depend on the exact number -1; another negative indent gives the
    // same text.
    EXPECT_EQ(w.serialize(-1), w.serialize(-7));

    NetworkAddress a;
    EXPECT_EQ("{\n  \"address\": \"\",\n  \"port\": 0\n}", a.serialize(2));
    // An indent of 0 is not the compact form: each member still gets its own line, only without
    // leading spaces.
    EXPECT_EQ("{\n\"address\": \"\",\n\"port\": 0\n}", a.serialize(0));

    ListOfNetworkInterfaceDevice l;
    EXPECT_EQ(R"({"list":[]})", l.serialize(-1));
    // An empty array stays on one line as [] even when the rest is indented.
    EXPECT_EQ("{\n    \"list\": []\n}", l.serialize(4));
}

TEST(ConfigSerialize, KeysInByteOrderAndTextEscapedOnlyWhereJsonRequires)
{
    // The keys are inserted out of order. Sorted by byte, the capital Z (0x5A) comes before the
    // underscore (0x5F), and both come before the small letters (from 0x61).
    json j = json::object();
    j["b"] = 1;
    j["_attached"] = 2;
    j["Z"] = 3;
    j["a"] = 4;
    EXPECT_EQ(R"({"Z":3,"_attached":2,"a":4,"b":1})", ConfigJson::renderDocument(j, -1));

    NetworkAddress a;
    a.address = "quote\" back\\ tab\t \xC3\xA9";
    EXPECT_EQ("{\"address\":\"quote\\\" back\\\\ tab\\t \xC3\xA9\",\"port\":0}", a.serialize(-1));
}

TEST(ConfigSerialize, InvalidUtf8InOneTextDoesNotLoseTheDocument)
{
    NetworkAddress a;
    // The literal is split because a hex escape takes in every hex digit that follows, and c and d
    // would be read as part of it.
    a.address = "ab\xff" "cd";
    a.port = 5;
    const std::string text = a.serialize(-1);
    // The single bad byte becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD,
    // while the text around it and the port survive.
    EXPECT_EQ("{\"address\":\"ab\xEF\xBF\xBD" "cd\",\"port\":5}", text);

    NetworkAddress b;
    // The reader refuses invalid UTF-8, so this passes only because the writer has already
    // replaced the bad byte.
    ASSERT_TRUE(b.deserialize(text.c_str()));
    EXPECT_EQ(5, b.port);
    EXPECT_EQ("ab\xEF\xBF\xBD" "cd", b.address);
}

TEST(ConfigBase, CopiesCarryAttachedAndDocumentingAndClearLeavesThem)
{
    NetworkAddress a;
    EXPECT_FALSE(a.isDocumenting());
    EXPECT_TRUE(a._attached.isNull());
    a.initForDocumenting();
    ASSERT_TRUE(a._attached.parse(R"({"x": [1, 2]})"));
    a.port = 3;

    NetworkAddress b = a;
    a._attached.json()["x"].push_back(3);           // deep copy: b is not affected
    EXPECT_TRUE(b.isDocumenting());
    EXPECT_EQ(R"({"x":[1,2]})", b._attached.dump());
    EXPECT_EQ(3, b.port);

    // Neither clear() nor a new reading touches the documenting mark or the attachment; they
    // belong to the object and not to the configuration it holds.
    b.clear();
    ASSERT_TRUE(b.deserialize(R"({"port": 1})"));
    EXPECT_TRUE(b.isDocumenting());
    EXPECT_FALSE(b._attached.isNull());
    // No writer of these classes emits the attachment.
    EXPECT_EQ(std::string::npos, b.serialize(-1).find("_attached"));

    NetworkAddress c = std::move(b);
    EXPECT_EQ(R"({"x":[1,2]})", c._attached.dump());
    // Assignment replaces the attachment that c received by the move. It now has three elements
    // because a was extended after b had been copied from it.
    c = a;
    EXPECT_EQ(R"({"x":[1,2,3]})", c._attached.dump());
    // Empty although c holds a port and an attachment, so toString() cannot stand in for
    // serialize() here.
    EXPECT_EQ("", c.toString());
}

TEST(ConfigBase, InitForDocumentingOverridesDoNotMarkTheObject)
{
    WatchdogSettings w;
    // A value other than the default, so the 5000 below shows that this class's initForDocumenting
    // restores its defaults instead of marking the object.
    w.intervalMs = 1;
    w.initForDocumenting();
    EXPECT_FALSE(w.isDocumenting());
    EXPECT_EQ(5000, w.intervalMs);

    TuningSettings t;
    t.maxPooledRtpMb = 3;
    t.initForDocumenting();
    EXPECT_FALSE(t.isDocumenting());
    EXPECT_EQ(0u, t.maxPooledRtpMb);

    EngineNetworkingKxUdpStreaming k;
    // This class neither marks the object nor resets it: the port set here is still 4 afterwards.
    k.port = 4;
    k.initForDocumenting();
    EXPECT_FALSE(k.isDocumenting());
    EXPECT_EQ(4, k.port);

    // For contrast, RtpProfile does get the mark, as NetworkAddress does in the test above.
    RtpProfile r;
    r.initForDocumenting();
    EXPECT_TRUE(r.isDocumenting());
}

// A number that does not fit its member keeps the member's default and is logged, in every reader:
// wrapped, it would become another value, often a valid one ("joined", "close at once").
TEST(ConfigConversion, NumbersOutOfRangeKeepTheDefaultInEveryReader)
{
    struct Case
    {
        const char* name;
        const char* doc;
        // Every row reads a different class, so the lambda hides the type and widens the member to
        // int64_t, which holds each of these 16-bit and 32-bit results without changing it.
        std::function<int64_t(const char*)> read;   // reads doc, returns the member
        int64_t expected;
    };
    // The numbers lie just outside their ranges, where wrapping gives plausible values: 65537
    // would become 1 in 16 bits, 4294967296 would become 0 in 32 bits, and -2147483649 would
    // become 2147483647.
    const Case cases[] = {
        {"presence status past 16 bits", R"({"status":65537})",
         [](const char* t) { PresenceDescriptorGroupItem g; g.status = 9; EXPECT_TRUE(g.deserialize(t)); return g.status; }, 0},
        {"report interval past 32 bits", R"({"intervalSecs":4294967296})",
         [](const char* t) { EngineStatusReportConfiguration r; EXPECT_TRUE(r.deserialize(t)); return r.intervalSecs; }, 60},
        {"microphone closure past the signed range", R"({"delayedMicrophoneClosureSecs":2147483648})",
         [](const char* t) { EnginePolicyInternals p; EXPECT_TRUE(p.deserialize(t)); return p.delayedMicrophoneClosureSecs; }, 15},
        {"negative recording length", R"({"id":"r","fileName":"f","maxMs":-1})",
         [](const char* t) { FileRecordingRequest r; EXPECT_TRUE(r.deserialize(t)); return r.maxMs; }, 60000},
        {"blob size past 32 bits", R"({"size":4294967296})",
         [](const char* t) { BlobInfo b; EXPECT_TRUE(b.deserialize(t)); return b.size; }, 0},
        {"negative blob size", R"({"size":-1})",
         [](const char* t) { BlobInfo b; EXPECT_TRUE(b.deserialize(t)); return b.size; }, 0},
        {"transmit status past the signed range", R"({"id":"g","status":2147483648})",
         [](const char* t) { GroupTxDetail d; EXPECT_TRUE(d.deserialize(t)); return d.status; }, GroupTxDetail::txsUndefined},
        {"policy section nested in the whole policy", R"({"internals":{"delayedMicrophoneClosureSecs":-2147483649}})",
         [](const char* t) { EnginePolicy p; EXPECT_TRUE(p.deserialize(t)); return p.internals.delayedMicrophoneClosureSecs; }, 15},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Created before the reading so that it receives the warning, and anew for each row so
        // that a message from an earlier row cannot satisfy the checks.
        CapturingLogger log;
        EXPECT_EQ(c.expected, c.read(c.doc));
        // The message is matched by its two fixed fragments, which leaves the text in the
        // parentheses between them open.
        EXPECT_TRUE(log.contains(ILogger::warning, "is out of range (")) << c.doc;
        EXPECT_TRUE(log.contains(ILogger::warning, "); the default is kept")) << c.doc;
    }

    // The largest values that fit are kept.
    BlobInfo b;
    // 2^32 - 1 here and 2^16 - 1 below are the upper limits themselves, so a range check that is
    // off by one would fail.
    ASSERT_TRUE(b.deserialize(R"({"size":4294967295})"));
    EXPECT_EQ(4294967295u, b.size);
    PresenceDescriptorGroupItem g;
    ASSERT_TRUE(g.deserialize(R"({"status":65535})"));
    EXPECT_EQ(65535, g.status);
}
