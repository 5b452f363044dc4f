// The group descriptor as a whole: golden documents, required keys, failure containment per key,
// defaults that differ between a cleared and a read member, and the writer's conditional keys.
#include "ConfigJson.h"
#include "CapturingLogger.h"
#include "GroupTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

using namespace ConfigurationObjects;
using GroupTestSupport::readGolden;

namespace
{
    // Collects the top-level keys only. Nested objects are not entered.
    std::set<std::string> keysOf(const std::string& text)
    {
        std::set<std::string> keys;
        // Held in a variable because items() only refers to the document, which must outlive the
        // loop.
        const json j = json::parse(text);
        for (const auto& it : j.items())
            keys.insert(it.key());
        return keys;
    }

    // Sets just the address and the port. The other members stay as constructed, which is enough
    // for a relay to be counted and written.
    Kestrix relayAt(const char* address)
    {
        Kestrix k;
        k.host.address = address;
        k.host.port = 7443;
        return k;
    }
}

// Takes the committed document through the reader and the writer and expects the same text. Key
// order and layout count too, so the file has to be indented by two, as serialize(2) does.
TEST(GroupGolden, FullDescriptorReadsAndWritesBackUnchanged)
{
    // Every key of every member holds a value other than its default, so a member that the reader
    // skips or the writer drops changes the text.
    const std::string golden = readGolden("group_full.json");
    // Stops here on an empty text, so that a file that could not be read does not show up as a
    // parser failure.
    ASSERT_FALSE(golden.empty());

    Group g;
    ASSERT_TRUE(g.deserialize(golden.c_str()));
    EXPECT_TRUE(g._wasDeserialized_rtpProfile);
    ASSERT_EQ(2u, g.kestrixCluster.kestrixs.size());
    // A relay verifies its peer unless told otherwise, so false proves that the key was really
    // read.
    EXPECT_FALSE(g.kestrixCluster.kestrixs[0].verifyPeer);
    EXPECT_EQ(40, g.audio.outputGain);
    EXPECT_EQ(2.5, g.gateIn.coefficient);
    // Above the signed 32-bit range, to catch a conversion through int.
    EXPECT_EQ(4000000000u, g.bridgeTargetOutputDetail.mixedStreamTxParams.txId);
    EXPECT_EQ("Équipe Alpha", g.name);

    const std::string written = g.serialize(2);
    EXPECT_EQ(golden, written);

    // Copies carry every member, the attachment and the profile flag included.
    Group copy(g);
    EXPECT_EQ(golden, copy.serialize(2));
    // Assignment is tested apart from copy construction, since the two could treat a member
    // differently.
    Group assigned;
    assigned = copy;
    EXPECT_EQ(golden, assigned.serialize(2));

    Group again;
    ASSERT_TRUE(again.deserialize(written.c_str()));
    EXPECT_EQ(written, again.serialize(2));
    // The compact form must equal what the JSON library itself produces from the committed
    // document.
    EXPECT_EQ(json::parse(golden).dump(), again.serialize(-1));
}

// With only the two required keys read, the writer still emits every unconditional key. The four
// conditional ones depend on content or flags and must be missing.
TEST(GroupGolden, MinimalDescriptorWritesExactlyTheUnconditionalKeys)
{
    Group g;
    ASSERT_TRUE(g.deserialize(R"({"type": 1, "id": "g1"})"));
    EXPECT_FALSE(g._wasDeserialized_rtpProfile);

    const std::string written = g.serialize(2);
    EXPECT_EQ(readGolden("group_minimal.expected.json"), written);
    const auto keys = keysOf(written);
    // The same count of 46 is the base in the ConditionalKeys test below. A new unconditional key
    // changes both numbers and the expected file.
    EXPECT_EQ(46u, keys.size());
    for (const char* conditional : {"rtpProfile", "kestrixs", "kestrixCluster", "_attached"})
        EXPECT_EQ(0u, keys.count(conditional)) << conditional;
}

