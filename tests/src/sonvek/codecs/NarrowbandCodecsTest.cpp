/*
 * Runs the AMR, GSM, G.729 and Speex codecs on an 8 kHz mono engine, checking packet sizes, sample
 * counts and the handling of damaged input. Codecs are looked up by name, and a shared tone is
 * encoded into packets that are decoded whole, cut or altered. A decoder answers with a sample
 * count and a failure reason: 0 with dfNone means there was no frame to decode, 0 with dfCodec
 * that it could not decode. Both directions need start() first, and the last test shows what
 * happens without it.
 */
#include "AmrNbCodec.h"
#include "CodecTestSupport.h"
#include "G729Codec.h"
#include "GsmCodec.h"

#include <gtest/gtest.h>

using namespace CodecTest;

namespace
{
    class NarrowbandCodecsTest : public CodecFixture
    {
    protected:
        BuiltInMap m{{8000, 1}};
        // Half a second, 4000 samples, the number the packet counts are worked out from.
        std::vector<int16_t> tone = sine(8000, 1, 440.0, 0.5);
        std::vector<int16_t> pcm = std::vector<int16_t>(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
    };
}

TEST_F(NarrowbandCodecsTest, FramingPerCodec)
{
    struct Case
    {
        const char* name;
        uint16_t asked;
        uint16_t framing;
        size_t payloadBytes;    // 0: variable
        size_t samples;
    };
    // GSM, Speex and G.729 keep a multiple of 20 ms as asked, and other requests become 20. AMR
    // stays at 20 ms even when asked for 60.
    const Case cases[] = {
        {"ctAmrNb12200", 60, 20, 33, 160},  {"ctGsm610", 60, 60, 99, 480},    {"ctGsm610", 30, 20, 33, 160},
        {"ctSpxNb8000", 60, 60, 60, 480},   {"ctSpxNb8000", 50, 20, 20, 160}, {"ctG729a", 40, 40, 40, 320},
        {"ctG729a", 30, 20, 20, 160},       {"ctG729a", 10, 20, 20, 160},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " asked " + std::to_string(c.asked));
        auto enc = m.encoder(c.name, c.asked);
        ASSERT_TRUE(enc->start());
        EXPECT_EQ(enc->getFramingMs(), c.framing);
        EXPECT_EQ(enc->getSmoothingTxMs(), c.framing);
        std::vector<Packet> packets = encodeAll(*enc, tone, 160);
        // Integer division, because an unfilled last packet is not sent: 4000 / 480 gives 8, with
        // 160 samples left over.
        ASSERT_EQ(packets.size(), 4000u / c.samples);
        for (const Packet& p : packets)
        {
            EXPECT_EQ(p.samples, c.samples);
            EXPECT_EQ(p.payload.size(), c.payloadBytes);
        }
        auto dec = m.decoder(c.name);
        ASSERT_TRUE(dec->start());
        const Packet& p = packets.back();
        EXPECT_EQ(dec->decode(p.payload.data(), p.payload.size(), pcm.data(), pcm.size()), static_cast<int>(c.samples));
    }
    EXPECT_TRUE(logged("framingMs is not a multiple of 20 - defaulting to 20"));
}

TEST_F(NarrowbandCodecsTest, DecodersTakeWholeFramesOnly)
{
    auto gsmEnc = m.encoder("ctGsm610", 40);
    ASSERT_TRUE(gsmEnc->start());
    std::vector<Packet> gsm = encodeAll(*gsmEnc, tone, 320);
    std::vector<uint8_t> seventy(gsm[0].payload);
    // Two frames of 33 bytes make 66, and four more bytes are added. The filler carries the GSM
    // signature in its high nibble, so the rest is left out for its length alone.
    seventy.resize(70, 0xD0);
    auto gsmDec = m.decoder("ctGsm610");
    ASSERT_TRUE(gsmDec->start());
    EXPECT_EQ(gsmDec->decode(seventy.data(), 70, pcm.data(), pcm.size()), 320);
    // A frame without the GSM signature stops decoding after the frames before it.
    seventy[33] = 0x00;
    // Byte 33 is the first of the second frame, so only the 160 samples of the first are returned,
    // along with a failure reason.
    EXPECT_EQ(gsmDec->decode(seventy.data(), 70, pcm.data(), pcm.size()), 160);
    EXPECT_EQ(gsmDec->getDecodingFailureReason(), IDecoder::dfCodec);
    EXPECT_EQ(gsmDec->decode(seventy.data(), 32, pcm.data(), pcm.size()), 0);

    auto g729Dec = m.decoder("ctG729a");
    ASSERT_TRUE(g729Dec->start());
    // One 10-byte frame of 80 samples and two bytes over. Nine bytes hold no whole frame, which
    // gives 0 samples without counting as a failure.
    std::vector<uint8_t> twelve(12, 0x5A);
    EXPECT_EQ(g729Dec->decode(twelve.data(), 12, pcm.data(), pcm.size()), 80);
    EXPECT_EQ(g729Dec->decode(twelve.data(), 9, pcm.data(), pcm.size()), 0);
    EXPECT_EQ(g729Dec->getDecodingFailureReason(), IDecoder::dfNone);
    // Room for one frame only.
    EXPECT_EQ(g729Dec->decode(twelve.data(), 12, pcm.data(), 100), 80);
}

