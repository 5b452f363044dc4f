// Event payloads, reports, blob/RTP descriptions, requests and device descriptors: golden renderings
// of the writers, and the reader rules where these documents depart from the common ones.
#include "ConfigurationObjects.h"
#include "GoldenFiles.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;
using GoldenFiles::Golden;
using GoldenFiles::readFile;

namespace
{
    // SV_TEST_SOURCE_DIR has to be a string literal supplied by the build. The trailing slash is
    // needed because file names are appended to the result as they are.
    std::string dataDir()
    {
        return std::string(SV_TEST_SOURCE_DIR) + "/data/events/";
    }

    // Derives each field from the index alone, so a list of a given length renders the same on
    // every run and can be compared with a committed file. For i = 99 it gives alias ALIAS-99,
    // priority 99, txId 1099, duplicateCount 0, aliasSpecializer 693, rxMuted true and ssrc
    // 0xfffffff3.
    GroupTalkers talkers(int n)
    {
        GroupTalkers t;
        for (int i = 0; i < n; i++)
        {
            TalkerInformation ti;
            ti.alias = "ALIAS-" + std::to_string(i);
            // The large base keeps the last group of the id twelve digits wide for small and large
            // indexes alike, and its type is wide enough for the sum not to overflow an int.
            ti.nodeId = "{4a1b3c2d-0000-4000-8000-" + std::to_string(100000000000 + i) + "}";
            ti.rxFlags = static_cast<uint16_t>(i);
            // The modulo keeps the priority within 0 to 255 for longer lists.
            ti.txPriority = i % 256;
            ti.txId = 1000u + static_cast<uint32_t>(i);
            ti.duplicateCount = i % 3;
            ti.aliasSpecializer = static_cast<uint16_t>(7 * i);
            ti.rxMuted = (i % 2) == 1;
            // Starts just below the top of the 32-bit range. The modulo stops at 0xffffffff, so
            // the sum does not wrap, and a writer that went through a signed type would show a
            // negative number.
            ti.ssrc = 0xfffffff0u + static_cast<uint32_t>(i % 16);
            // Cycles through the values 0, 1 and 2, so that neighbouring talkers differ in this
            // key.
            ti.manufacturedAliasType = static_cast<TalkerInformation::ManufacturedAliasType_t>(i % 3);
            t.list.push_back(ti);
        }
        return t;
    }