// The type is read before the id. A row that fails on the id therefore already has its type of 1,
// while a row that fails on the type ends with 0. Numbers are taken generously: 2.9 is cut to 2,
// and 7 is kept although it names no enumerator. Strings, booleans and null are refused.
TEST(GroupReader, RequiredTypeAndId)
{
    const struct
    {
        const char* name;
        const char* doc;
        bool ok;
        uint32_t type;
    } cases[] = {
        {"both present", R"({"type": 2, "id": "p"})", true, 2},
        {"type names no enumerator", R"({"type": 7, "id": "p"})", true, 7},
        {"type as fraction", R"({"type": 2.9, "id": "p"})", true, 2},
        {"type missing", R"({"id": "p"})", false, 0},
        {"type true", R"({"type": true, "id": "p"})", false, 0},
        {"type as string", R"({"type": "1", "id": "p"})", false, 0},
        {"type null", R"({"type": null, "id": "p"})", false, 0},
        {"id missing", R"({"type": 1})", false, 1},
        {"id a number", R"({"type": 1, "id": 5})", false, 1},
        {"empty array", "[]", false, 0},
        {"null document", "null", false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Group g;
        // A leftover value shows that the reader resets the object even if it then fails, which
        // separates these failures from text that does not parse at all.
        g.name = "stale";
        EXPECT_EQ(c.ok, g.deserialize(c.doc));
        EXPECT_EQ(c.type, static_cast<uint32_t>(g.type));
        if (!c.ok)
        {
            EXPECT_EQ("", g.name);      // the reader had reset the object before it stopped
        }
    }
}

// The reader follows its own key order: type and bridgeTargetOutputDetail come before the id, the
// name after it. After a failure the object is partly filled, so a caller must look at the result
// before using it.
TEST(GroupReader, FailureAtIdKeepsWhatWasReadBeforeIt)
{
    Group g;
    EXPECT_FALSE(g.deserialize(R"({"type": 2, "bridgeTargetOutputDetail": {"mode": 1}, "name": "n"})"));
    EXPECT_EQ(Group::gtPresence, g.type);
    EXPECT_EQ(GroupBridgeTargetOutputDetail::bomMultistream, g.bridgeTargetOutputDetail.mode);
    EXPECT_EQ("", g.name);
}

// Parsing comes before the reset, so text that is not valid JSON changes nothing. Characters after
// a complete document count as invalid as well.
TEST(GroupReader, UnparsableTextLeavesTheObjectUntouched)
{
    // The cast gives all elements of the braced list one type; a bare nullptr beside string
    // literals would not compile.
    for (const char* text : {static_cast<const char*>(nullptr), "", "{", "{\"type\": 1, \"id\": \"x\"} extra"})
    {
        SCOPED_TRACE(text ? text : "null pointer");
        Group g;
        g.name = "kept";
        g.maxRxSecs = 9;
        EXPECT_FALSE(g.deserialize(text));
        EXPECT_EQ("kept", g.name);
        EXPECT_EQ(9, g.maxRxSecs);
    }
}

// For several members three states matter: a fresh object, a document without the key, and a
// document with the key but little in it. The first two agree, for example on ctUnknown for the
// encoder. Once the key is there, the member's own reader runs and fills in its read defaults,
// here ctOpus8000.
TEST(GroupReader, DefaultsWhenAbsentDifferFromClearedValues)
{
    // Each trap: the member as a fresh object has it, then as read from a document with and without
    // the enclosing key.
    const struct
    {
        const char* name;
        const char* extra;      // spliced into {"type":1,"id":"g" ...}
        std::function<void(const Group&)> check;
    } cases[] = {
        {"no txAudio keeps encoder unknown", "",
         [](const Group& g) { EXPECT_EQ(TxAudio::ctUnknown, g.txAudio.encoder); }},
        {"empty txAudio gets opus 8000", R"(, "txAudio": {})",
         [](const Group& g) {
             EXPECT_EQ(TxAudio::ctOpus8000, g.txAudio.encoder);
             EXPECT_EQ(60, g.txAudio.framingMs);
             EXPECT_EQ(-1, g.txAudio.customRtpPayloadType);
             EXPECT_TRUE(g.txAudio.resetRtpOnTx);
         }},
        {"encoder as a string gets opus 8000", R"(, "txAudio": {"encoder": "5"})",
         [](const Group& g) { EXPECT_EQ(TxAudio::ctOpus8000, g.txAudio.encoder); }},
        {"txAudio not an object gets the read values", R"(, "txAudio": 3)",
         [](const Group& g) { EXPECT_EQ(TxAudio::ctOpus8000, g.txAudio.encoder); }},
        {"no presence keeps format unknown", "",
         [](const Group& g) { EXPECT_EQ(Presence::pfUnknown, g.presence.format); }},
        {"empty presence gets the engine's format", R"(, "presence": {})",
         [](const Group& g) {
             // The mere presence of the key changes the format from pfUnknown to pfSonvek, so an
             // empty object is not the same as leaving the key out.
             EXPECT_EQ(Presence::pfSonvek, g.presence.format);
             EXPECT_EQ(30, g.presence.intervalSecs);
             EXPECT_EQ(5, g.presence.minIntervalSecs);
         }},
        {"no rangerPackets sends none", "",
         [](const Group& g) {
             // The count is 5 with and without the key, so only the hang time tells the two cases
             // apart.
             EXPECT_EQ(-1, g.rangerPackets.hangTimerSecs);
             EXPECT_EQ(5, g.rangerPackets.count);
         }},
        {"empty rangerPackets sends 5 after 11 s", R"(, "rangerPackets": {})",
         [](const Group& g) {
             EXPECT_EQ(11, g.rangerPackets.hangTimerSecs);
             EXPECT_EQ(5, g.rangerPackets.count);
         }},
        {"relay entry without verifyPeer verifies", R"(, "kestrixs": [{"host": {"address": "a", "port": 1}}])",
         [](const Group& g) {
             ASSERT_EQ(1u, g.kestrixs.size());
             // Leaving the key out must not weaken the connection, so verification has to be the
             // default.
             EXPECT_TRUE(g.kestrixs[0].verifyPeer);
             EXPECT_EQ(-1, g.kestrixs[0].tcpTxOptions.ttl);
         }},
        {"rtpProfile absent", "",
         [](const Group& g) {
             EXPECT_FALSE(g._wasDeserialized_rtpProfile);
             // A profile that was not read has 100 here, while an empty one that was read has 20.
             // The flag tells the two apart, and the writer depends on it too.
             EXPECT_EQ(100, g.rtpProfile.jitterMinMs);
         }},
        {"rtpProfile empty", R"(, "rtpProfile": {})",
         [](const Group& g) {
             EXPECT_TRUE(g._wasDeserialized_rtpProfile);
             EXPECT_EQ(20, g.rtpProfile.jitterMinMs);
         }},
        {"rtpProfile a number", R"(, "rtpProfile": 5)",
         [](const Group& g) { EXPECT_TRUE(g._wasDeserialized_rtpProfile); }},
        {"blobRtpPayloadType of a wrong type", R"(, "blobRtpPayloadType": "96")",
         [](const Group& g) { EXPECT_EQ(66, g.blobRtpPayloadType); }},
        {"stickyTidHangSecs of a wrong type", R"(, "stickyTidHangSecs": null, "multicastFailoverSecs": [])",
         [](const Group& g) {
             // Null and an empty array are wrong types like any other and leave the default of 10.
             EXPECT_EQ(10, g.stickyTidHangSecs);
             EXPECT_EQ(10, g.multicastFailoverSecs);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Group g;
        // The extra text brings its own leading comma, so an empty one still gives a valid
        // document. With the txAudio row the result is {"type": 1, "id": "g", "txAudio": {}}.
        ASSERT_TRUE(g.deserialize((std::string(R"({"type": 1, "id": "g")") + c.extra + "}").c_str()));
        c.check(g);
    }

    // A constructed object agrees with the rows that lack the key, so the different defaults come
    // from reading the member and not from reading the group.
    const Group fresh;
    EXPECT_EQ(TxAudio::ctUnknown, fresh.txAudio.encoder);
    EXPECT_EQ(Presence::pfUnknown, fresh.presence.format);
    EXPECT_EQ(-1, fresh.rangerPackets.hangTimerSecs);
}

// Only type and id can make the whole read fail. Lists differ in how they contain an error: some
// are dropped because of one bad element, others keep a default entry in its place, as the checks
// below show.
TEST(GroupReader, EachBadKeyIsContainedToItself)
{
    // Bad values spread over the whole key order; the keys after each of them must still be read.
    Group g;
    ASSERT_TRUE(g.deserialize(R"({
        "type": 1, "id": "g",
        "name": 7,
        "rx": "not an object",
        "maxRxSecs": "12",
        "kestrixs": [{"host": {"address": "good", "port": 1}}, {"verifyPeer": false}],
        "kestrixCluster": {"kestrixs": [{"host": {}}, 5], "rolloverSecs": 3},
        "presenceGroupAffinities": ["a", 1],
        "inboundRtpPayloadTypeTranslations": {"external": 96},
        "priorityTranslation": {"tx": {"address": "t", "port": 2}, "priority": 4},
        "ignoreSources": [{"nodeId": "n"}, "x"],
        "specializerAffinities": [1, "2"],
        "gateIn": {"hangMs": "long", "coefficient": 2},
        "ignoreAudioTraffic": true
    })"));
    EXPECT_EQ("", g.name);
    EXPECT_EQ("", g.rx.address);
    // The string "12" is not converted to a number.
    EXPECT_EQ(0, g.maxRxSecs);
    EXPECT_TRUE(g.kestrixs.empty());                 // one entry without "host" drops the list
    EXPECT_TRUE(g.kestrixCluster.kestrixs.empty());  // likewise inside the cluster ...
    EXPECT_EQ(3, g.kestrixCluster.rolloverSecs);     // ... whose other keys are still read
    // The number in the list costs the valid "a" as well.
    EXPECT_TRUE(g.presenceGroupAffinities.empty());
    // A single object is not accepted in place of a list, even if its content would fit an
    // element.
    EXPECT_TRUE(g.inboundRtpPayloadTypeTranslations.empty());
    EXPECT_EQ("", g.priorityTranslation.tx.address); // no "rx": the whole translation stays cleared
    EXPECT_EQ(0, g.priorityTranslation.priority);
    ASSERT_EQ(2u, g.ignoreSources.size());          // an element that is not an object is a default source
    EXPECT_EQ("n", g.ignoreSources[0].nodeId);
    // One string among the numbers empties the list, unlike ignoreSources above, which keeps its
    // length.
    EXPECT_TRUE(g.specializerAffinities.empty());
    // The bad hangMs falls back to 1500, and the coefficient in the same object is still read.
    EXPECT_EQ(1500u, g.gateIn.hangMs);
    EXPECT_EQ(2.0, g.gateIn.coefficient);
    // Being true shows that the reader got past the bad values and still reached this key.
    EXPECT_TRUE(g.ignoreAudioTraffic);
}

// The translation is read in the order rx, tx, priority and stops at the first address that is
// missing. What was read before that point stays, so an rx that is set does not mean the
// translation is complete.
TEST(GroupReader, PartialPriorityTranslationAndTranslationList)
{
    Group g;
    ASSERT_TRUE(g.deserialize(R"({"type": 1, "id": "g",
        "priorityTranslation": {"rx": {"address": "r", "port": 1}, "priority": 4},
        "inboundRtpPayloadTypeTranslations": [5, {"external": 96, "sonvek": 100}]})"));
    EXPECT_EQ("r", g.priorityTranslation.rx.address);   // read before "tx" failed
    EXPECT_EQ("", g.priorityTranslation.tx.address);
    EXPECT_EQ(0, g.priorityTranslation.priority);
    ASSERT_EQ(2u, g.inboundRtpPayloadTypeTranslations.size());
    // The 5 is no object and becomes an entry of zeros, so the real translation stays at index 1.
    EXPECT_EQ(0, g.inboundRtpPayloadTypeTranslations[0].external);
    EXPECT_EQ(96, g.inboundRtpPayloadTypeTranslations[1].external);
    EXPECT_EQ(100, g.inboundRtpPayloadTypeTranslations[1].sonvek);

    // An address that is not an object counts as missing, as an absent one does.
    ASSERT_TRUE(g.deserialize(R"({"type": 1, "id": "g",
        "priorityTranslation": {"rx": {"address": "r"}, "tx": "t", "priority": 4}})"));
    // An address without a port is still accepted as an object; only tx makes this translation
    // fail.
    EXPECT_EQ("r", g.priorityTranslation.rx.address);
    EXPECT_EQ(0, g.priorityTranslation.priority);
}

// A number of the right type that does not fit its member must not be cut down to some other
// value. Cut to 16 bits, 65636 would become 100, and cut to 8 bits, 300 would become 44, both of
// which look plausible. The default is kept instead and a warning names the key.
TEST(GroupReader, ValuesOutsideAMembersRangeKeepTheDefaultAndAreLogged)
{
    const struct
    {
        const char* name;
        const char* extra;
        // The key that the warning has to mention. For nested values it is the innermost one.
        const char* key;
        std::function<void(const Group&)> check;
    } cases[] = {
        {"payload type over 16 bits", R"("blobRtpPayloadType": 65636)", "blobRtpPayloadType",
         [](const Group& g) { EXPECT_EQ(66, g.blobRtpPayloadType); }},
        {"priority over 8 bits", R"("defaultAudioPriority": {"tx": 300, "rx": 7})", "tx",
         [](const Group& g) {
             // Only the value that does not fit is lost; the 7 beside it is stored.
             EXPECT_EQ(0, g.defaultAudioPriority.tx);
             EXPECT_EQ(7, g.defaultAudioPriority.rx);
         }},
        {"negative priority", R"("defaultAudioPriority": {"rx": -1})", "rx",
         [](const Group& g) { EXPECT_EQ(0, g.defaultAudioPriority.rx); }},
        {"translation over 16 bits", R"("inboundRtpPayloadTypeTranslations": [{"external": 65537, "sonvek": 9}])",
         "external",
         [](const Group& g) {
             ASSERT_EQ(1u, g.inboundRtpPayloadTypeTranslations.size());
             // The entry stays in the list with external at 0, whereas a bare number out of range
             // in specializerAffinities empties the list.
             EXPECT_EQ(0, g.inboundRtpPayloadTypeTranslations[0].external);
             EXPECT_EQ(9, g.inboundRtpPayloadTypeTranslations[0].sonvek);
         }},
        {"specializer over 16 bits drops the list", R"("specializerAffinities": [1, 70000])", "specializerAffinities",
         [](const Group& g) { EXPECT_TRUE(g.specializerAffinities.empty()); }},
        {"negative unsigned", R"("securityLevel": -1)", "securityLevel",
         [](const Group& g) { EXPECT_EQ(0u, g.securityLevel); }},
        {"signed over 32 bits", R"("maxRxSecs": 4294967297)", "maxRxSecs",
         [](const Group& g) { EXPECT_EQ(0, g.maxRxSecs); }},
        {"huge fraction", R"("stickyTidHangSecs": 1e20)", "stickyTidHangSecs",
         [](const Group& g) { EXPECT_EQ(10, g.stickyTidHangSecs); }},
        {"type over 32 bits is not read as audio", R"("type": 4294967297)", "type",
         [](const Group& g) { EXPECT_EQ(Group::gtUnknown, g.type); }},
        {"mixed stream priority", R"("bridgeTargetOutputDetail": {"mixedStreamTxParams": {"priority": 300}})", "priority",
         [](const Group& g) { EXPECT_EQ(0, g.bridgeTargetOutputDetail.mixedStreamTxParams.priority); }},
        {"relay port in range, timeout not", R"("kestrixs": [{"host": {"port": 1}, "connectionTimeoutSecs": -3000000000}])",
         "connectionTimeoutSecs",
         [](const Group& g) {
             // The relay itself is kept, because a timeout out of range is no reason to drop the
             // entry as a missing host would be.
             ASSERT_EQ(1u, g.kestrixs.size());
             EXPECT_EQ(0, g.kestrixs[0].connectionTimeoutSecs);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new logger for each row, so a warning from an earlier row cannot satisfy this one.
        CapturingLogger log;
        Group g;
        std::string doc = std::string(R"({"type": 1, "id": "g", )") + c.extra + "}";
        // The type row brings its own "type", so its document is built without the usual one to
        // avoid a duplicate key. The value 4294967297 would wrap to 1 in 32 bits. It still counts
        // as present, so the read succeeds with gtUnknown.
        if (std::string(c.key) == "type")
            doc = std::string("{\"id\": \"g\", ") + c.extra + "}";
        ASSERT_TRUE(g.deserialize(doc.c_str()));
        c.check(g);
        // Named by its path in the document, which ends with the key.
        const std::vector<std::string> warned = log.texts(ILogger::warning);
        // One matching warning is enough. It has to contain the key, the range message and one of
        // the two outcomes: default kept for a single value, list left empty for a list.
        EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [&](const std::string& w) {
            return w.find(c.key) != std::string::npos && w.find("is out of range (") != std::string::npos &&
                   (w.find("); the default is kept") != std::string::npos ||
                    w.find("); the list is left empty") != std::string::npos);
        })) << (warned.empty() ? "" : warned[0]);
    }

    // The edges themselves are values like any other.
    CapturingLogger log;
    Group g;
    // The largest 16-bit, 32-bit and 8-bit unsigned values and the smallest signed 32-bit one. A
    // range check that is off by one would refuse them.
    ASSERT_TRUE(g.deserialize(R"({"type": 1, "id": "g", "blobRtpPayloadType": 65535, "securityLevel": 4294967295,
        "defaultAudioPriority": {"tx": 255}, "maxRxSecs": -2147483648, "specializerAffinities": [0, 65535]})"));
    EXPECT_EQ(65535, g.blobRtpPayloadType);
    EXPECT_EQ(4294967295u, g.securityLevel);
    EXPECT_EQ(255, g.defaultAudioPriority.tx);
    EXPECT_EQ(INT32_MIN, g.maxRxSecs);
    EXPECT_EQ((std::vector<uint16_t>{0, 65535}), g.specializerAffinities);
    // Values on the edge must not only be stored but also be stored without a warning.
    EXPECT_TRUE(log.texts(ILogger::warning).empty());
}

// Key names are case sensitive: "Name" is unknown and does not set the name. Since unknown keys
// are not stored, reading and rewriting a document that has extra ones loses them.
TEST(GroupReader, UnknownKeysAreIgnoredAndNotWrittenBack)
{
    Group g;
    ASSERT_TRUE(g.deserialize(R"({"type": 1, "id": "g", "Name": "upper", "futureKey": {"a": 1}})"));
    EXPECT_EQ("", g.name);
    const auto keys = keysOf(g.serialize());
    EXPECT_EQ(0u, keys.count("futureKey"));
    EXPECT_EQ(0u, keys.count("Name"));
}

TEST(GroupAttached, TravelsWithTheDocumentAndNotIntoTheNextOne)
{
    // One value of each JSON kind except null, because null means that there is no attachment.
    for (const char* value : {R"({"a": [1, 2]})", "[1, \"two\"]", "42", "\"text\"", "false"})
    {
        SCOPED_TRACE(value);
        Group g;
        ASSERT_TRUE(g.deserialize((std::string(R"({"type": 1, "id": "g", "_attached": )") + value + "}").c_str()));
        // Compared as parsed values, so spacing does not matter. If the key were missing, the
        // index operator would yield null, which equals none of the values.
        EXPECT_EQ(json::parse(value), json::parse(g.serialize())["_attached"]);

        g.clear();      // clearing the members leaves the attachment alone
        EXPECT_EQ(json::parse(value), g._attached.json());

        // A second document without "_attached" must not inherit the first one's.
        ASSERT_TRUE(g.deserialize(R"({"type": 1, "id": "other"})"));
        // The reader has to reset the attachment itself, because clear() leaves it in place.
        EXPECT_TRUE(g._attached.isNull());
        EXPECT_EQ(0u, keysOf(g.serialize()).count("_attached"));
    }
}

TEST(GroupWriter, ConditionalKeys)
{
    const struct
    {
        const char* name;
        std::function<void(Group&)> setup;
        // Has to list every conditional key the row produces, because its size goes into the total
        // count below. The absent set may be shorter.
        std::set<std::string> present;
        std::set<std::string> absent;
    } cases[] = {
        {"nothing conditional", [](Group&) {}, {}, {"kestrixs", "kestrixCluster", "rtpProfile", "_attached"}},
        {"both relay forms: the cluster wins",
         [](Group& g) {
             // The two forms exclude each other in the output: as soon as the cluster holds a
             // relay, the plain list is not written.
             g.kestrixs.push_back(relayAt("plain"));
             g.kestrixCluster.kestrixs.push_back(relayAt("clustered"));
         },
         {"kestrixCluster"}, {"kestrixs"}},
        {"cluster without relays is left out even when tuned",
         [](Group& g) {
             // Settings alone do not make a cluster. Without a relay they are not written, so they
             // are lost on a round trip.
             g.kestrixs.push_back(relayAt("plain"));
             g.kestrixCluster.rolloverSecs = 99;
             g.kestrixCluster.connectionStrategy = KestrixCluster::csFailback;
         },
         {"kestrixs"}, {"kestrixCluster"}},
        {"profile set in code but never read", [](Group& g) { g.rtpProfile.jitterMaxMs = 1; }, {}, {"rtpProfile"}},
        {"profile flagged as read", [](Group& g) { g._wasDeserialized_rtpProfile = true; }, {"rtpProfile"}, {}},
        {"documenting writes every optional key", [](Group& g) { g.initForDocumenting(); },
         {"kestrixs", "kestrixCluster", "rtpProfile"}, {"_attached"}},
        {"attachment", [](Group& g) { g._attached.json() = json::array({1}); }, {"_attached"}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Group g;
        g.type = Group::gtAudio;
        g.id = "g";
        // Runs after type and id are set, so a row may change any member, including those two.
        c.setup(g);
        const auto keys = keysOf(g.serialize());
        // The exact total also catches a conditional key that appears without being named in
        // either set.
        EXPECT_EQ(46u + c.present.size(), keys.size());
        for (const auto& k : c.present)
            EXPECT_EQ(1u, keys.count(k)) << k;
        for (const auto& k : c.absent)
            EXPECT_EQ(0u, keys.count(k)) << k;
    }
}

// The flag lives in the group and is not passed down, so the cluster does not report it. It is
// copied with the group and survives both clear() and a new read, so an object once prepared for
// documenting keeps writing its optional keys. Use a new group for ordinary output.
TEST(GroupWriter, DocumentingFlagBelongsToTheGroupOnly)
{
    Group g;
    g.initForDocumenting();
    EXPECT_TRUE(g.isDocumenting());
    EXPECT_FALSE(g.kestrixCluster.isDocumenting());

    Group copy(g);
    EXPECT_TRUE(copy.isDocumenting());
    g.clear();
    EXPECT_TRUE(g.isDocumenting());
    ASSERT_TRUE(g.deserialize(R"({"type": 1, "id": "g"})"));
    EXPECT_TRUE(g.isDocumenting());
}
