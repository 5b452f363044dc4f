/*
 * Checks the Opus encoder and decoder against the library's own view of durations, packets and
 * errors. Framings are compared with the library's frame-size codes, encoded packets are measured
 * by libopus and decoded again, and payload totals are compared with the bit rate in the codec's
 * name. Refusals come in two places: start() fails for an unusable rate, and decode() gives 0
 * samples with a reason.
 */
#include "CodecTestSupport.h"
#include "OpusCodec.h"

#include <gtest/gtest.h>

#include <opus.h>

using namespace CodecTest;

namespace
{
    class OpusCodecTest : public CodecFixture
    {
    };
}

TEST_F(OpusCodecTest, FramingMapsToTheLibraryFrameDurations)
{
    struct Case
    {
        uint16_t asked;
        uint16_t framing;
        int code;
    };
    // Framings outside the supported set become 60 ms, even 10 ms, which is itself an Opus
    // duration.
    const Case cases[] = {{20, 20, OPUS_FRAMESIZE_20_MS},  {40, 40, OPUS_FRAMESIZE_40_MS},
                          {60, 60, OPUS_FRAMESIZE_60_MS},  {80, 80, OPUS_FRAMESIZE_80_MS},
                          {100, 100, OPUS_FRAMESIZE_100_MS}, {120, 120, OPUS_FRAMESIZE_120_MS},
                          {30, 60, OPUS_FRAMESIZE_60_MS},  {10, 60, OPUS_FRAMESIZE_60_MS}};
    for (const Case& c : cases)
    {
        OpusCodecEncoder enc(12000);
        enc.setFramingMs(c.asked);
        EXPECT_EQ(enc.getFramingMs(), c.framing) << c.asked;
        EXPECT_EQ(enc.getOpusFrameSize(), c.code) << c.asked;
    }
    EXPECT_TRUE(logged("framing rate of 30ms is not supported by Opus - selected 60ms"));
    // An encoder that was never given a framing must already have a matching duration and code.
    OpusCodecEncoder fresh(12000);
    EXPECT_EQ(fresh.getOpusFrameSize(), OPUS_FRAMESIZE_60_MS);
    // RTP for Opus runs on a 48 kHz clock, so a millisecond is 48 ticks.
    EXPECT_EQ(fresh.getRtpTsMultiplier(), 48);
}

// One packet of the framing's duration at the engine rate, whatever the channels; the
// reported count is the engine-format input, so the RTP step is 960 either way.
TEST_F(OpusCodecTest, PacketsAreOneFrameAtTheEngineRate)
{
    struct Case
    {
        EngineFormat engine;
        uint16_t framing;
        // Counts the samples of all channels: 20 ms of 16000 Hz stereo is 320 * 2 = 640. The next
        // field is per channel at 48 kHz, so it depends on the framing alone.
        size_t reported;
        int frameSamples48k;
    };
    const Case cases[] = {{{16000, 1}, 20, 320, 960}, {{16000, 2}, 20, 640, 960}, {{48000, 2}, 40, 3840, 1920},
                          {{8000, 1}, 60, 480, 2880}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.engine.rate) + "/" + std::to_string(c.engine.channels));
        BuiltInMap m(c.engine);
        auto enc = m.encoder("ctOpus12000", c.framing);
        ASSERT_TRUE(enc->start());
        // Only a stereo engine needs the conversion step; mono input goes in at the engine rate.
        EXPECT_EQ(enc->getResampler() != nullptr, c.engine.channels == 2);
        // 0.48 s divides evenly by 20, 40 and 60 ms into 24, 12 and 8 packets. Nothing is left
        // over, so the decoded size can be compared exactly at the end.
        std::vector<int16_t> tone = sine(c.engine.rate, c.engine.channels, 440.0, 0.48);
        std::vector<Packet> packets = encodeAll(*enc, tone, c.reported / 2);
        ASSERT_EQ(packets.size(), 480u / c.framing);
        for (const Packet& p : packets)
        {
            EXPECT_EQ(p.samples, c.reported);
            // Asks the library itself for the duration coded in the packet, independent of the
            // count our encoder reported.
            EXPECT_EQ(opus_packet_get_nb_samples(p.payload.data(), static_cast<opus_int32>(p.payload.size()), 48000),
                      c.frameSamples48k);
            // The RTP step of the group: 48 x (samples at 8 kHz mono / 8).
            size_t s = p.samples / static_cast<size_t>(c.engine.channels) / static_cast<size_t>(c.engine.rate / 8000);
            // For 16000 Hz stereo, 640 / 2 / 2 is 160 samples at 8 kHz mono, and 48 * (160 / 8) is
            // 960.
            EXPECT_EQ(48 * (s / 8), static_cast<size_t>(c.frameSamples48k));
        }
        // A decoder with another bit rate in its name reads these packets, as the rate concerns
        // only encoding.
        auto dec = m.decoder("ctOpus24000");
        ASSERT_TRUE(dec->start());
        std::vector<int16_t> out = decodeAll(*dec, packets);
        EXPECT_EQ(out.size(), tone.size());
    }
}

