/*
 * Drives the converter with interleaved samples and checks the count it returns, the samples it
 * writes and the limit it must respect. Exact arrays are compared where only the channel layout
 * changes; where the rate changes, the converter delays and filters the signal, so totals,
 * frequency and level are checked within tolerances. A converter is fed successive blocks through
 * one object, since its state carries over from call to call.
 */
#include "AudioFixtures.h"
#include "AudioUtils.h"
#include "Resampler.h"

#include <gtest/gtest.h>

#include <vector>

using AudioUtils::Resampler;
using namespace AudioFixtures;

TEST(ResamplerTest, SameRateLayoutsAndCounts)
{
    {
        Resampler r(16000, 1, 16000, 2);
        const int16_t in[] = {1, 2, 3};
        int16_t out[6] = {};
        EXPECT_EQ(r.process(in, 3, out, 6), 6u);
        EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{1, 1, 2, 2, 3, 3}));

        // The output area may be the input area itself.
        int16_t shared[6] = {4, 5, 6};
        // Three samples widen to six over their own storage, so the conversion must not overwrite
        // input it has yet to read.
        EXPECT_EQ(r.process(shared, 3, shared, 6), 6u);
        EXPECT_EQ(std::vector<int16_t>(shared, shared + 6), (std::vector<int16_t>{4, 4, 5, 5, 6, 6}));

        // A short output area is filled with whole frames and no further.
        int16_t small[5] = {0, 0, 0, 0, 99};
        // Room for 4 samples holds two stereo frames, so the third input sample is not written and
        // the 99 behind the limit survives.
        EXPECT_EQ(r.process(in, 3, small, 4), 4u);
        EXPECT_EQ(small[4], 99);
    }
    {
        Resampler r(16000, 2, 16000, 1);
        const int16_t in[] = {3, 4, -3, -4};
        int16_t out[2] = {};
        EXPECT_EQ(r.process(in, 4, out, 2), 2u);
        EXPECT_EQ(out[0], 3);
        EXPECT_EQ(out[1], -3);
    }
    {
        Resampler r(16000, 1, 16000, 1);
        const int16_t in[160] = {};
        int16_t out[320] = {};
        // Identical formats give 0 despite input and ample room, so a caller must not read 0 as a
        // sign that the input was empty.
        EXPECT_EQ(r.process(in, 160, out, 320), 0u);
    }
}

TEST(ResamplerTest, OutputCountsFollowTheRatioAndTheCap)
{
    struct CountCase
    {
        const char* name;
        int inRate, inCh, outRate, outCh;
        size_t block;           // input samples per call
        size_t maxOut;          // room given per call
        size_t perCallCap;      // no call may return more
    };
    // The largest output per call is about 640 samples, so room for 4000 does not limit the first
    // four rows. The last row would need 640 but gets 7; a stereo frame takes two samples, so at
    // most 6 may be returned.
    const CountCase cases[] = {
        {"8000 mono up to 16000 mono", 8000, 1, 16000, 1, 160, 4000, 4000},
        {"8000 mono up to 16000 stereo", 8000, 1, 16000, 2, 160, 4000, 4000},
        {"16000 stereo down to 8000 mono", 16000, 2, 8000, 1, 640, 4000, 4000},
        {"48000 stereo down to 16000 stereo", 48000, 2, 16000, 2, 1920, 4000, 4000},
        {"stereo output capped to whole frames", 8000, 1, 16000, 2, 160, 7, 6},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Resampler r(c.inRate, c.inCh, c.outRate, c.outCh);
        std::vector<int16_t> in(c.block, 1000);
        // The 16 extra elements lie behind the room given and hold a marker, so writing past
        // maxOut changes out[c.maxOut].
        std::vector<int16_t> out(c.maxOut + 16, 0x5a5a);
        size_t total = 0;
        const size_t calls = 100;
        for (size_t i = 0; i < calls; i++)
        {
            size_t n = r.process(in.data(), in.size(), out.data(), c.maxOut);
            EXPECT_LE(n, c.perCallCap);
            EXPECT_EQ(n % static_cast<size_t>(c.outCh), 0u);
            EXPECT_EQ(out[c.maxOut], 0x5a5a) << "wrote past the room given";
            total += n;
        }
        // The capped row discards output by design, so its total says nothing about the ratio. For
        // the first row the expected total is 160 * 100 * 16000 / 8000 = 32000, accepted above
        // 28800 and up to 32320.
        if (c.maxOut >= 4000)
        {
            // After the converter's start-up delay the stream keeps the rate ratio.
            double expected = static_cast<double>(c.block * calls) / c.inCh * c.outRate / c.inRate * c.outCh;
            EXPECT_GT(static_cast<double>(total), expected * 0.9);
            EXPECT_LE(static_cast<double>(total), expected * 1.01);
        }
    }
}

