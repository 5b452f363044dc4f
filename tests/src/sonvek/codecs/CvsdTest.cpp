/*
 * Checks the CVSD codec at 8 kHz mono, where one bit stands for one sample and one byte for eight.
 * The decoder is run against fixed sample vectors and at the limits of the 16-bit range. The
 * encoder is checked for packet size, its silence pattern and framing, and then a tone goes
 * through encoder and decoder and is compared with its source sample by sample.
 */
#include "CodecTestSupport.h"
#include "CvsdCodec.h"

#include <gtest/gtest.h>

using namespace CodecTest;

namespace
{
    class CvsdTest : public CodecFixture
    {
    protected:
        // Makes a new decoder for each call, because the prediction and step carry over from bit
        // to bit and would shift the expected values. The four spare samples in the buffer let an
        // output longer than eight samples per byte show up in the returned size.
        std::vector<int16_t> decodeFresh(std::vector<uint8_t> payload)
        {
            CVSDDecoder dec;
            applyEngineFormat(dec, 8000, 1);
            EXPECT_TRUE(dec.start());
            std::vector<int16_t> out(payload.size() * 8 + 4);
            int n = dec.decode(payload.data(), payload.size(), out.data(), out.size());
            out.resize(static_cast<size_t>(std::max(n, 0)));
            return out;
        }
    };
}

TEST_F(CvsdTest, DecoderFollowsTheNumericVectors)
{
    struct Case
    {
        uint8_t byte;
        std::vector<int16_t> samples;
    };
    // A 1 bit moves the prediction up and a 0 bit moves it down. In the 0xFF row the increments
    // first shrink from 1920 to 1881, then grow through 1962 and 2047 as the run of equal bits
    // goes on. Alternating bits let the step decay instead: 2000, 1920, 1844, 1771.
    const Case cases[] = {
        {0xFF, {2000, 3920, 5801, 7763, 9810, 11948, 14183, 16523}},
        {0xAA, {2000, 0, 1920, 0, 1844, 0, 1771, 0}},
        {0x00, {-2000, -3960, -5880, -7883, -9972, -12155, -14437, -16824}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(decodeFresh({c.byte}), c.samples);
    }
    EXPECT_EQ(decodeFresh({1, 2, 3}).size(), 24u);

    // The prediction grows past the sample range; the output holds at the limit.
    std::vector<int16_t> ones = decodeFresh(std::vector<uint8_t>(8, 0xFF));
    EXPECT_EQ(ones.back(), 32767);
    std::vector<int16_t> zeros = decodeFresh(std::vector<uint8_t>(8, 0x00));
    EXPECT_EQ(zeros.back(), -32768);
}

TEST_F(CvsdTest, EncoderPacketsAndTracking)
{
    BuiltInMap m({8000, 1});
    auto enc = m.encoder("ctCvsd");
    ASSERT_TRUE(enc->start());
    EXPECT_EQ(enc->getRtpTsMultiplier(), 8);
    std::vector<int16_t> silence(160, 0);
    uint8_t out[IEncoder::MAX_PAYLOAD_BYTES];
    size_t samples = 0;
    enc->feed(silence.data(), 160, AudioUtils::Vad::vrUnknown);
    ASSERT_EQ(enc->extract(out, &samples), 20u);
    EXPECT_EQ(samples, 160u);
    for (size_t i = 0; i < 20; i++)
    {
        // With silent input the prediction swings around zero, so the bits alternate, and 10101010
        // is 0xAA.
        EXPECT_EQ(out[i], 0xAA) << i;
    }
    // Reported at debug level only.
    bool debugOnly = false;
    for (const auto& l : log.lines())
    {
        if (l.text == "produced 20 bytes")
        {
            debugOnly = l.level == ILogger::debug;
        }
    }
    EXPECT_TRUE(debugOnly);

    // 25 ms codes whole tens only.
    enc->setFramingMs(25);
    enc->feed(silence.data(), 160, AudioUtils::Vad::vrUnknown);
    // A full 25 ms would need 200 samples. A packet from only 160 shows that the encoder works
    // with 20 ms.
    EXPECT_EQ(enc->extract(out, &samples), 20u);
    EXPECT_EQ(samples, 160u);

    // The decoder rebuilds the encoder's prediction: a tone comes back close to its source.
    auto toneEnc = m.encoder("ctCvsd");
    ASSERT_TRUE(toneEnc->start());
    std::vector<int16_t> tone = sine(8000, 1, 440.0, 1.0, 8000.0);
    std::vector<Packet> packets = encodeAll(*toneEnc, tone, 160);
    ASSERT_EQ(packets.size(), 50u);
    auto dec = m.decoder("ctCvsd");
    ASSERT_TRUE(dec->start());
    std::vector<int16_t> back = decodeAll(*dec, packets);
    ASSERT_EQ(back.size(), tone.size());
    double err = 0, ref = 0;
    // The first 800 samples, 100 ms, are left out so that the start of the adaptation does not
    // count.
    for (size_t i = 800; i < back.size(); i++)
    {
        // One factor is cast to double because the square of a 16-bit difference can overflow an
        // int.
        err += (back[i] - tone[i]) * static_cast<double>(back[i] - tone[i]);
        ref += tone[i] * static_cast<double>(tone[i]);
    }
    // 3 dB means the error holds about half the power of the source at most. Samples are compared
    // at equal indices, so a delay in the codec would also lower this figure.
    EXPECT_GT(10.0 * std::log10(ref / err), 3.0);
}
