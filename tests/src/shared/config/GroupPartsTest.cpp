// The parts of a group descriptor read on their own: transport options, audio settings, presence,
// sources, bridging output and transmit requests.
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace ConfigurationObjects;

namespace
{
    // Reads doc into a new T. A failed read is reported with its text but does not stop the test,
    // so the caller still gets an object, holding whatever the reader left in it.
    template <class T>
    T read(const char* doc)
    {
        T t;
        EXPECT_TRUE(t.deserialize(doc)) << doc;
        return t;
    }

    // The reference to an array of exactly 16 bytes rejects pointers and other lengths at compile
    // time, so the memcmp length matches the argument.
    bool allZero(const uint8_t (&bytes)[16])
    {
        static const uint8_t zero[16] = {};
        return std::memcmp(bytes, zero, sizeof(zero)) == 0;
    }
}

TEST(GroupTransportParts, MissingAndWrongValues)
{
    // An absent ttl depends on the class: 1 for the base, -1 for the TCP options. The TCP value
    // has to come from both the reader and the constructor.
    EXPECT_EQ(1, read<NetworkTxOptions>("{}").ttl);
    EXPECT_EQ(-1, read<TcpNetworkTxOptions>("{}").ttl);
    EXPECT_EQ(-1, TcpNetworkTxOptions().ttl);
    EXPECT_EQ(priVoice, read<TcpNetworkTxOptions>("{}").priority);
    // A number is taken as the priority without a range check, so 9 stays 9, while the string "2"
    // is not converted and leaves priVoice.
    EXPECT_EQ(9u, static_cast<uint32_t>(read<NetworkTxOptions>(R"({"priority": 9})").priority));
    EXPECT_EQ(priVoice, read<NetworkTxOptions>(R"({"priority": "2"})").priority);
    EXPECT_FALSE(read<GroupAppTransport>(R"({"enabled": "true", "id": "t"})").enabled);
    EXPECT_EQ(10u, read<PacketCapturer>(R"({"maxMb": "big"})").maxMb);

    // A constructed object and a read one differ here: the constructor gives -1, but reading gives
    // 11 for a missing value, even when the document is an array.
    RangerPackets cleared;
    EXPECT_EQ(-1, cleared.hangTimerSecs);
    EXPECT_EQ(11, read<RangerPackets>("[]").hangTimerSecs);

    // The derived writer writes the same two keys as its base.
    TcpNetworkTxOptions tcp;
    tcp.priority = priSignaling;
    EXPECT_EQ(R"({"priority":1,"ttl":-1})", tcp.serialize());
    EXPECT_EQ(R"({"enabled":false,"filePrefix":"","maxMb":10})", PacketCapturer().serialize());

    // Options that ignore documenting mode stay unmarked.
    NetworkTxOptions o;
    // The call leaves the flag off, and the timer stays at the constructor's -1 rather than the
    // reader's 11.
    o.initForDocumenting();
    RangerPackets r;
    r.initForDocumenting();
    EXPECT_FALSE(o.isDocumenting());
    EXPECT_FALSE(r.isDocumenting());
    EXPECT_EQ(-1, r.hangTimerSecs);
}

TEST(GroupAudioParts, TxAudioPaths)
{
    // Only the encoder differs between a new object and an empty document. The other members are
    // compared with the new object instead of literals, so changing a default in one place alone
    // fails here.
    const TxAudio fresh;
    EXPECT_EQ(TxAudio::ctUnknown, fresh.encoder);
    const TxAudio empty = read<TxAudio>("{}");
    EXPECT_EQ(TxAudio::ctOpus8000, empty.encoder);
    EXPECT_EQ(fresh.framingMs, empty.framingMs);
    EXPECT_EQ(fresh.extensionSendInterval, empty.extensionSendInterval);
    EXPECT_EQ(fresh.startTxNotifications, empty.startTxNotifications);
    EXPECT_TRUE(empty.enableSmoothing);

    // The encoder ignores a boolean but takes any of these numbers, so -1 selects ctExternal. The
    // plain integer framingMs does convert true, to 1.
    EXPECT_EQ(TxAudio::ctOpus8000, read<TxAudio>(R"({"encoder": true})").encoder);
    EXPECT_EQ(TxAudio::ctExternal, read<TxAudio>(R"({"encoder": -1})").encoder);
    EXPECT_EQ(1, read<TxAudio>(R"({"framingMs": true})").framingMs);

    // The key lives in memory only: 1234 is not written, so an object read from that text starts
    // with 0 again.
    TxAudio keyed;
    keyed.internalKey = 1234;
    const std::string text = keyed.serialize();
    EXPECT_EQ(std::string::npos, text.find("internalKey"));
    EXPECT_EQ(0u, read<TxAudio>(text.c_str()).internalKey);
}

