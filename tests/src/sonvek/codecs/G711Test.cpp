/*
 * Checks G.711 from the conversion tables up to decoding for a wideband engine. The tables are
 * compared with the output of Python's audioop, the packets with the tables' own conversion
 * functions, and the resampled audio with measurements by sox. The fixture fills the tables before
 * each test, which the direct table lookups here depend on. The outside tools exchange data with
 * the tests through raw files in a temporary directory.
 */
#include "CodecTestSupport.h"
#include "G711Codec.h"

#include "../../sonvek/audio/AudioFixtures.h"

#include <gtest/gtest.h>

using namespace CodecTest;

namespace
{
    class G711Test : public CodecFixture
    {
    };

    // A file that can't be opened gives an empty vector, which the size checks after each call
    // turn into a test failure.
    std::vector<uint8_t> readAll(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
}

TEST_F(G711Test, TablesEqualAnIndependentImplementation)
{
    // Python's audioop, a G.711 implementation of its own, over every 16-bit sample and every code.
    AudioFixtures::TempDir dir;
    int rc = 0;
    // Needs a python3 that still has the audioop module. The script changes into the temporary
    // directory first, so its four bare file names end up there.
    std::string said = AudioFixtures::run(
        "cd '" + dir.path + "' && python3 -W ignore -c \"import audioop,struct; "
        "lin=struct.pack('<65536h',*range(-32768,32768)); codes=bytes(range(256)); "
        "open('ulaw','wb').write(audioop.lin2ulaw(lin,2)); open('alaw','wb').write(audioop.lin2alaw(lin,2)); "
        "open('ulin','wb').write(audioop.ulaw2lin(codes,2)); open('alin','wb').write(audioop.alaw2lin(codes,2))\"",
        &rc);
    ASSERT_EQ(rc, 0) << said;
    std::vector<uint8_t> ulaw = readAll(dir.file("ulaw"));
    std::vector<uint8_t> alaw = readAll(dir.file("alaw"));
    ASSERT_EQ(ulaw.size(), 65536u);
    ASSERT_EQ(alaw.size(), 65536u);
    for (int s = -32768; s < 32768; s++)
    {
        // The table is indexed by the sample's bit pattern, while the file runs in numeric order
        // from -32768. For s = -1 that is table index 65535 but file byte 32767.
        uint16_t index = static_cast<uint16_t>(s);
        ASSERT_EQ(linear_to_ulaw[index], ulaw[static_cast<size_t>(s + 32768)]) << s;
        ASSERT_EQ(linear_to_alaw[index], alaw[static_cast<size_t>(s + 32768)]) << s;
    }
    std::vector<uint8_t> ulin = readAll(dir.file("ulin"));
    std::vector<uint8_t> alin = readAll(dir.file("alin"));
    ASSERT_EQ(ulin.size(), 512u);
    ASSERT_EQ(alin.size(), 512u);
    for (int c = 0; c < 256; c++)
    {
        // The linear values are stored as two bytes, low byte first. For code 0 of u-law the bytes
        // 0x84 0x82 make 33412, and the cast to int16_t turns that into -32124.
        EXPECT_EQ(ulaw_to_linear[c], static_cast<int16_t>(ulin[2 * c] | (ulin[2 * c + 1] << 8))) << c;
        EXPECT_EQ(alaw_to_linear[c], static_cast<int16_t>(alin[2 * c] | (alin[2 * c + 1] << 8))) << c;
    }

    EXPECT_EQ(linear2ulaw(0), 0xFF);
    EXPECT_EQ(linear2alaw(0), 0xD5);
    EXPECT_EQ(ulaw2linear(0xFF), 0);
    // A-law has no level at zero: silence is coded as 0xD5 and comes back as 8, the smallest
    // positive value.
    EXPECT_EQ(alaw2linear(0xD5), 8);
    EXPECT_EQ(linear_to_alaw[0x8000], linear2alaw(-32768));
    EXPECT_EQ(linear_to_ulaw[0x8000], linear2ulaw(-32768));
    // Transcoding between the laws keeps the decoded value within the coarser law's step.
    for (int c = 0; c < 256; c++)
    {
        int direct = ulaw2linear(static_cast<uint8_t>(c));
        int via = alaw2linear(ulaw2alaw(static_cast<uint8_t>(c)));
        // The allowed error grows with the level, as the steps of both laws do: 16 for quiet
        // codes, and 32124 / 16 = 2007 for the loudest one.
        EXPECT_LE(std::abs(direct - via), std::max(16, std::abs(direct) / 16)) << c;
    }
}

TEST_F(G711Test, PacketsCarryOneCodePerSample)
{
    BuiltInMap m({8000, 1});
    std::vector<int16_t> tone = sine(8000, 1, 440.0, 0.06);
    uint8_t out[IEncoder::MAX_PAYLOAD_BYTES];
    size_t samples = 0;

    for (uint16_t framing : {20, 30})
    {
        SCOPED_TRACE(framing);
        auto enc = m.encoder("ctG711alaw", framing);
        ASSERT_TRUE(enc->start());
        // Engine and codec are both 8 kHz mono here, so no converter is set up and the codes can
        // be compared with the input sample by sample.
        EXPECT_EQ(enc->getResampler(), nullptr);
        EXPECT_EQ(enc->getRtpTsMultiplier(), 8);
        EXPECT_EQ(enc->getSmoothingTxMs(), framing);
        size_t n = static_cast<size_t>(framing) * 8;
        enc->feed(tone.data(), n, AudioUtils::Vad::vrUnknown);
        // One byte per sample means that n is the payload length and the sample count at once: 160
        // for 20 ms, 240 for 30 ms. The second extract below shows that nothing is left over.
        ASSERT_EQ(enc->extract(out, &samples), n);
        EXPECT_EQ(samples, n);
        for (size_t i = 0; i < n; i++)
        {
            ASSERT_EQ(out[i], linear2alaw(tone[i])) << i;
        }
        EXPECT_EQ(enc->extract(out, &samples), 0u);
    }

    auto dec = m.decoder("ctG711ulaw");
    ASSERT_TRUE(dec->start());
    // 161 bytes is not a whole number of frames, and the decoder has to take any length. The
    // values wrap at 256, so the last one is 1120 - 1024 = 96.
    std::vector<uint8_t> payload(161);
    for (size_t i = 0; i < payload.size(); i++)
    {
        payload[i] = static_cast<uint8_t>(i * 7);
    }
    std::vector<int16_t> pcm(400);
    ASSERT_EQ(dec->decode(payload.data(), payload.size(), pcm.data(), pcm.size()), 161);
    EXPECT_EQ(pcm[160], ulaw2linear(payload[160]));
    // An empty payload gives no samples but does not count as a decoding failure.
    EXPECT_EQ(dec->decode(payload.data(), 0, pcm.data(), pcm.size()), 0);
    EXPECT_EQ(dec->getDecodingFailureReason(), IDecoder::dfNone);
}

// A narrowband talker decoded for a wideband engine goes through the decoders' converter: tones
// across the telephone band, encoded by sox, keep their frequency and level, as sox measures them.
TEST_F(G711Test, DecodingForAWidebandEngineKeepsTheTelephoneBand)
{
    AudioFixtures::TempDir dir;
    BuiltInMap m({16000, 2});
    // 300 and 3400 Hz are the edges of the telephone band, where a converter's filter is most
    // likely to lose level.
    for (int hz : {300, 1000, 3400})
    {
        SCOPED_TRACE(hz);
        const std::string ulawPath = dir.file("tone.ulaw");
        int rc = 0;
        std::string said = AudioFixtures::run("sox -n -r 8000 -c 1 -e u-law -b 8 -t raw '" + ulawPath + "' synth 2 sine "
                                                  + std::to_string(hz) + " vol 0.5",
                                              &rc);
        ASSERT_EQ(rc, 0) << said;
        std::vector<uint8_t> codes = readAll(ulawPath);
        ASSERT_EQ(codes.size(), 16000u);
        // The same codes decoded directly at 8 kHz serve as the reference, so the loss from u-law
        // itself is in both measurements and only the conversion is judged.
        std::vector<int16_t> reference;
        for (uint8_t c : codes)
        {
            reference.push_back(ulaw2linear(c));
        }

        // A new decoder for each tone keeps the converter's history of the previous one out of the
        // result.
        auto dec = m.decoder("ctG711ulaw");
        ASSERT_TRUE(dec->start());
        std::vector<Packet> packets;
        // 16000 codes divide into exactly 100 packets of 160, so at + 160 never passes the end.
        for (size_t at = 0; at < codes.size(); at += 160)
        {
            packets.push_back({std::vector<uint8_t>(codes.begin() + static_cast<long>(at),
                                                    codes.begin() + static_cast<long>(at + 160)),
                               160});
        }
        std::vector<int16_t> decoded = decodeAll(*dec, packets);
        // Two seconds at 16 kHz stereo, less what the converter still holds back.
        EXPECT_GT(decoded.size(), 64000u * 97 / 100);
        EXPECT_LE(decoded.size(), 64000u);

        AudioFixtures::writeRaw(dir.file("ref.raw"), reference);
        AudioFixtures::writeRaw(dir.file("out.raw"), decoded);
        AudioFixtures::SoxStat ref = AudioFixtures::stat(dir.file("ref.raw"), 8000, 1);
        AudioFixtures::SoxStat got = AudioFixtures::stat(dir.file("out.raw"), 16000, 2);
        ASSERT_TRUE(ref.ok && got.ok);
        // The tone's own share of the output's power: aliases, images and distortion lower it.
        std::vector<int16_t> left = firstChannel(decoded, 2);
        double re = 0.0, im = 0.0, power = 0.0;
        // Skips the first 100 ms, where the converter is still filling up.
        for (size_t i = 1600; i < left.size(); i++)
        {
            const double t = static_cast<double>(i) / 16000.0;
            re += left[i] * std::cos(2.0 * M_PI * hz * t);
            im += left[i] * std::sin(2.0 * M_PI * hz * t);
            power += static_cast<double>(left[i]) * left[i];
        }
        const double n = static_cast<double>(left.size() - 1600);
        // For a pure sine of amplitude A, re * re + im * im is (A * n / 2) squared and the power
        // sum is A * A * n / 2, so the share comes to 1. Using both cosine and sine makes it
        // independent of the phase, and so of the converter's delay.
        const double toneShare = 2.0 * (re * re + im * im) / n / power;
        EXPECT_GT(toneShare, 0.98);
        // 1 dB either way allows an rms ratio from about 0.89 to 1.12.
        EXPECT_LT(std::fabs(AudioFixtures::db(got.rms / ref.rms)), 1.0) << "rms " << got.rms << " against " << ref.rms;
    }
}
