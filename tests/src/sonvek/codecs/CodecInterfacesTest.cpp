/*
 * Checks the behaviour codecs share through IEncoder and IDecoder, with PCM and G.711 as examples.
 * An encoder collects fed samples in an input cache and hands out a packet once enough are there;
 * if the engine format differs from the codec's, audio also passes a resampler and a queue of
 * converted samples. PCM shows the cache without conversion, G.711 the path through the resampler.
 * Sample counts here are totals over all channels, so stereo doubles them.
 */
#include "CodecTestSupport.h"
#include "G711Codec.h"
#include "PcmCodec.h"

#include <gtest/gtest.h>

using namespace CodecTest;

namespace
{
    class CodecInterfacesTest : public CodecFixture
    {
    };

    // Takes ownership of the codec, sets the engine format before start and hands the codec back.
    // It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    template <typename T>
    std::unique_ptr<T> startedAt(std::unique_ptr<T> codec, EngineFormat f)
    {
        applyEngineFormat(*codec, f.rate, f.channels);
        EXPECT_TRUE(codec->start());
        return codec;
    }
}

TEST_F(CodecInterfacesTest, FramingArithmeticCountsWholeTensOfMilliseconds)
{
    struct Case
    {
        int rate, channels;
        unsigned framingMs;
        size_t input;
    };
    // Framing is cut down to whole 10 ms steps before multiplying. At 16000 Hz mono a step is 160
    // samples, so 25 ms counts as two steps and gives 320, not 400; 9 ms gives 0. At 44100 Hz a
    // step is 441 samples, hence 882 for 20 ms.
    const Case inputCases[] = {
        {16000, 2, 20, 640}, {8000, 1, 20, 160}, {16000, 1, 25, 320}, {16000, 2, 9, 0},
        {48000, 2, 60, 5760}, {44100, 1, 20, 882}, {8000, 1, 0, 0},
    };
    for (const Case& c : inputCases)
    {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + " " + std::to_string(c.framingMs));
        EXPECT_EQ(IEncoder::inputSamplesPerPacket(c.rate, c.channels, c.framingMs), c.input);
    }
    // The same rounding applies on the codec side: 25 ms at 8000 Hz gives 160 samples, as 20 ms
    // does.
    EXPECT_EQ(IEncoder::codecSamplesPerPacket(20, 1, 8000), 160u);
    EXPECT_EQ(IEncoder::codecSamplesPerPacket(30, 1, 8000), 240u);
    EXPECT_EQ(IEncoder::codecSamplesPerPacket(25, 1, 8000), 160u);
    EXPECT_EQ(IEncoder::codecSamplesPerPacket(20, 1, 16000), 320u);
    EXPECT_EQ(IEncoder::codecSamplesPerPacket(5, 1, 8000), 0u);
}