TEST_F(OpusCodecTest, BitRateFromTheNameAndRefusals)
{
    BuiltInMap m({16000, 2});
    std::vector<int16_t> speechLike = sine(16000, 2, 440.0, 1.0);
    for (int i = 0; i < static_cast<int>(speechLike.size()); i++)
    {
        // The halved tone plus a spread of -4000 to 3999 stays inside 16 bits. The noise-like part
        // gives the encoder more to code than a steady tone would.
        speechLike[static_cast<size_t>(i)] = static_cast<int16_t>(speechLike[static_cast<size_t>(i)] / 2 + ((i * 7919) % 8000) - 4000);
    }
    // The seventh character of the name, the first digit of its rate, decides which total is set.
    double bytes6 = 0, bytes24 = 0;
    for (const char* name : {"ctOpus6000", "ctOpus24000"})
    {
        auto enc = m.encoder(name);
        ASSERT_TRUE(enc->start());
        std::vector<Packet> packets = encodeAll(*enc, speechLike, 640);
        // One second in 50 packets is 20 ms each.
        ASSERT_EQ(packets.size(), 50u);
        double total = 0;
        for (const Packet& p : packets)
        {
            total += static_cast<double>(p.payload.size());
        }
        (name[6] == '6' ? bytes6 : bytes24) = total;
    }
    // A second of audio: about bit rate / 8 bytes.
    EXPECT_NEAR(bytes6, 750.0, 250.0);
    // 24000 bits per second divided by 8 is 3000 bytes.
    EXPECT_NEAR(bytes24, 3000.0, 700.0);

    // A codec rate the library refuses fails the start.
    BuiltInMap odd({44100, 1});
    // libopus accepts only 8, 12, 16, 24 and 48 kHz, so at 44100 Hz neither an encoder nor a
    // decoder can be created.
    auto enc = odd.encoder("ctOpus8000");
    EXPECT_FALSE(enc->start());
    EXPECT_TRUE(logged("failed to create encoder err="));
    EXPECT_FALSE(odd.decoder("ctOpus8000")->start());

    auto dec = m.decoder("ctOpus8000");
    ASSERT_TRUE(dec->start());
    std::vector<int16_t> pcm(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
    const uint8_t bad[] = {0x0B};    // a code-3 header with no frame count
    // An empty payload is no packet: nothing is concealed in its place.
    EXPECT_EQ(dec->decode(bad, 0, pcm.data(), pcm.size()), 0);
    EXPECT_EQ(dec->getDecodingFailureReason(), IDecoder::dfNone);
    EXPECT_EQ(dec->decode(bad, sizeof(bad), pcm.data(), pcm.size()), 0);
    // Unlike the empty payload above, a malformed one counts as a codec failure.
    EXPECT_EQ(dec->getDecodingFailureReason(), IDecoder::dfCodec);
}