TEST_F(NarrowbandCodecsTest, AmrPayloadsWithAndWithoutTheModeRequest)
{
    auto enc = m.encoder("ctAmrNb7950");
    ASSERT_TRUE(enc->start());
    std::vector<Packet> packets = encodeAll(*enc, tone, 160);
    ASSERT_FALSE(packets.empty());
    const std::vector<uint8_t>& full = packets[3].payload;
    // One mode-request octet, one frame-type octet and 20 bytes for the 159 speech bits.
    ASSERT_EQ(full.size(), 22u);
    // Made for another bit rate than the payload's: the decoder goes by the frame type in each
    // payload.
    auto dec = m.decoder("ctAmrNb12200");
    ASSERT_TRUE(dec->start());

    struct Case
    {
        const char* what;
        std::vector<uint8_t> payload;
        int samples;
        IDecoder::DecodingFailureReason_t dfr;
    };
    // The frame type sits in bits 3 to 6 of its octet: 0x7C gives 15, no data, which still yields
    // a 160-sample frame, while 0x4C gives 9, which is refused.
    const Case cases[] = {
        {"with 0xF0", full, 160, IDecoder::dfNone},
        {"frame only", std::vector<uint8_t>(full.begin() + 1, full.end()), 160, IDecoder::dfNone},
        {"one byte short", std::vector<uint8_t>(full.begin(), full.end() - 1), 0, IDecoder::dfCodec},
        {"mode request only", {0xF0}, 0, IDecoder::dfNone},
        {"no data frame", {0xF0, 0x7C}, 160, IDecoder::dfNone},
        {"type without a length", {0xF0, 0x4C, 1, 2, 3, 4, 5, 6, 7, 8}, 0, IDecoder::dfCodec},
        {"empty", {}, 0, IDecoder::dfNone},
    };
    // One decoder takes the cases in order, so a dfNone after a dfCodec also shows that the reason
    // is reset by the next call.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dec->decode(c.payload.data(), c.payload.size(), pcm.data(), pcm.size()), c.samples);
        EXPECT_EQ(dec->getDecodingFailureReason(), c.dfr);
    }
}

TEST_F(NarrowbandCodecsTest, CodecsWithoutStateProduceNothing)
{
    for (const char* name : {"ctGsm610", "ctAmrNb4750", "ctSpxNb8000", "ctG729a"})
    {
        SCOPED_TRACE(name);
        auto enc = m.encoder(name);
        enc->feed(tone.data(), 800, AudioUtils::Vad::vrUnknown);
        uint8_t out[IEncoder::MAX_PAYLOAD_BYTES];
        // Starts at 1 so that the check below proves extract wrote a zero.
        size_t samples = 1;
        EXPECT_EQ(enc->extract(out, &samples), 0u);
        EXPECT_EQ(samples, 0u);
        auto dec = m.decoder(name);
        // 40 bytes are more than a GSM frame of 33 or a G.729 frame of 10, so for those two it is
        // not the length that stops the decoding.
        uint8_t payload[40] = {0xF0, 0x3C};
        EXPECT_EQ(dec->decode(payload, sizeof(payload), pcm.data(), pcm.size()), 0);
        EXPECT_EQ(dec->getDecodingFailureReason(), IDecoder::dfCodec);
    }
}