    // The table is built on first use and shared by later calls. Each render function creates its
    // own object, so the compact and the indented call cannot influence each other. An entry's
    // name is also its file name, so renaming one means renaming two files.
    const std::vector<Golden>& goldens()
    {
        static const std::vector<Golden> all = {
            {"GroupCreationDetail.wrapped",
             [](int indent) {
                 GroupCreationDetail d;
                 d.id = "{grp-1}";
                 d.status = GroupCreationDetail::csAudioOutputDeviceNotFound;
                 return d.serializeWrapped(indent);
             }},
            {"GroupReconfigurationDetail.wrapped",
             [](int indent) {
                 GroupReconfigurationDetail d;
                 d.id = "{grp-1}";
                 d.status = GroupReconfigurationDetail::rsAudioInputInUse;
                 return d.serializeWrapped(indent);
             }},
            {"GroupTxDetail.wrapped",
             [](int indent) {
                 GroupTxDetail d;
                 d.id = "{grp-1}";
                 d.status = GroupTxDetail::txsPriorityTooLow;
                 d.localPriority = 2;
                 d.remotePriority = 200;
                 // Set although this status does not call for it: the writer leaves the key out
                 // for txsPriorityTooLow and writes remotePriority instead, and the file records
                 // that choice.
                 d.nonFdxMsHangRemaining = 1500;
                 // Above the largest signed 32-bit value, so a signed conversion would change the
                 // text.
                 d.txId = 4000000000u;
                 return d.serializeWrapped(indent);
             }},
            {"BridgeCreationDetail.wrapped",
             [](int indent) {
                 BridgeCreationDetail d;
                 d.id = "bridge-1";
                 d.status = BridgeCreationDetail::csLocalLoopDetected;
                 return d.serializeWrapped(indent);
             }},
            {"GroupConnectionDetail.wrapped",
             [](int indent) {
                 GroupConnectionDetail d;
                 d.id = "{grp-1}";
                 d.connectionType = GroupConnectionDetail::ctKestrix;
                 d.peer = "relay.example:7443";
                 d.reason = "NotAllowed";
                 return d.serializeWrapped(indent);
             }},
            {"GroupHealthReport.wrapped",
             [](int indent) {
                 GroupHealthReport r;
                 r.id = "{grp-1}";
                 // The largest unsigned 64-bit value, which has to be written with all its digits.
                 r.lastErrorTs = 18446744073709551615ull;
                 r.decryptionErrors = 3;
                 // One more than 2 to the power of 63. It fits neither a signed 64-bit integer nor
                 // a double exactly, so a detour through either type would change the digits.
                 r.notRtpErrors = 9223372036854775809ull;
                 return r.serializeWrapped(indent);
             }},
            {"GroupStats.wrapped",
             [](int indent) {
                 GroupStats s;
                 s.id = "{grp-1}";
                 // Only some of the counters are set, so the file also shows how the untouched
                 // ones are written.
                 s.rxTraffic.packets = 10;
                 s.rxTraffic.bytes = 1600;
                 s.txTraffic.errors = 1;
                 return s.serializeWrapped(indent);
             }},
            {"GroupTalkers.0", [](int indent) { return talkers(0).serialize(indent); }},
            {"GroupTalkers.1", [](int indent) { return talkers(1).serialize(indent); }},
            {"GroupTalkers.100", [](int indent) { return talkers(100).serialize(indent); }},
            {"PresenceDescriptor.cleared", [](int indent) { return PresenceDescriptor().serialize(indent); }},
            {"PresenceDescriptor.sample",
             [](int indent) {
                 PresenceDescriptor p;
                 p.initForDocumenting();
                 return p.serialize(indent);
             }},
            {"BlobInfo.cleared", [](int indent) { return BlobInfo().serialize(indent); }},
            {"BlobInfo.sample",
             [](int indent) {
                 BlobInfo b;
                 b.initForDocumenting();
                 return b.serialize(indent);
             }},
            {"PlatformDiscoveredService.cleared",
             [](int indent) { return PlatformDiscoveredService().serialize(indent); }},
            {"SonvekDiscoveredGroup.sample",
             [](int indent) {
                 SonvekDiscoveredGroup g;
                 g.id = "{grp-1}";
                 g.type = 1;
                 g.rx.address = "239.42.43.1";
                 g.rx.port = 49000;
                 // Both directions get the same address and port, so the two objects in the file
                 // should differ in their key only.
                 g.tx = g.rx;
                 return g.serialize(indent);
             }},
            {"ListOfAudioDeviceDescriptor.cleared",
             [](int indent) {
                 ListOfAudioDeviceDescriptor l;
                 // One default element instead of an empty list, so that the file shows the keys
                 // of a cleared device and not just an empty array.
                 l.list.resize(1);
                 return l.serialize(indent);
             }},
        };
        return all;
    }
}

// With SV_UPDATE_GOLDEN set this test writes the files and compares nothing, so only a run without
// the variable proves that writer and files agree.
TEST(EventGolden, RenderingsMatchTheCommittedFiles)
{
    GoldenFiles::expectRenderingsMatchFiles(dataDir(), goldens());
}

// Reads what is on disk, not what the writers return. Within a suite gtest runs tests in the order
// of definition unless told to shuffle, so after an update the fresh files are checked here.
TEST(EventGolden, FilesParseWithAnIndependentParserWithKeysInByteOrder)
{
    GoldenFiles::expectIndependentCheckPasses(dataDir());
}

// The indent applies to the inner object only. The outer braces and the wrapper key stay on one
// line in both forms, and the inner keys are indented as if the object stood alone.
TEST(EventDetails, WrapperNeverCarriesWhitespace)
{
    GroupCreationDetail d;
    d.id = "x";
    d.status = GroupCreationDetail::csOk;
    // An indent of -1 asks for the compact form. The status is written as its number, here 1 for
    // csOk, and not as a name.
    EXPECT_EQ("{\"groupCreationDetail\":{\"id\":\"x\",\"status\":1}}", d.serializeWrapped(-1));
    EXPECT_EQ("{\"groupCreationDetail\":{\n  \"id\": \"x\",\n  \"status\": 1\n}}", d.serializeWrapped(2));
}

