/*
 * Checks the sample helpers against small hand-computed arrays, so that rounding, saturation and
 * the extent of each write are pinned to exact values. In-place operations run from one table,
 * each on a fresh copy of its input; copying conversions, buffer sizes and measurements have tests
 * of their own. Counts differ between the helpers: some take samples per channel and others the
 * interleaved total, and the expected arrays show which is meant.
 */
#include "AudioUtils.h"
#include "Denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

using namespace AudioUtils;

namespace
{
    typedef std::vector<int16_t> Pcm;

    // One operation on a buffer and the whole buffer expected afterwards; elements beyond the
    // processed count act as guards, since they are compared too.
    struct InPlaceCase
    {
        const char* name;
        Pcm input;
        std::function<void(int16_t*)> op;
        Pcm expected;
    };
}

TEST(AudioUtilsTest, MixingGainVolumeAndLayoutSaturateAndTruncate)
{
    const Pcm loud = {30000, -30000, 100, -100};
    // Worked values: gain 50 turns 3 into 4.5, stored as 4. Mono volume averages 100 and 51 to 75
    // after truncation, so 1000 becomes 750. The right channel at 50 turns -999 into -499.
    // Widening three samples in place must start at the last one, because writing the first pair
    // would overwrite the second sample before it is read. Narrowing 3, 4 gives 3 and leaves the
    // two trailing elements as they were.
    const InPlaceCase cases[] = {
        {"mix saturates both ways", {30000, -30000, 5, -5},
         [&](int16_t* d) { mixAudio(loud.data(), d, 4); }, {32767, -32768, 105, -105}},
        {"mono mix is the same sum", {1, 2}, [](int16_t* d) { const int16_t s[] = {10, 20}; mixMonoAudio(s, d, 2); },
         {11, 22}},
        {"stereo mix covers both channels", {1, 2, 3, 4},
         [](int16_t* d) { const int16_t s[] = {10, 20, 30, 40}; mixStereoAudio(s, d, 2); }, {11, 22, 33, 44}},
        {"gain 0 leaves samples", {1000, -7}, [](int16_t* d) { applyGain(d, 2, 1, 0); }, {1000, -7}},
        {"gain 50 scales by 1.5 and saturates", {1000, 30000, -30000, 3},
         [](int16_t* d) { applyGain(d, 2, 2, 50); }, {1500, 32767, -32768, 4}},
        {"gain -100 silences", {1000, -1000}, [](int16_t* d) { applyGain(d, 2, 1, -100); }, {0, 0}},
        {"gain covers count times channels only", {100, 100, 100},
         [](int16_t* d) { applyGain(d, 1, 2, 100); }, {200, 200, 100}},
        {"volume 0 and 0 silences count times channels", {5, 6, 7, 8, 9},
         [](int16_t* d) { applyVolume(d, 2, 2, 0, 0); }, {0, 0, 0, 0, 9}},
        {"volume 100 and 100 leaves samples", {5, -6}, [](int16_t* d) { applyVolume(d, 1, 2, 100, 100); }, {5, -6}},
        {"stereo volume halves only the right", {1000, 1000, -999, -999},
         [](int16_t* d) { applyVolume(d, 2, 2, 100, 50); }, {1000, 500, -999, -499}},
        {"stereo volume saturates", {20000, 20000}, [](int16_t* d) { applyVolume(d, 1, 2, 200, 100); },
         {32767, 20000}},
        {"mono volume takes the truncated mean", {1000, -1000},
         [](int16_t* d) { applyVolume(d, 2, 1, 100, 51); }, {750, -750}},
        {"in-place stereo doubles from the end", {1, 2, 3, 0, 0, 0}, [](int16_t* d) { inflateToStereo(d, 3); },
         {1, 1, 2, 2, 3, 3}},
        {"in-place mono truncates toward zero", {3, 4, -3, -4}, [](int16_t* d) { deflateToMono(d, 4); },
         {3, -3, -3, -4}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The copy keeps the table constant and gives the operation a buffer it may write to.
        Pcm buf = c.input;
        c.op(buf.data());
        EXPECT_EQ(buf, c.expected);
    }
}

// There is nothing to compare: returning without a crash is the result. The count of 10 is not
// zero, so the null pointer itself has to stop the work, for silencing as well as for scaling.
TEST(AudioUtilsTest, NullSamplesAreLeftAlone)
{
    applyVolume(nullptr, 10, 2, 0, 0);
    applyVolume(nullptr, 10, 2, 40, 60);
    applyGain(nullptr, 10, 2, 50);
}

TEST(AudioUtilsTest, CopyingLayoutConversions)
{
    const int16_t mono[] = {1, -2, 3};
    int16_t stereo[6] = {};
    inflateToStereo(mono, stereo, 3);
    EXPECT_EQ(Pcm(stereo, stereo + 6), (Pcm{1, 1, -2, -2, 3, 3}));

    const int16_t inter[] = {10, 20, -5, 6, 7, -8};
    int16_t left[3] = {}, right[3] = {}, back[6] = {};
    // The count is the interleaved total of 6, while createStereo below takes the 3 samples per
    // channel.
    splitStereo(inter, 6, left, right);
    EXPECT_EQ(Pcm(left, left + 3), (Pcm{10, -5, 7}));
    EXPECT_EQ(Pcm(right, right + 3), (Pcm{20, 6, -8}));
    createStereo(left, right, 3, back);
    EXPECT_EQ(Pcm(back, back + 6), Pcm(inter, inter + 6));

    int16_t down[3] = {};
    deflateToMono(inter, 6, down);
    // The pairs average to 15, 0.5 and -0.5; both halves become 0, where rounding down would make
    // the last one -1.
    EXPECT_EQ(Pcm(down, down + 3), (Pcm{15, 0, 0}));

    // The float overloads need the same spare room, here the two trailing zeros; these values
    // average exactly in binary.
    std::vector<float> f = {0.5f, 0.25f, 0.0f, 0.0f};
    inflateToStereo(f.data(), 2);
    EXPECT_EQ(f, (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f}));
    deflateToMono(f.data(), 4);
    EXPECT_FLOAT_EQ(f[0], 0.5f);
    EXPECT_FLOAT_EQ(f[1], 0.25f);
}