// The two rates differ, so the 0 comes from the missing input and not from the identical-format
// case.
TEST(ResamplerTest, EmptyAndNullInputGiveNothing)
{
    Resampler r(8000, 1, 16000, 1);
    int16_t out[16] = {};
    EXPECT_EQ(r.process(nullptr, 160, out, 16), 0u);
    const int16_t in[4] = {1, 2, 3, 4};
    EXPECT_EQ(r.process(in, 0, out, 16), 0u);
}

// Tones made by sox pass through the converter block by block, in each direction between the
// engine's format and a device's or a codec's; sox then reports frequency and level of the result.
TEST(ResamplerTest, TonesKeepFrequencyAndLevelBothWays)
{
    TempDir dir;
    const int engineRate = 16000;
    const int engineChannels = 2;
    struct Format
    {
        int rate, channels;
    };
    const Format others[] = {{8000, 1}, {8000, 2}, {16000, 1}, {48000, 1}, {48000, 2}};

    // The lambda must return void for ASSERT_FALSE to compile inside it; a failed assertion leaves
    // only this conversion, and the loop goes on with the next.
    auto convert = [&](const Format& from, const Format& to) {
        SCOPED_TRACE(std::to_string(from.rate) + "/" + std::to_string(from.channels) + " -> "
                     + std::to_string(to.rate) + "/" + std::to_string(to.channels));
        std::vector<int16_t> in = tone(dir, from.rate, from.channels);
        ASSERT_FALSE(in.empty());
        // Measures the file tone() has just written, so the level is compared with the real source
        // and not with a nominal value.
        SoxStat ref = stat(dir.file("tone_" + std::to_string(from.rate) + "_" + std::to_string(from.channels) + ".raw"),
                           from.rate, from.channels);

        Resampler r(from.rate, from.channels, to.rate, to.channels);
        size_t block = AudioUtils::getBufferSamplesCountFor(from.rate, from.channels, 20);
        // Twice the nominal 20 ms leaves space for calls that return more than their share; a
        // tight limit could cut samples and spoil the count.
        size_t room = AudioUtils::getBufferSamplesCountFor(to.rate, to.channels, 20) * 2;
        std::vector<int16_t> out;
        std::vector<int16_t> area(room);
        for (size_t at = 0; at + block <= in.size(); at += block)
        {
            size_t n = r.process(in.data() + at, block, area.data(), room);
            out.insert(out.end(), area.begin(), area.begin() + static_cast<long>(n));
        }
        // From 8000 mono to 16000 stereo, 16000 samples should become 64000; the bounds then
        // accept more than 62080 and at most 64064.
        double expected = static_cast<double>(in.size()) / from.channels * to.rate / from.rate * to.channels;
        EXPECT_GT(static_cast<double>(out.size()), expected * 0.97);
        EXPECT_LE(static_cast<double>(out.size()), expected * 1.001);

        std::string path = dir.file("out.raw");
        // Opening the file for writing truncates it, so the shared name keeps nothing of a longer
        // earlier result.
        writeRaw(path, out);
        SoxStat got = stat(path, to.rate, to.channels);
        EXPECT_NEAR(got.frequency, 440.0, 15.0);
        // One decibel either way allows a ratio from about 0.89 to 1.12.
        EXPECT_LT(std::fabs(db(got.rms / ref.rms)), 1.0) << "rms " << got.rms << " against " << ref.rms;
    };

    for (const auto& f : others)
    {
        convert(f, {engineRate, engineChannels});
        convert({engineRate, engineChannels}, f);
    }
}