TEST_F(CodecInterfacesTest, PcmEncoderPacketsTheCacheInLittleEndian)
{
    auto enc = startedAt(std::make_unique<PcmEncoder>(), {16000, 1});
    ASSERT_EQ(enc->getFramingMs(), 20);
    ASSERT_EQ(enc->getRtpTsMultiplier(), 8);
    EXPECT_EQ(enc->getResampler(), nullptr);

    std::vector<int16_t> in(1021);
    for (size_t i = 0; i < in.size(); i++)
    {
        // The ramp ends at 1020 x 61 - 30000 = 32220, inside the 16-bit range, so no two samples
        // are equal and a shifted or repeated one is noticed.
        in[i] = static_cast<int16_t>(i * 61 - 30000);
    }
    uint8_t out[IEncoder::MAX_PAYLOAD_BYTES];
    // Starts at a value that cannot be right, so the check for 0 proves that extract writes the
    // count even when it has no packet.
    size_t samples = 99;

    // A packet is 320 samples, or 640 bytes. One sample short must give nothing and leave the
    // cache as it was; the next single sample completes it.
    enc->feed(in.data(), 319, AudioUtils::Vad::vrUnknown);
    EXPECT_EQ(enc->extract(out, &samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(enc->getSamplesInInputCache(), 319u);

    enc->feed(in.data() + 319, 1, AudioUtils::Vad::vrUnknown);
    ASSERT_EQ(enc->extract(out, &samples), 640u);
    EXPECT_EQ(samples, 320u);
    EXPECT_EQ(enc->getSamplesInInputCache(), 0u);
    for (size_t i = 0; i < 320; i++)
    {
        // The low byte comes first. The comparison is unsigned because the bytes are joined as a
        // non-negative int, while the sample may be negative.
        ASSERT_EQ(out[2 * i] | (out[2 * i + 1] << 8), static_cast<uint16_t>(in[i])) << i;
    }

    // 700 at once: two packets, then nothing, 60 left over.
    enc->feed(in.data() + 320, 700, AudioUtils::Vad::vrUnknown);
    EXPECT_EQ(enc->extract(out, &samples), 640u);
    // The second feed must begin exactly where the first packet ended, at input sample 320.
    EXPECT_EQ(out[0] | (out[1] << 8), static_cast<uint16_t>(in[320]));
    EXPECT_EQ(enc->extract(out, &samples), 640u);
    EXPECT_EQ(enc->extract(out, &samples), 0u);
    EXPECT_EQ(enc->getSamplesInInputCache(), 60u);

    // Asking to drop 1000 samples when 60 are cached empties the cache instead of running below
    // zero.
    enc->shiftCache(1000);
    EXPECT_EQ(enc->getSamplesInInputCache(), 0u);

    // With a framing of 0 no packet can be formed: extract returns 0 rather than looping or
    // sending empty packets, and the samples stay cached until reset.
    enc->setFramingMs(0);
    enc->feed(in.data(), 1000, AudioUtils::Vad::vrUnknown);
    EXPECT_EQ(enc->extract(out, &samples), 0u);
    EXPECT_EQ(enc->getSamplesInInputCache(), 1000u);
    enc->reset();
    EXPECT_EQ(enc->getSamplesInInputCache(), 0u);
}

TEST_F(CodecInterfacesTest, PcmDecoderCopiesWholeSamplesUpToTheCapacity)
{
    auto dec = startedAt(std::make_unique<PcmDecoder>(), {16000, 2});
    // Five bytes hold two samples and one odd byte, which is ignored. The values 0x8001 and 0x7FFF
    // reveal swapped bytes and a lost sign.
    const uint8_t payload[] = {0x01, 0x80, 0xFF, 0x7F, 0x33};
    int16_t out[4] = {};
    EXPECT_EQ(dec->decode(payload, sizeof(payload), out, 4), 2);
    EXPECT_EQ(out[0], static_cast<int16_t>(0x8001));
    EXPECT_EQ(out[1], 0x7FFF);
    // Capacity counts 16-bit values, not bytes: with room for one, the second sample is left out.
    // An empty payload returns 0 and is not a failure.
    EXPECT_EQ(dec->decode(payload, sizeof(payload), out, 1), 1);
    EXPECT_EQ(dec->decode(payload, 0, out, 4), 0);
    EXPECT_EQ(dec->getDecodingFailureReason(), IDecoder::dfNone);
    EXPECT_EQ(dec->getResampler(), nullptr);
}

// The converter returns short counts at the start and whenever its filter delay shifts; every
// sample must still pass it exactly once, so a steady tone comes out with no gap and no repeat and
// the packets carry all the audio but the converter's delay.
TEST_F(CodecInterfacesTest, ConversionNeitherDropsNorRepeatsAudio)
{
    struct Case
    {
        EngineFormat engine;
        size_t blockMs;
    };
    // Blocks of 7 and 50 ms do not divide evenly into 20 ms packets, so packets must be put
    // together across feeds, and one feed can complete more than one packet.
    const Case cases[] = {{{16000, 2}, 20}, {{16000, 2}, 7}, {{16000, 2}, 50}, {{44100, 1}, 30}, {{48000, 2}, 10}};
    const double hz = 440.0;    // 8.8 cycles per 20 ms packet, 2.2 per 5 ms window
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.engine.rate) + "/" + std::to_string(c.engine.channels) + " in blocks of "
                     + std::to_string(c.blockMs) + " ms");
        auto enc = startedAt(std::make_unique<G711Encoder>(G711Base::ulaw), c.engine);
        ASSERT_NE(enc->getResampler(), nullptr);
        std::vector<int16_t> tone = sine(c.engine.rate, c.engine.channels, hz, 2.0);
        size_t block = static_cast<size_t>(c.engine.rate) * static_cast<size_t>(c.engine.channels) * c.blockMs / 1000;
        std::vector<Packet> packets = encodeAll(*enc, tone, block);

        size_t coded = 0;
        for (const Packet& p : packets)
        {
            ASSERT_EQ(p.payload.size(), 160u);
            ASSERT_EQ(p.samples, 160u);
            coded += p.samples;
        }
        // 16000 samples at 8 kHz went in; all but the converter's delay (143 samples) came out or
        // wait in the queue, or wait in the cache as less than a packet's input.
        size_t converted = coded + enc->getSamplesInCodecQueue()
                           + enc->getSamplesInInputCache() * 8000 / static_cast<size_t>(c.engine.rate * c.engine.channels);
        EXPECT_LE(converted, 16000u);
        EXPECT_GE(converted, 16000u - 150u);
        // A full packet's worth left in the queue would mean that extraction stopped too early.
        EXPECT_LT(enc->getSamplesInCodecQueue(), 160u);

        std::vector<int16_t> decoded(coded);
        for (size_t i = 0; i < packets.size(); i++)
        {
            // Decoding is done with the plain G.711 function, so the result reflects the encoder's
            // path and no second converter.
            ulaw_to_pcm16(160, packets[i].payload.data(), decoded.data() + 160 * i);
        }
        Continuity k = continuity(decoded, 8000, hz, 0.0);
        // A minimum number of measured windows keeps the limits below from being met by hardly any
        // audio.
        EXPECT_GT(k.windows, 70u);
        // One lost or repeated sample at 8000 Hz shifts a 440 Hz tone by 440 / 8000 = 0.055
        // cycles, well over the limit of 0.01. The level check catches gaps filled with silence.
        EXPECT_LT(k.maxPhaseCycles, 0.01);
        EXPECT_LT(k.maxPhaseJumpCycles, 0.01);
        EXPECT_GT(k.minLevel, 0.9);
    }
}