TEST(GroupAudioParts, AudioKeepsItsOutputGainThroughACopy)
{
    Audio a;
    a.outputGain = 40;
    a.inputGain = -3;
    const Audio back = read<Audio>(a.serialize().c_str());
    EXPECT_EQ(40, back.outputGain);
    EXPECT_EQ(-3, back.inputGain);
    // Pins the number of written keys, so a member added to the writer has to be accounted for
    // here.
    EXPECT_EQ(10u, json::parse(a.serialize()).size());

    const Audio empty = read<Audio>("{}");
    EXPECT_EQ(100, empty.outputLevelLeft);
    EXPECT_EQ(100, empty.outputLevelRight);
    EXPECT_TRUE(empty.enabled);
}

TEST(GroupAudioParts, GateAndPriorities)
{
    // An integer is widened to 2.0, but false is not turned into 0.0 as it would be for an integer
    // member; the default 1.75 stays.
    EXPECT_EQ(2.0, read<AudioGate>(R"({"coefficient": 2})").coefficient);
    EXPECT_EQ(1.75, read<AudioGate>(R"({"coefficient": false})").coefficient);
    EXPECT_EQ(1500u, read<AudioGate>(R"({"hangMs": "5"})").hangMs);
    EXPECT_EQ(R"({"coefficient":1.75,"enabled":false,"hangMs":1500,"useVad":false,"windowMax":125,"windowMin":25})",
              AudioGate().serialize());

    // The values are reset, 9 back to 0, although the object is not marked as documenting.
    GroupDefaultAudioPriority p;
    p.tx = 9;
    p.initForDocumenting();
    EXPECT_EQ(0, p.tx);
    EXPECT_FALSE(p.isDocumenting());

    GroupPriorityTranslation t;
    // The first document fails because rx is absent. An empty object is enough for tx, and the
    // same object can be read again after the failure.
    EXPECT_FALSE(t.deserialize(R"({"tx": {}, "priority": 3})"));
    EXPECT_TRUE(t.deserialize(R"({"rx": {"address": "ff02::1", "port": 9}, "tx": {}, "priority": 3})"));
    EXPECT_EQ("ff02::1", t.rx.address);
    EXPECT_EQ(3, t.priority);
}

