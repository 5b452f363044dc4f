/*
 * Checks how the RTP codec map turns names, coder types and payload types into keys, and keys into
 * encoders and decoders. The tests load either the 40 default entries through BuiltInMap or a
 * short list of their own through updateMap, then query the map and the codecs it makes. Built-in
 * entries are keyed by their position counted from 1, external ones by 0x10000 plus that position,
 * and 0 means no match. The codecs come back as raw pointers that the caller owns, so results that
 * are kept go into a unique_ptr.
 */
#include "AmrNbCodec.h"
#include "Codec2Codec.h"
#include "CodecTestSupport.h"
#include "CvsdCodec.h"
#include "G711Codec.h"
#include "G729Codec.h"
#include "GsmCodec.h"
#include "OpusCodec.h"
#include "PcmCodec.h"
#include "SpeexNbCodec.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace CodecTest;
using Tx = ConfigurationObjects::TxAudio;

namespace
{
    class CodecMapTest : public CodecFixture
    {
    };

    ConfigurationObjects::RtpMapEntry entry(const char* name, int type, int pt)
    {
        ConfigurationObjects::RtpMapEntry e;
        e.name = name;
        e.sonvekType = type;
        e.rtpPayloadType = pt;
        return e;
    }
}

TEST_F(CodecMapTest, BuiltInListKeysEveryEntryInOrder)
{
    BuiltInMap m({16000, 2});
    const auto& codecs = m.map.getCodecs();
    ASSERT_EQ(codecs.size(), 40u);
    // Iteration has to run in ascending key order without a hole, so a plain counter from 1 is
    // enough to compare against.
    uint32_t key = 1;
    for (const auto& kv : codecs)
    {
        EXPECT_EQ(kv.first, key++);
        EXPECT_TRUE(kv.second.builtIn);
        EXPECT_EQ(kv.second.lm, nullptr);
    }
    EXPECT_EQ(codecs.at(19).name, "ctOpus16000");
    EXPECT_EQ(codecs.at(40).sonvekType, Tx::ctCvsd);

    // A key can come from the coder type or from the name. The name is matched without regard to
    // case and wins when both are given: MELPe has no row here, yet with "ctGsm610" beside it the
    // result is row 3.
    EXPECT_EQ(m.map.determineKey(Tx::ctOpus16000, ""), 19u);
    EXPECT_EQ(m.map.determineKey(Tx::ctExternal, "CTPCM"), 5u);
    EXPECT_EQ(m.map.determineKey(Tx::ctMelpe600, ""), 0u);
    EXPECT_EQ(m.map.determineKey(Tx::ctMelpe600, "ctGsm610"), 3u);
    EXPECT_EQ(m.map.determineKey(Tx::ctExternal, "nothing"), 0u);
    EXPECT_EQ(m.map.keyOfName("CTCVSD"), 40u);
    EXPECT_EQ(m.map.payloadTypeOfCoderCode(Tx::ctAmrNb5900), 122);
    // An absent coder type yields 0, which is also the payload type of G.711 u-law, so this result
    // alone does not tell a caller that the type is missing.
    EXPECT_EQ(m.map.payloadTypeOfCoderCode(Tx::ctMelpe2400), 0);
    EXPECT_TRUE(m.map.isSupportedEncoder(Tx::ctC2450));
    EXPECT_FALSE(m.map.isSupportedEncoder(Tx::ctMelpe1200));
}

