/*
 * Pins down how AudioUtils::Agc buffers samples and how much it raises quiet speech. Samples go in
 * through feed in blocks of any size and leave through extract once a whole 10 ms frame has
 * gathered, counted over all channels. A successful initialize must come first and sets the size
 * of that frame. The tests use fixed sample counts for the buffering, and real speech, measured
 * here and again by sox, for the gain.
 */
#include "Agc.h"
#include "AudioFixtures.h"

#include <gtest/gtest.h>

#include <vector>

using AudioUtils::Agc;
using namespace AudioFixtures;

namespace
{
    // The engine's settings for a microphone: adaptive digital with the policy's default levels.
    bool initDefault(Agc& agc, int rate, int channels)
    {
        return agc.initialize(rate, channels, Agc::adaptiveDigital, 0, 255, 25, false, 3);
    }
}

TEST(AgcTest, OutputComesInWholeFrames)
{
    std::vector<int16_t> ramp(400);
    for (size_t i = 0; i < ramp.size(); i++)
    {
        ramp[i] = static_cast<int16_t>(i * 13);
    }
    std::vector<int16_t> out(1000);

    Agc mono;
    ASSERT_TRUE(initDefault(mono, 8000, 1));
    // 10 ms at 8000 Hz mono is 80 samples, so 79 give nothing and the 80th releases the frame.
    mono.feed(ramp.data(), 79);
    EXPECT_EQ(mono.extract(out.data(), out.size()), 0u);
    mono.feed(ramp.data() + 79, 1);
    EXPECT_EQ(mono.extract(out.data(), out.size()), 80u);

    Agc stereo;
    ASSERT_TRUE(initDefault(stereo, 16000, 2));
    // 10 ms at 16000 Hz is 160 samples per channel, 320 for two. The 318 fed next therefore wait
    // until 2 more arrive.
    stereo.feed(ramp.data(), 320);
    EXPECT_EQ(stereo.extract(out.data(), out.size()), 320u);
    stereo.feed(ramp.data(), 318);
    EXPECT_EQ(stereo.extract(out.data(), out.size()), 0u);
    stereo.feed(ramp.data(), 2);
    // Partial extraction leaves the rest for the next call.
    EXPECT_EQ(stereo.extract(out.data(), 100), 100u);
    EXPECT_EQ(stereo.extract(out.data(), out.size()), 220u);

    // Neither a null block nor an empty one changes anything.
    Agc quiet;
    ASSERT_TRUE(initDefault(quiet, 8000, 1));
    quiet.feed(ramp.data(), 79);
    // Had either call added samples, the count would pass 80 early; 79 + 1 shows that only the
    // real ones were taken.
    quiet.feed(nullptr, 10);
    quiet.feed(ramp.data(), 0);
    quiet.feed(ramp.data(), 1);
    EXPECT_EQ(quiet.extract(out.data(), out.size()), 80u);
    EXPECT_EQ(quiet.extract(nullptr, 80), 0u);
}

TEST(AgcTest, ReinitialisingStartsOverAndBadSettingsFail)
{
    Agc agc;
    std::vector<int16_t> in(100, 500), out(400);
    ASSERT_TRUE(initDefault(agc, 8000, 1));
    agc.feed(in.data(), 50);
    // The frame grows from 80 to 320 samples here, so the first 100 yield nothing and 100 + 100 +
    // 100 + 20 yield exactly one frame.
    ASSERT_TRUE(initDefault(agc, 16000, 2));
    agc.feed(in.data(), 100);
    EXPECT_EQ(agc.extract(out.data(), out.size()), 0u) << "samples of the old settings were kept";
    agc.feed(in.data(), 100);
    agc.feed(in.data(), 100);
    agc.feed(in.data(), 20);
    EXPECT_EQ(agc.extract(out.data(), out.size()), 320u);

    Agc bad;
    EXPECT_FALSE(bad.initialize(16000, 1, static_cast<Agc::AgcMode_t>(7), 0, 255, 25, false, 3));
    bad.feed(in.data(), 100);
    EXPECT_EQ(bad.extract(out.data(), out.size()), 0u);
    EXPECT_FALSE(bad.initialize(16000, 2, Agc::adaptiveDigital, 0, 255, 25, false, 40)) << "target out of range";
    bad.feed(in.data(), 100);
    bad.feed(in.data(), 100);
    bad.feed(in.data(), 200);
    EXPECT_EQ(bad.extract(out.data(), out.size()), 0u);
    EXPECT_FALSE(bad.initialize(16000, 3, Agc::adaptiveDigital, 0, 255, 25, false, 3));
}

// Speech turned down by 26 dB comes out clearly louder, and never before its input went in.
TEST(AgcTest, QuietSpeechIsBroughtUpTowardTheTarget)
{
    TempDir dir;
    struct Format
    {
        int rate, channels;
    };
    for (const Format f : {Format{8000, 1}, Format{16000, 2}})
    {
        SCOPED_TRACE(std::to_string(f.rate) + "/" + std::to_string(f.channels));
        std::vector<int16_t> in = speech(dir, f.rate, f.channels, -26.0);
        ASSERT_GT(in.size(), static_cast<size_t>(f.rate));
        Agc agc;
        ASSERT_TRUE(initDefault(agc, f.rate, f.channels));

        // 20 ms over all channels: 8000 / 50 * 1 = 160 samples, or 16000 / 50 * 2 = 640.
        size_t block = static_cast<size_t>(f.rate / 50 * f.channels);
        std::vector<int16_t> out;
        std::vector<int16_t> area(block * 2);
        size_t fed = 0;
        for (size_t at = 0; at + block <= in.size(); at += block)
        {
            agc.feed(in.data() + at, block);
            fed += block;
            size_t n = agc.extract(area.data(), area.size());
            out.insert(out.end(), area.begin(), area.begin() + static_cast<long>(n));
            ASSERT_LE(out.size(), fed);
            ASSERT_EQ(out.size() % static_cast<size_t>(f.channels), 0u);
        }
        // At the end less than one block may still be held back, so the gain cannot come with a
        // growing delay.
        ASSERT_GT(out.size(), fed - block);

        // The first second is left for the gain to settle.
        size_t skip = static_cast<size_t>(f.rate * f.channels);
        // Input and output are measured over the same range. The output is never longer than what
        // was fed, so the range stays inside the input too.
        double before = rms(in.data() + skip, out.size() - skip);
        double after = rms(out.data() + skip, out.size() - skip);
        double gainDb = db(after / before);
        EXPECT_GT(gainDb, 6.0) << "in " << before << " out " << after;
        // Toward the target, not past full scale: the result stays well below a clipped level.
        EXPECT_LT(after, 32767.0 * 0.5);
        std::string path = dir.file("agc.raw");
        writeRaw(path, out);
        SoxStat s = stat(path, f.rate, f.channels);
        // sox gives levels as a fraction of full scale, hence the division by 32768. Twice the
        // input level is about 6 dB, the same bound as above, now read from the file.
        EXPECT_GT(s.rms, before / 32768.0 * 2.0);
    }
}