TEST(GroupPresenceParts, PresenceTimelineSourceAndOutput)
{
    // A new object has no known format, while reading an empty document settles on pfSonvek.
    EXPECT_EQ(Presence::pfUnknown, Presence().format);
    const Presence p = read<Presence>("{}");
    EXPECT_EQ(Presence::pfSonvek, p.format);
    EXPECT_FALSE(p.listenOnly);
    EXPECT_FALSE(p.reduceImmediacy);
    EXPECT_EQ(Presence::DEFAULT_MAX_NODES, p.maxNodes);
    EXPECT_EQ(300, read<Presence>(R"({"maxNodes": 300})").maxNodes);
    EXPECT_EQ(Presence::DEFAULT_MAX_NODES, read<Presence>(R"({"maxNodes": "300"})").maxNodes);
    EXPECT_EQ(R"({"format":0,"intervalSecs":30,"listenOnly":false,"maxNodes":4096,"minIntervalSecs":5,"reduceImmediacy":false})",
              Presence().serialize());

    // The number 0 is not a boolean, so it does not switch the timeline off and the default true
    // remains.
    const GroupTimeline t = read<GroupTimeline>(R"({"enabled": 0})");
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(30000, t.maxAudioTimeMs);
    EXPECT_TRUE(t.recordAudio);

    // Reading fills the text form of nodeId only; the binary form stays zero even though the id is
    // a well-formed GUID.
    Source s = read<Source>(R"({"nodeId": "{00000000-0000-4000-8000-000000000001}"})");
    EXPECT_EQ("", s.alias);
    EXPECT_TRUE(allZero(s._internal_binary_nodeId));
    EXPECT_TRUE(allZero(s._internal_binary_alias));
    // A byte set by hand shows what happens to the binary form, since reading would never put one
    // there.
    s._internal_binary_alias[0] = 'A';
    Source copy(s);
    EXPECT_EQ('A', copy._internal_binary_alias[0]);     // the wire forms travel with copies ...
    EXPECT_EQ(R"({"alias":"","nodeId":"{00000000-0000-4000-8000-000000000001}"})", s.serialize());
    ASSERT_TRUE(copy.deserialize("{}"));
    EXPECT_TRUE(allZero(copy._internal_binary_alias));  // ... and are reset by reading

    EXPECT_EQ(7u, static_cast<uint32_t>(read<GroupBridgeTargetOutputDetail>(R"({"mode": 7})").mode));
    EXPECT_EQ(GroupBridgeTargetOutputDetail::bomRaw, read<GroupBridgeTargetOutputDetail>(R"({"mode": "2"})").mode);
    // Both members are moved off their defaults first, so the reset is visible in the mode and
    // inside the nested parameters.
    GroupBridgeTargetOutputDetail d;
    d.mode = GroupBridgeTargetOutputDetail::bomNone;
    d.mixedStreamTxParams.alias = "x";
    d.initForDocumenting();
    EXPECT_EQ(GroupBridgeTargetOutputDetail::bomRaw, d.mode);
    EXPECT_EQ("", d.mixedStreamTxParams.alias);
    EXPECT_FALSE(d.isDocumenting());
    EXPECT_EQ(1u, json::parse(d.serialize()).count("mixedStreamTxParams"));
}

TEST(AdvancedTxParamsText, ReaderNeverFailsOnParsedText)
{
    // Any text that parses counts as read, object or not, and the old values 5 and "old" give way
    // to defaults.
    for (const char* text : {"{}", "[]", "7", "null"})
    {
        SCOPED_TRACE(text);
        AdvancedTxParams p;
        p.priority = 5;
        p.alias = "old";
        EXPECT_TRUE(p.deserialize(text));
        EXPECT_EQ(0, p.priority);
        EXPECT_EQ("", p.alias);
    }
    // Text that does not parse leaves the object as it was. The cast is needed because a bare
    // nullptr and string literals give the braced list no common type.
    for (const char* text : {static_cast<const char*>(nullptr), "", "{\"priority\": 1"})
    {
        AdvancedTxParams p;
        p.priority = 5;
        EXPECT_FALSE(p.deserialize(text));
        EXPECT_EQ(5, p.priority);
    }

    // Each value has the wrong type for its member. A string is no audioUri object and 1 is no
    // boolean, so those keep defaults, but true becomes 1 and 2.9 is cut to 2.
    const AdvancedTxParams p = read<AdvancedTxParams>(
        R"({"audioUri": "file.wav", "reBegin": 1, "muted": 1, "flags": true, "txId": 2.9, "priority": 0})");
    EXPECT_EQ("", p.audioUri.uri);
    EXPECT_EQ(0, p.audioUri.repeatCount);
    EXPECT_FALSE(p.reBegin);
    EXPECT_FALSE(p.muted);
    EXPECT_EQ(1, p.flags);
    EXPECT_EQ(2u, p.txId);
    EXPECT_EQ(0, read<AdvancedTxParams>(R"({"audioUri": {"uri": "u"}})").audioUri.repeatCount);

    EXPECT_EQ(R"({"alias":"","aliasSpecializer":0,"audioUri":{"repeatCount":0,"uri":""},"flags":0,"includeNodeId":false,)"
              R"("muted":false,"priority":0,"reBegin":false,"receiverRxMuteForAliasSpecializer":false,"subchannelTag":0,"txId":0})",
              AdvancedTxParams().serialize(-1));
}