// Families share one payload type, so an inbound packet maps to the family's last entry, whose
// decoder handles every mode; each Codec2 mode has its own type, and 86 is unused.
TEST_F(CodecMapTest, InboundPayloadTypesMapToOneEntryEach)
{
    BuiltInMap m({8000, 1});
    struct Case
    {
        uint16_t pt;
        uint32_t key;
        const char* name;
    };
    // Each row is payload type, expected key, expected name. AMR-NB shows the rule for shared
    // types: its eight modes all use 122, and the key found is 13, the last of them.
    const Case cases[] = {
        {0, 1, "ctG711ulaw"},    {8, 2, "ctG711alaw"},   {3, 3, "ctGsm610"},   {18, 4, "ctG729a"},
        {99, 5, "ctPcm"},        {122, 13, "ctAmrNb12200"}, {118, 23, "ctOpus24000"}, {97, 31, "ctSpxNb24600"},
        {88, 32, "ctC2450"},     {87, 33, "ctC2700"},    {85, 34, "ctC21200"}, {84, 35, "ctC21300"},
        {83, 36, "ctC21400"},    {82, 37, "ctC21600"},   {81, 38, "ctC22400"}, {80, 39, "ctC23200"},
        {98, 40, "ctCvsd"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(m.map.isSupportedPayloadType(c.pt));
        EXPECT_EQ(m.map.keyOfPayloadType(c.pt), c.key);
        EXPECT_EQ(m.map.getCodecs().at(c.key).name, c.name);
    }
    // 86 lies inside the run of Codec2 types and is a real gap. 101 stays free in the built-in
    // list, and 200 is beyond the 7-bit range of an RTP payload type.
    for (uint16_t pt : {86, 1, 100, 101, 127, 200})
    {
        EXPECT_FALSE(m.map.isSupportedPayloadType(pt)) << pt;
        EXPECT_EQ(m.map.getDecoderByPayloadType(pt), nullptr) << pt;
    }
}

// The factories pick the class by the entry's name and stamp the payload type and the engine format.
TEST_F(CodecMapTest, FactoriesMakeTheCodecOfEachEntry)
{
    BuiltInMap m({16000, 2});
    struct Family
    {
        const char* prefix;
        const std::type_info& encoder;
        const std::type_info& decoder;
    };
    // No prefix here begins another one, so at most one family matches a name and the order of the
    // rows does not matter.
    const Family families[] = {
        {"ctPcm", typeid(PcmEncoder), typeid(PcmDecoder)},
        {"ctG711", typeid(G711Encoder), typeid(G711Decoder)},
        {"ctGsm", typeid(GsmEncoder), typeid(GsmDecoder)},
        {"ctG729", typeid(G729Encoder), typeid(G729Decoder)},
        {"ctAmrNb", typeid(AmrNbEncoder), typeid(AmrNbDecoder)},
        {"ctOpus", typeid(OpusCodecEncoder), typeid(OpusCodecDecoder)},
        {"ctSpxNb", typeid(SpeexNbEncoder), typeid(SpeexNbDecoder)},
        {"ctC2", typeid(Codec2Encoder), typeid(Codec2Decoder)},
        {"ctCvsd", typeid(CVSDEncoder), typeid(CVSDDecoder)},
    };
    for (const auto& kv : m.map.getCodecs())
    {
        SCOPED_TRACE(kv.second.name);
        const Family* f = nullptr;
        for (const Family& fam : families)
        {
            // rfind with start position 0 can only match at the beginning, which makes it a
            // starts-with test.
            if (kv.second.name.rfind(fam.prefix, 0) == 0)
            {
                f = &fam;
            }
        }
        ASSERT_NE(f, nullptr);
        std::unique_ptr<IEncoder> enc(m.map.getEncoderByKey(kv.first, false));
        std::unique_ptr<IDecoder> dec(m.map.getDecoderByKey(kv.first));
        // Both pointers must be non-null before the typeid lines, because typeid on a dereferenced
        // null pointer to a polymorphic class throws bad_typeid.
        ASSERT_TRUE(enc && dec);
        EXPECT_EQ(typeid(*enc), f->encoder);
        EXPECT_EQ(typeid(*dec), f->decoder);
        EXPECT_EQ(enc->getPayloadType(), kv.second.rtpPayloadType);
        EXPECT_EQ(dec->getPayloadType(), kv.second.rtpPayloadType);
        // The casts give the encoder and the decoder one common type, which the braced list needs.
        // Neither codec has been started, so this is the format the factory stamped on them.
        for (AudioEntity* e : {static_cast<AudioEntity*>(enc.get()), static_cast<AudioEntity*>(dec.get())})
        {
            EXPECT_EQ(e->getSamplingRate(), 16000);
            EXPECT_EQ(e->getChannels(), 2);
            EXPECT_EQ(e->getEngineSamplingRate(), 16000u);
            EXPECT_EQ(e->getEngineChannels(), 2u);
        }
    }
    // 0 and 41 are the keys just outside the valid range 1 to 40.
    EXPECT_EQ(m.map.getEncoderByKey(0, false), nullptr);
    EXPECT_EQ(m.map.getDecoderByKey(41), nullptr);
}

// The AMR-NB mode comes from the exact name: each mode's payload is 0xF0 and one storage frame of
// that mode's size.
TEST_F(CodecMapTest, AmrModeFollowsTheEntryName)
{
    BuiltInMap m({8000, 1});
    // The index in this array is the mode number expected in the payload, so the order from lowest
    // to highest bit rate must stay.
    const char* names[] = {"ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900", "ctAmrNb6700",
                           "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};
    std::vector<int16_t> tone = sine(8000, 1, 440.0, 0.2);
    for (unsigned mode = 0; mode < 8; mode++)
    {
        SCOPED_TRACE(names[mode]);
        auto enc = m.encoder(names[mode]);
        ASSERT_TRUE(enc && enc->start());
        std::vector<Packet> packets = encodeAll(*enc, tone, 160);
        // 0.2 s at 8 kHz is 1600 samples, and with the helper's default framing of 20 ms, or 160
        // samples, that makes ten packets.
        ASSERT_EQ(packets.size(), 10u);
        for (const Packet& p : packets)
        {
            ASSERT_EQ(p.payload.size(), 1 + AmrNbDecoder::storageFrameSize(mode));
            EXPECT_EQ(p.payload[0], 0xF0);
            // The byte after 0xF0 is the header of the storage frame, with the mode in bits 3 to
            // 6. For mode 7 a header of 0x3C shifted right by 3 gives 7.
            EXPECT_EQ((p.payload[1] >> 3) & 0x0F, mode);
        }
    }
}

TEST_F(CodecMapTest, NamesOutsideTheKnownModesAndMelpe)
{
    // The rows get keys 1 to 4 in this order, and the lookups below rely on those numbers. The
    // names are chosen to disagree with the factories, while the coder types are ordinary ones.
    std::vector<ConfigurationObjects::RtpMapEntry> list = {
        entry("ctMelpe600", Tx::ctMelpe600, 96),
        entry("ctAmrNb9999", Tx::ctAmrNb4750, 122),
        entry("ctC2", Tx::ctC2450, 88),
        entry("mystery", Tx::ctPcm, 99),
    };
    // The map is handed a pointer to the format, so the format is declared first and outlives it.
    FixedEngineAudioFormat format(8000, 1);
    RtpPayloadManager map(&format);
    map.updateMap(&list);

    uint32_t melpe = map.determineKey(Tx::ctMelpe600, "");
    EXPECT_EQ(melpe, 1u);
    // Having a key is not the same as being supported: the MELPe row is found but refused, whereas
    // CVSD is not in this list at all. The two cases log different messages.
    EXPECT_FALSE(map.isSupportedEncoder(Tx::ctMelpe600));
    EXPECT_TRUE(logged("isSupportedEncoder failed for MELPe encoder 50"));
    EXPECT_EQ(map.getEncoderByKey(melpe, false), nullptr);
    EXPECT_EQ(map.getDecoderByKey(melpe), nullptr);
    EXPECT_FALSE(map.isSupportedEncoder(Tx::ctCvsd));
    EXPECT_TRUE(logged("isSupportedEncoder could not find a keyed entry for encoder 60"));

    // An encoder needs a mode from the name and 9999 is none, so there is no encoder. The decoder
    // reads the mode from each packet and can still be made.
    EXPECT_EQ(map.getEncoderByKey(2, false), nullptr);
    std::unique_ptr<IDecoder> amr(map.getDecoderByKey(2));
    EXPECT_TRUE(amr && typeid(*amr) == typeid(AmrNbDecoder));

    // No digits: bit rate 0, which is the 2400 bit/s mode at 1 ms per frame.
    std::unique_ptr<IEncoder> c2(map.getEncoderByKey(3, false));
    ASSERT_TRUE(c2 && typeid(*c2) == typeid(Codec2Encoder));
    ASSERT_TRUE(c2->start());
    // This encoder comes straight from the map, without the helper's setFramingMs(20). Four blocks
    // of 1 ms give the 4 ms.
    EXPECT_EQ(c2->getFramingMs(), 4);
    EXPECT_EQ(c2->getBlockCount(), 4);

    // The row's type is ctPcm, but the factories go by the name, so no codec results.
    EXPECT_EQ(map.getEncoderByKey(4, false), nullptr);
    EXPECT_EQ(map.getDecoderByKey(4), nullptr);
}

TEST_F(CodecMapTest, UpdateRebuildsFromScratchAndTheLastPayloadTypeWins)
{
    BuiltInMap m({16000, 2});
    std::vector<ConfigurationObjects::RtpMapEntry> list = {
        entry("ctG711ulaw", Tx::ctG711ulaw, 0),
        entry("ctG711alaw", Tx::ctG711alaw, 0),
        entry("someModule", Tx::ctExternal, 101),
    };
    m.map.updateMap(&list);
    ASSERT_EQ(m.map.getCodecs().size(), 3u);
    // Both G.711 rows claim payload type 0, and the later one, key 2, gets the inbound packets.
    EXPECT_EQ(m.map.keyOfPayloadType(0), 2u);
    // The position counts every row of the list, built-in ones included, so the third row becomes
    // 0x10003. Until a module is registered under that name, the entry exists but makes no codec.
    EXPECT_EQ(m.map.keyOfName("someModule"), 0x10000u + 3);
    EXPECT_FALSE(m.map.getCodecs().at(0x10003).builtIn);
    EXPECT_EQ(m.map.getEncoderByName("someModule", false), nullptr);
    EXPECT_EQ(m.map.getDecoderByPayloadType(101), nullptr);
    EXPECT_EQ(m.map.keyOfCoderCode(Tx::ctOpus8000), 0u);

    m.map.clearMap();
    EXPECT_TRUE(m.map.getCodecs().empty());
    EXPECT_FALSE(m.map.isSupportedPayloadType(0));
}