// The status alone decides whether remotePriority and nonFdxMsHangRemaining are written. A
// transmission refused for its priority shows the other side's priority, a busy non-FDX group
// shows the remaining hang time, and the other two statuses show neither.
TEST(EventDetails, TxDetailConditionalKeys)
{
    struct Case
    {
        GroupTxDetail::TxStatus_t status;
        bool remote;
        bool hang;
    };
    const Case cases[] = {
        {GroupTxDetail::txsPriorityTooLow, true, false},
        {GroupTxDetail::txsRxActiveOnNonFdx, false, true},
        {GroupTxDetail::txsTxStarted, false, false},
        {GroupTxDetail::txsReBeginWithoutPriorBegin, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.status));
        GroupTxDetail d;
        d.status = c.status;
        // Both members are set for every status, so a missing key is the writer's decision and not
        // the effect of an unset value.
        d.remotePriority = 5;
        d.nonFdxMsHangRemaining = 6;
        const std::string t = d.serialize(-1);
        // Comparing the flag with the search result tests presence and absence in one statement.
        EXPECT_EQ(c.remote, t.find("\"remotePriority\":5") != std::string::npos) << t;
        EXPECT_EQ(c.hang, t.find("\"nonFdxMsHangRemaining\":6") != std::string::npos) << t;
        EXPECT_NE(std::string::npos, t.find("\"status\":" + std::to_string(static_cast<int>(c.status))));
    }
}

// One broken text must not cost the whole document. Each invalid part becomes U+FFFD, which is the
// three bytes ef bf bd, and the rest of the text and the other entries are kept.
TEST(EventDetails, TextsFromTheNetworkWithInvalidUtf8AreKeptWithReplacementCharacters)
{
    GroupTalkers t = talkers(2);
    // Neither ff nor fe can occur in UTF-8, so each of them is replaced separately and the alias
    // ends in two replacement characters.
    t.list[1].alias = std::string("BAD\xff\xfe", 5);
    const std::string text = t.serialize(-1);
    // An empty object would mean that the writer had given up on the document because of a single
    // alias.
    EXPECT_NE("{}", text);
    EXPECT_NE(std::string::npos, text.find("\"ALIAS-0\""));
    EXPECT_NE(std::string::npos, text.find("BAD\xef\xbf\xbd\xef\xbf\xbd"));

    GroupConnectionDetail d;
    // The byte c3 opens a two-byte sequence that ends here without its second byte. The incomplete
    // sequence yields one replacement character.
    d.id = std::string("id\xc3", 3);
    EXPECT_EQ("{\"groupConnectionDetail\":{\"asFailover\":false,\"connectionType\":0,\"id\":\"id\xef\xbf\xbd\","
              "\"peer\":\"\",\"reason\":\"\"}}",
              d.serializeWrapped(-1));
}

// The second counter object lacks "errors". The read still succeeds, and the missing count is 0
// while its neighbours are read normally.
TEST(EventDetails, StatsReadBackWithMissingCountsAsZero)
{
    GroupStats s;
    ASSERT_TRUE(s.deserialize("{\"id\":\"g\",\"rxTraffic\":{\"packets\":4,\"bytes\":5,\"errors\":6},"
                              "\"txTraffic\":{\"packets\":7,\"bytes\":8}}"));
    EXPECT_EQ(6u, s.rxTraffic.errors);
    EXPECT_EQ(7u, s.txTraffic.packets);
    EXPECT_EQ(8u, s.txTraffic.bytes);
    EXPECT_EQ(0u, s.txTraffic.errors);
}

// A header without a payload type is written as null. Zero is a payload type like any other, so
// "not set" needs a value of its own; the reader test below shows that it is -1.
TEST(BlobAndRtp, RtpHeaderWithoutPayloadTypeRendersNull)
{
    RtpHeader h;
    EXPECT_EQ("null", h.serialize(-1));
    h.pt = 0;
    EXPECT_EQ("{\"marker\":false,\"pt\":0,\"seq\":0,\"ssrc\":0,\"ts\":0}", h.serialize(-1));
}