TEST_F(CodecInterfacesTest, DecoderConversionKeepsTheStreamWhole)
{
    auto dec = startedAt(std::make_unique<G711Decoder>(G711Base::alaw), {16000, 2});
    ASSERT_NE(dec->getResampler(), nullptr);
    const double hz = 440.0;
    std::vector<int16_t> tone = sine(8000, 1, hz, 2.0);
    std::vector<uint8_t> codes(tone.size());
    pcm16_to_alaw(tone.size(), tone.data(), codes.data());

    std::vector<int16_t> out, buf(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
    for (size_t at = 0; at < codes.size(); at += 160)
    {
        int n = dec->decode(codes.data() + at, 160, buf.data(), buf.size());
        // The output grows by what decode reports, since the converter's counts vary; a negative
        // result adds nothing here and shows up as missing length below.
        out.insert(out.end(), buf.begin(), buf.begin() + std::max(n, 0));
    }
    EXPECT_LE(out.size(), 64000u);
    // Two seconds at 16000 Hz stereo are 64000 values. The allowed shortfall of 1600 is 50 ms,
    // room for the converter's delay.
    EXPECT_GE(out.size(), 64000u - 1600u);
    // One channel is enough for the phase check. At 16000 Hz a single missing sample moves the
    // tone by 0.0275 cycles, still above the limit.
    Continuity k = continuity(firstChannel(out, 2), 16000, hz, 0.0);
    EXPECT_LT(k.maxPhaseCycles, 0.01);
    EXPECT_LT(k.maxPhaseJumpCycles, 0.01);
    EXPECT_GT(k.minLevel, 0.9);
}

// A payload whose conversion would not fit the caller's room is cut to whole samples that do fit,
// rather than decoded whole and cut by the converter.
TEST_F(CodecInterfacesTest, DecodingNeverWritesPastTheCapacity)
{
    auto dec = startedAt(std::make_unique<G711Decoder>(G711Base::ulaw), {16000, 2});
    // 400 codes at 8000 Hz would become about 1600 values at 16000 Hz stereo, eight times the room
    // given. The 200 values correspond to 50 codes.
    std::vector<uint8_t> codes(400, 0x55);
    std::vector<int16_t> out(200);
    int n = dec->decode(codes.data(), codes.size(), out.data(), out.size());
    // A short buffer must lead to a shorter result, not to an error code.
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 200);
}