TEST(AudioUtilsTest, BufferArithmetic)
{
    struct SizeCase
    {
        int rate, channels;
        size_t ms, samples;
    };
    // Sample counts include the channels: 16000 Hz, 2 channels and 50 ms give 16000 * 2 * 50 /
    // 1000 = 1600. The rows come out whole, so converting back returns the same milliseconds.
    const SizeCase cases[] = {
        {16000, 1, 20, 320}, {8000, 2, 20, 320}, {16000, 2, 50, 1600}, {48000, 2, 20, 1920}, {44100, 1, 10, 441},
        {44100, 2, 20, 1764},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
        EXPECT_EQ(getBufferSamplesCountFor(c.rate, c.channels, c.ms), c.samples);
        EXPECT_EQ(getBufferMsFor(c.rate, c.channels, c.samples), c.ms);
    }
    // A part of a millisecond is dropped, not rounded.
    EXPECT_EQ(getBufferMsFor(8000, 1, 159), 19u);
    // 20 ms at 11025 Hz is 220.5 samples, cut to 220; those last 19.95 ms, cut to 19, so the round
    // trip can lose a millisecond.
    EXPECT_EQ(getBufferSamplesCountFor(11025, 1, 20), 220u);
    EXPECT_EQ(getBufferMsFor(11025, 1, 220), 19u);
    // A rate of 0 must give 0 instead of dividing by it.
    EXPECT_EQ(getBufferMsFor(0, 2, 320), 0u);
}

TEST(AudioUtilsTest, MeasurementsAndNoise)
{
    const int16_t square[] = {1000, -1000, 1000, -1000};
    EXPECT_DOUBLE_EQ(powerOfAudioFrame(square, 4), 1000.0);
    const int16_t mixed[] = {3, 4};
    // The result is a root mean square: (9 + 16) / 2 = 12.5 before the root.
    EXPECT_DOUBLE_EQ(powerOfAudioFrame(mixed, 2), std::sqrt(12.5));
    EXPECT_DOUBLE_EQ(powerOfAudioFrame(square, 0), 0.0);

    FrameData fd;
    int16_t frame[] = {-200, 100, 400};
    fd.calculate(frame, 3);
    // The pointer is kept, not a copy of the samples, so the buffer must live as long as fd.frame
    // is read.
    EXPECT_EQ(fd.frame, frame);
    EXPECT_EQ(fd.numSamples, 3u);
    EXPECT_EQ(fd.maxVal, 400);
    EXPECT_EQ(fd.minVal, -200);
    EXPECT_DOUBLE_EQ(fd.avgVal, 100.0);
    EXPECT_DOUBLE_EQ(fd.amplitude, 400.0 / 32767.0);
    EXPECT_DOUBLE_EQ(fd.db, 20.0 * std::log10(400.0 / 32767.0));
    int16_t negative[] = {-5, -9};
    // Reusing fd also shows that the extremes start over on each call: maxVal falls from 400 to 0.
    fd.calculate(negative, 2);
    EXPECT_EQ(fd.maxVal, 0);                // never below 0
    int16_t positive[] = {5, 9};
    fd.calculate(positive, 2);
    EXPECT_EQ(fd.minVal, 0);                // never above 0

    // The fill of 12345 lies far outside the allowed range, so a sample left unwritten would fail
    // the upper bound.
    std::vector<int16_t> noise(4000, 12345);
    createWhiteNoise(noise.data(), noise.size(), 1);
    int16_t lo = 0, hi = 0;
    for (int16_t s : noise)
    {
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    EXPECT_GE(lo, -65);
    EXPECT_LE(hi, 65);
    // The inner bounds reject a result that is silent or leans to one side, which the outer bounds
    // alone would accept.
    EXPECT_LT(lo, -40);
    EXPECT_GT(hi, 40);
    std::vector<int16_t> untouched(8, 7);
    // Level 0 leaves the buffer as it was; it does not write silence.
    createWhiteNoise(untouched.data(), untouched.size(), 0);
    EXPECT_EQ(untouched, std::vector<int16_t>(8, 7));

    // With no setup call made, process reports 0 samples and must leave the input unchanged.
    Denoiser dn;
    int16_t keep[] = {1, 2, 3};
    EXPECT_EQ(dn.process(keep, 3), 0u);
    EXPECT_EQ(Pcm(keep, keep + 3), (Pcm{1, 2, 3}));
}