// No key is required here, so every row reads successfully. A value of the wrong type leaves only
// its own member at the default: with "pt" as the string "96" the payload type stays -1, while the
// ssrc of 9 beside it is still read.
TEST(BlobAndRtp, BlobInfoReader)
{
    struct Case
    {
        const char* name;
        const char* text;
        int32_t pt;
        uint16_t seq;
        uint32_t ssrc;
        bool marker;
        // Compared as a plain number, because the reader keeps a value such as 77 as it stands
        // instead of mapping it to a known one.
        uint32_t payloadType;
    };
    const Case cases[] = {
        {"empty object", "{}", -1, 0, 0, false, 0},
        {"null header", "{\"rtpHeader\":null}", -1, 0, 0, false, 0},
        {"only pt", "{\"rtpHeader\":{\"pt\":96}}", 96, 0, 0, false, 0},
        {"pt as string", "{\"rtpHeader\":{\"pt\":\"96\",\"ssrc\":9}}", -1, 0, 9, false, 0},
        {"seq as string", "{\"rtpHeader\":{\"pt\":1,\"seq\":\"3\",\"ssrc\":9}}", 1, 0, 9, false, 0},
        {"marker as number", "{\"rtpHeader\":{\"pt\":1,\"marker\":1}}", 1, 0, 0, false, 0},
        {"internal payload", "{\"payloadType\":42}", -1, 0, 0, false, 42},
        {"unknown payload type kept", "{\"payloadType\":77}", -1, 0, 0, false, 77},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BlobInfo b;
        ASSERT_TRUE(b.deserialize(c.text));
        EXPECT_EQ(c.pt, b.rtpHeader.pt);
        EXPECT_EQ(c.seq, b.rtpHeader.seq);
        EXPECT_EQ(c.ssrc, b.rtpHeader.ssrc);
        EXPECT_EQ(c.marker, b.rtpHeader.marker);
        EXPECT_EQ(c.payloadType, static_cast<uint32_t>(b.payloadType));
    }

    BlobInfo b;
    // A marker value: if a failed parse cleared the object first, the source would be empty
    // afterwards.
    b.source = "keep";
    EXPECT_FALSE(b.deserialize("not json"));
    EXPECT_FALSE(b.deserialize(""));
    EXPECT_EQ("keep", b.source);
    // A document without "rtpHeader" leaves pt at -1, and the writer turns such a header into null
    // instead of an object of zeros.
    ASSERT_TRUE(b.deserialize("{\"size\":3}"));
    EXPECT_NE(std::string::npos, b.serialize(-1).find("\"rtpHeader\":null"));
}

// The id is read first and a failure there ends the read, so a numeric id leaves fileName empty
// although the document has one. A missing fileName is noticed later, when the id "r1" has already
// been stored.
TEST(Requests, FileRecordingRequestRequiresIdAndFileName)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* id;
        const char* fileName;
        // Zero is accepted as a given value, while a missing key or the string "5" results in
        // 60000.
        uint32_t maxMs;
    };
    const Case cases[] = {
        {"{\"id\":\"r1\",\"fileName\":\"/tmp/a.wav\",\"maxMs\":0}", true, "r1", "/tmp/a.wav", 0},
        {"{\"id\":\"r1\",\"fileName\":\"/tmp/a.wav\"}", true, "r1", "/tmp/a.wav", 60000},
        {"{\"id\":\"r1\",\"fileName\":\"/tmp/a.wav\",\"maxMs\":\"5\"}", true, "r1", "/tmp/a.wav", 60000},
        {"{\"id\":\"r1\"}", false, "r1", "", 60000},
        {"{\"id\":5,\"fileName\":\"/tmp/a.wav\"}", false, "", "", 60000},
        {"[]", false, "", "", 60000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        FileRecordingRequest r;
        EXPECT_EQ(c.ok, r.deserialize(c.text));
        // gtest compares a std::string with a C string by content here, not by address.
        EXPECT_EQ(c.id, r.id);
        EXPECT_EQ(c.fileName, r.fileName);
        EXPECT_EQ(c.maxMs, r.maxMs);
    }
}

// A new object asks for the most recent entries first, but reading a document without that key
// turns the order round. Code that builds a query by hand and code that reads one therefore start
// from different defaults; maxCount is 50 in both cases.
TEST(Requests, TimelineQueryDefaultsDifferBetweenNewAndRead)
{
    TimelineQueryParameters fresh;
    EXPECT_TRUE(fresh.mostRecentFirst);
    EXPECT_EQ(50, fresh.maxCount);

    TimelineQueryParameters q;
    ASSERT_TRUE(q.deserialize("{}"));
    EXPECT_FALSE(q.mostRecentFirst);
    EXPECT_EQ(50, q.maxCount);
    EXPECT_TRUE(q.onlyCommitted);

    // Numbers are not taken as booleans nor booleans as numbers. The 1 therefore leaves
    // mostRecentFirst false, the 0 leaves onlyCommitted true, and the true leaves startedOnOrAfter
    // at 0.
    ASSERT_TRUE(q.deserialize("{\"mostRecentFirst\":1,\"onlyCommitted\":0,\"startedOnOrAfter\":true,"
                              "\"maxCount\":-1,\"sql\":\"SELECT 1\",\"onlyAlias\":\"a'b\"}"));
    EXPECT_FALSE(q.mostRecentFirst);
    EXPECT_TRUE(q.onlyCommitted);
    EXPECT_EQ(0u, q.startedOnOrAfter);
    // Negative counts pass through the reader unchanged.
    EXPECT_EQ(-1, q.maxCount);
    EXPECT_EQ("SELECT 1", q.sql);
    // The quote is kept as it is: the reader neither escapes nor rejects it.
    EXPECT_EQ("a'b", q.onlyAlias);

    // Seven is neither the default 50 nor the -1 read before, so finding it again shows that the
    // failed parse changed nothing.
    q.maxCount = 7;
    EXPECT_FALSE(q.deserialize("{"));
    EXPECT_EQ(7, q.maxCount);
}

// Reads each document, writes it back and checks three nested objects. Location becomes null
// without a valid latitude, connectivity becomes null when its type is 0, and power becomes null
// when all its members are zero. A location that is written leaves out the members that were not
// given.
TEST(Presence, NullRulesOfTheWriter)
{
    struct Case
    {
        const char* name;
        const char* in;
        const char* location;
        const char* connectivity;
        const char* power;
    };
    const Case cases[] = {
        {"empty", "{}", "null", "null", "null"},
        {"two position values", "{\"location\":{\"latitude\":1.5,\"longitude\":2.5}}",
         "{\"latitude\":1.5,\"longitude\":2.5}", "null", "null"},
        {"no latitude", "{\"location\":{\"longitude\":2.5,\"altitude\":3.0}}", "null", "null", "null"},
        {"invalid latitude", "{\"location\":{\"latitude\":-999.999,\"longitude\":2.5}}", "null", "null", "null"},
        {"full location",
         "{\"location\":{\"ts\":9,\"latitude\":1.0,\"longitude\":2.0,\"altitude\":3.0,\"direction\":4.0,\"speed\":5.0}}",
         "{\"altitude\":3.0,\"direction\":4.0,\"latitude\":1.0,\"longitude\":2.0,\"speed\":5.0,\"ts\":9}", "null",
         "null"},
        {"connectivity without type", "{\"connectivity\":{\"type\":0,\"strength\":5}}", "null", "null", "null"},
        {"connectivity", "{\"connectivity\":{\"type\":2,\"strength\":5}}", "null",
         "{\"rating\":0,\"strength\":5,\"type\":2}", "null"},
        // A battery level of 0 is information, so a record with any non-zero member is written.
        {"power with level 0", "{\"power\":{\"source\":1,\"state\":2,\"level\":0}}", "null", "null",
         "{\"level\":0,\"source\":1,\"state\":2}"},
        {"power all zero", "{\"power\":{\"source\":0}}", "null", "null", "null"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        PresenceDescriptor p;
        ASSERT_TRUE(p.deserialize(c.in));
        // The compact form matters, because the expected pieces are searched as text without any
        // spaces and with their keys in alphabetical order.
        const std::string t = p.serialize(-1);
        EXPECT_NE(std::string::npos, t.find(std::string("\"location\":") + c.location)) << t;
        EXPECT_NE(std::string::npos, t.find(std::string("\"connectivity\":") + c.connectivity)) << t;
        EXPECT_NE(std::string::npos, t.find(std::string("\"power\":") + c.power)) << t;
        // None of the documents sets "self", and the writer leaves the key out when it is false.
        EXPECT_EQ(std::string::npos, t.find("\"self\"")) << t;
    }
}

TEST(Presence, ReaderEdgeCases)
{
    PresenceDescriptor p;
    // The time stamp is read before the latitude. Without a latitude the rest of the location is
    // not taken over, so the longitude and altitude given here stay invalid.
    ASSERT_TRUE(p.deserialize("{\"location\":{\"ts\":7,\"longitude\":2.5,\"altitude\":3.0}}"));
    EXPECT_EQ(7u, p.location.ts);
    EXPECT_EQ(Location::INVALID_LOCATION_VALUE, p.location.latitude);
    EXPECT_EQ(Location::INVALID_LOCATION_VALUE, p.location.longitude);
    EXPECT_EQ(Location::INVALID_LOCATION_VALUE, p.location.altitude);

    // The number 1 is no boolean and an object is no list, so both members keep their defaults.
    // The comment after them is still read.
    ASSERT_TRUE(p.deserialize("{\"self\":1,\"groupAliases\":{},\"comment\":\"c\"}"));
    EXPECT_FALSE(p.self);
    EXPECT_TRUE(p.groupAliases.empty());
    EXPECT_EQ("c", p.comment);

    // An element that is not an object still takes its place in the list, as a default entry, so
    // the positions of the others do not shift.
    ASSERT_TRUE(p.deserialize("{\"groupAliases\":[{\"groupId\":\"g\",\"alias\":\"A\",\"status\":3},5],"
                              "\"identity\":{\"nodeId\":\"n\",\"userId\":4}}"));
    ASSERT_EQ(2u, p.groupAliases.size());
    EXPECT_EQ(3, p.groupAliases[0].status);
    EXPECT_EQ("", p.groupAliases[1].groupId);
    EXPECT_EQ("n", p.identity.nodeId);
    EXPECT_EQ("", p.identity.userId);

    // A cut-off document and a null pointer are both refused before any member is touched.
    p.comment = "keep";
    EXPECT_FALSE(p.deserialize("{\"comment\":"));
    EXPECT_FALSE(p.deserialize(nullptr));
    EXPECT_EQ("keep", p.comment);
}

// The second argument marks the text as received from elsewhere. "self" is then ignored, since a
// sender's claim about itself would otherwise make its record look like the local one. Other keys
// are read as usual.
TEST(Presence, SelfIsNeverTakenFromTheNetwork)
{
    const char* text = "{\"self\":true,\"ts\":5}";
    PresenceDescriptor local;
    ASSERT_TRUE(local.deserialize(text));
    EXPECT_TRUE(local.self);
    EXPECT_NE(std::string::npos, local.serialize(-1).find("\"self\":true"));

    PresenceDescriptor received;
    ASSERT_TRUE(received.deserialize(text, true));
    EXPECT_FALSE(received.self);
    EXPECT_EQ(5u, received.ts);
}

TEST(Presence, RoundTripOfTheSample)
{
    PresenceDescriptor p;
    p.initForDocumenting();
    // A non-zero power record is needed here, because one of zeros would be written as null and so
    // take no part in the round trip.
    p.power.source = 1;
    p.power.level = 80;
    const std::string once = p.serialize(-1);
    PresenceDescriptor q;
    ASSERT_TRUE(q.deserialize(once.c_str()));
    // Comparing texts covers what the writer emits. A member that is never written would not be
    // noticed here.
    EXPECT_EQ(once, q.serialize(-1));
}

TEST(Devices, AudioDeviceDescriptorReader)
{
    AudioDeviceDescriptor d;
    ASSERT_TRUE(d.deserialize("{\"deviceId\":5,\"direction\":2,\"isDefault\":1}"));
    EXPECT_EQ(5, d.deviceId);
    EXPECT_EQ(AudioDeviceDescriptor::dirOutput, d.direction);
    EXPECT_FALSE(d.isDefault);

    // Read into the same object: deviceId falls back from 5 to 0, so each read starts from cleared
    // members. Direction 9 has no enumerator in this test and is kept as a number.
    ASSERT_TRUE(d.deserialize("{\"direction\":9,\"name\":\"mic\"}"));
    EXPECT_EQ("deviceId=0, samplingRate=0, channels=0, direction=9, boostPercentage=0, isAdad=0, name=mic, "
              "manufacturer=, model=, hardwareId=, serialNumber=, isDefault=0, type=, present=0, extra=",
              d.toString());

    // The display text has a limit of its own. A name of 5000 characters gives 2047 characters in
    // all, so the result is no full record of long values.
    d.name.assign(5000, 'n');
    EXPECT_EQ(2047u, d.toString().size());
}

TEST(Devices, ListsReadFromFixtureFiles)
{
    std::string text;
    ASSERT_TRUE(readFile(dataDir() + "fixture.audio-devices.txt", text));
    ListOfAudioDeviceDescriptor audio;
    ASSERT_TRUE(audio.deserialize(text.c_str()));
    // A fatal check, because the lines below index into the list.
    ASSERT_EQ(3u, audio.list.size());
    EXPECT_EQ("Built-in microphone", audio.list[0].name);
    EXPECT_EQ(AudioDeviceDescriptor::dirInput, audio.list[0].direction);
    EXPECT_TRUE(audio.list[0].isDefault);
    EXPECT_EQ(48000, audio.list[1].samplingRate);
    EXPECT_TRUE(audio.list[2].isAdad);

    ASSERT_TRUE(readFile(dataDir() + "fixture.network-interfaces.txt", text));
    ListOfNetworkInterfaceDevice nics;
    ASSERT_TRUE(nics.deserialize(text.c_str()));
    ASSERT_EQ(2u, nics.list.size());
    EXPECT_EQ("lo", nics.list[0].name);
    EXPECT_TRUE(nics.list[0].isLoopback);
    EXPECT_EQ(10, nics.list[1].family);

    struct Case
    {
        const char* text;
        bool ok;
        size_t count;
    };
    // The rows run in this order on the list filled from the file above. The first one shows that
    // a parsed document replaces the old three entries, and the last one expects 2 because a
    // failed parse keeps what the row before it had read.
    const Case cases[] = {
        {"{\"list\":{}}", true, 0},
        {"{\"other\":[]}", true, 0},
        {"{\"list\":[{},5]}", true, 2},
        {"{\"list\":", false, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.ok, audio.deserialize(c.text));
        EXPECT_EQ(c.count, audio.list.size());
    }
}

TEST(Devices, NetworkDeviceDescriptorIsOnlyReadAndShown)
{
    NetworkDeviceDescriptor d;
    // A numeric name counts as missing and is shown as empty.
    ASSERT_TRUE(d.deserialize("{\"deviceId\":7,\"name\":3,\"type\":\"radio\"}"));
    EXPECT_EQ("deviceId=7, name=, manufacturer=, model=, hardwareId=, serialNumber=, type=radio, extra=",
              d.toString());
}

TEST(Discovery, PlatformDiscoveredServiceReader)
{
    PlatformDiscoveredService s;
    EXPECT_FALSE(s.deserialize(""));
    // An array parses as JSON and this type has no required key, so the read succeeds and yields
    // defaults. The recording request above refuses "[]" because its id is required.
    ASSERT_TRUE(s.deserialize("[1,2]"));
    EXPECT_TRUE(s.id.empty());
    ASSERT_TRUE(s.deserialize("{\"id\":\"svc\",\"configurationVersion\":\"3\"}"));
    EXPECT_EQ("svc", s.id);
    // The version is not converted from a string, so "3" results in 0.
    EXPECT_EQ(0u, s.configurationVersion);
    EXPECT_EQ(0, s.address.port);
    ASSERT_TRUE(s.deserialize("{\"configurationVersion\":4000000000,\"address\":{\"address\":\"h\",\"port\":80}}"));
    EXPECT_EQ(4000000000u, s.configurationVersion);
    EXPECT_EQ("h", s.address.address);
    EXPECT_EQ(80, s.address.port);
}

TEST(Discovery, TalkgroupAssetHoldsAWholeGroupByValue)
{
    TalkgroupAsset a;
    a.nodeId = "{node}";
    ASSERT_TRUE(a.group.deserialize("{\"id\":\"{tg-1}\",\"type\":1}"));
    // Taken before the original is cleared, so the checks on the copy show that it shares nothing
    // with the original.
    TalkgroupAsset copy = a;
    a.clear();
    EXPECT_TRUE(a.nodeId.empty());
    // Comparing texts shows that clear() also reaches the nested group and leaves it as a new one
    // would be written.
    EXPECT_EQ(Group().serialize(-1), a.group.serialize(-1));
    EXPECT_EQ("{node}", copy.nodeId);
    EXPECT_EQ("{tg-1}", copy.group.id);
}
