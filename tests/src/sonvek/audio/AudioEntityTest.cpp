/*
 * Tests what AudioEntity gives its device classes: format settings with their limits, a power
 * meter over a sliding window, owned processing parts and a raw dump file. Two minimal subclasses
 * stand for an input and an output device, with start and stop doing nothing, so the base is
 * exercised without audio hardware. The settings feed the later steps: rate, channels and buffer
 * length determine the frame sizes used by the resampler.
 */
#include "AudioEntity.h"
#include "AudioFixtures.h"

#include <gtest/gtest.h>

#include <vector>

using namespace AudioFixtures;
using Dir = ConfigurationObjects::AudioDeviceDescriptor;

namespace
{
    // The two device families change the base's defaults the same way.
    class TestInput : public AudioEntity
    {
    public:
        TestInput()
        {
            setChannels(1);
            setDirection(Dir::dirInput);
        }
        bool start() override { return true; }
        void stop() override {}
        // Lets a test push samples into the dump file the way a device would on capture.
        void capture(const int16_t* s, size_t n) { saveSamples(s, n); }
    };

    class TestOutput : public AudioEntity
    {
    public:
        TestOutput()
        {
            setChannels(2);
            setDirection(Dir::dirOutput);
        }
        bool start() override { return true; }
        void stop() override {}
    };
}

TEST(AudioEntityTest, DefaultsAndBufferSettings)
{
    TestInput in;
    EXPECT_EQ(in.getSamplingRate(), 16000);
    EXPECT_EQ(in.getChannels(), 1);
    EXPECT_EQ(in.getDirection(), Dir::dirInput);
    TestOutput out;
    EXPECT_EQ(out.getSamplingRate(), 16000);
    EXPECT_EQ(out.getChannels(), 2);
    EXPECT_EQ(out.getDirection(), Dir::dirOutput);
    EXPECT_EQ(out.getBoostPercentage(), 0);
    EXPECT_EQ(out.getUsageCount(), 0);
    EXPECT_TRUE(out.getAllowOperation());
    EXPECT_FALSE(out.isFaulted());

    struct BufferCase
    {
        int given;
        size_t ms, count;
    };
    // Zero and negative values fall back to 50 ms and 3 buffers, while 20 is taken as given for
    // both settings.
    for (const BufferCase c : {BufferCase{0, 50, 3}, BufferCase{-5, 50, 3}, BufferCase{20, 20, 20}})
    {
        SCOPED_TRACE(c.given);
        out.setMsPerBuffer(c.given);
        out.setBufferCount(c.given);
        EXPECT_EQ(out.getMsPerBuffer(), c.ms);
        EXPECT_EQ(out.getBufferCount(), c.count);
    }

    out.notifyOfFault();
    EXPECT_TRUE(out.isFaulted());
    EXPECT_GT(out.getFaultTs(), 0u);
    out.clearFault();
    EXPECT_FALSE(out.isFaulted());
}

// A bad device list must not reach the buffer arithmetic: rates under 1000 Hz, no channels and an
// empty power window are refused and the earlier values kept.
TEST(AudioEntityTest, RefusesFormatsThatWouldDivideByZero)
{
    TestOutput e;
    // 999 is the last refused rate and 1000, set below, the first accepted one. After every
    // refusal the rate must still be 16000.
    for (int rate : {0, -16000, 999})
    {
        SCOPED_TRACE(rate);
        EXPECT_FALSE(e.setSamplingRate(rate));
        EXPECT_EQ(e.getSamplingRate(), 16000);
    }
    EXPECT_TRUE(e.setSamplingRate(1000));
    EXPECT_EQ(e.getSamplingRate(), 1000);
    for (int ch : {0, -1})
    {
        EXPECT_FALSE(e.setChannels(ch));
        EXPECT_EQ(e.getChannels(), 2);
    }
    EXPECT_FALSE(e.allocatePowerTracker(0));
    EXPECT_FALSE(e.hasPowerTracker());
    // With no tracker allocated, feeding is ignored, even with a null pointer, and the power reads
    // 0.
    e.feedPowerTracker(nullptr, 10);
    EXPECT_EQ(e.getPowerTrackerPower(), 0.0);
}

TEST(AudioEntityTest, PowerTrackerKeepsTheLastWindow)
{
    TestOutput e;
    EXPECT_EQ(e.getPowerTrackerPower(), 0.0);
    ASSERT_TRUE(e.allocatePowerTracker(4));
    EXPECT_EQ(e.getPowerTrackerPower(), 0.0);

    const int16_t ramp[] = {1, 2, 3, 4, 5};
    // Five samples go into a window of four, so the 1 drops out: (4 + 9 + 16 + 25) / 4 = 54 / 4 =
    // 13.5.
    e.feedPowerTracker(ramp, 5);
    EXPECT_DOUBLE_EQ(e.getPowerTrackerPower(), 13.5);     // 4, 9, 16, 25
    e.resetPowerTracker();
    EXPECT_EQ(e.getPowerTrackerPower(), 0.0);

    // The sum of four full-scale squares needs more than 32 bits.
    const int16_t full[] = {32767, 32767, 32767, 32767};
    e.feedPowerTracker(full, 4);
    EXPECT_DOUBLE_EQ(e.getPowerTrackerPower(), 32767.0 * 32767.0);
    const int16_t low[] = {-32768, -32768, -32768, -32768};
    // No reset in between: four new samples push out the four old ones. Each square is 2^30, so
    // their sum is 2^32, which would wrap to 0 in an unsigned 32-bit total.
    e.feedPowerTracker(low, 4);
    EXPECT_DOUBLE_EQ(e.getPowerTrackerPower(), 32768.0 * 32768.0);

    // A partly filled window averages over what it holds.
    ASSERT_TRUE(e.allocatePowerTracker(AudioEntity::DEFAULT_WINDOWED_PCM_POWER_FRAME_SAMPLES));
    const int16_t two[] = {3, -3};
    e.feedPowerTracker(two, 2);
    // (9 + 9) / 2 = 9. Dividing by the size of the window instead of the two samples held would
    // give far less.
    EXPECT_DOUBLE_EQ(e.getPowerTrackerPower(), 9.0);
    e.releasePowerTracker();
    EXPECT_FALSE(e.hasPowerTracker());
}

TEST(AudioEntityTest, OwnedPartsAreReplacedNotStacked)
{
    TestInput e;
    // Zero selects the 50 ms default, on which the frame size below rests: 16000 * 50 / 1000 * 2
    // channels = 1600 samples.
    e.setMsPerBuffer(0);
    e.createResampler(48000, 2, 16000, 2);
    AudioUtils::Resampler* first = e.getResampler();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(e.getResamplerOutputFrameSamples(), 1600u);
    // Only the input side changes, so the output frame stays at 1600; the input rate of 8000 shows
    // that the first resampler was replaced.
    e.createResampler(8000, 1, 16000, 2);
    ASSERT_NE(e.getResampler(), nullptr);
    EXPECT_EQ(e.getResampler()->getInputRate(), 8000);
    EXPECT_EQ(e.getResamplerOutputFrameSamples(), 1600u);
    // The work area holds two output frames: a 50 ms block converted fits with room to spare.
    std::vector<int16_t> block(400, 100);
    // 400 samples are 50 ms at 8000 Hz mono and become about 1600 at 16000 Hz stereo, half of the
    // 3200 the work area holds.
    size_t n = e.getResampler()->process(block.data(), block.size(), e.getResamplingWorkArea(),
                                         e.getResamplerOutputFrameSamples() * 2);
    EXPECT_LE(n, 3200u);
    e.cleanupResampler();
    EXPECT_EQ(e.getResampler(), nullptr);
    EXPECT_EQ(e.getResamplingWorkArea(), nullptr);
    EXPECT_EQ(e.getResamplerOutputFrameSamples(), 0u);

    e.createAgc(16000, 2, AudioUtils::Agc::adaptiveDigital, 0, 255, 25, false, 3);
    EXPECT_NE(e.getAgc(), nullptr);
    // Three channels are refused, and the working gain control from the call before must be gone
    // as well.
    e.createAgc(16000, 3, AudioUtils::Agc::adaptiveDigital, 0, 255, 25, false, 3);
    EXPECT_EQ(e.getAgc(), nullptr) << "a failed gain control leaves none";

    e.createDenoiser();
    e.createDenoiser();
    EXPECT_NE(e.getDenoiser(), nullptr);
    e.cleanupDenoiser();
    EXPECT_EQ(e.getDenoiser(), nullptr);
}

// The dump file is raw PCM in the entity's format: sox plays it back with the same level, and the
// entity's destruction closes it with every sample on disk.
TEST(AudioEntityTest, DumpFilePlaysWithSox)
{
    TempDir dir;
    std::vector<int16_t> pcm = tone(dir, 16000, 1);
    std::string path = dir.file("input.pcm");
    {
        TestInput e;
        ASSERT_TRUE(e.openSaveFile(path.c_str()));
        // Opening again starts the file over.
        ASSERT_TRUE(e.openSaveFile(path.c_str()));
        // Blocks of 320 samples, 20 ms at 16000 Hz mono; the last one is cut to what remains so
        // that it does not read past the end.
        for (size_t at = 0; at < pcm.size(); at += 320)
        {
            e.capture(pcm.data() + at, std::min<size_t>(320, pcm.size() - at));
        }
    }
    // Read only after the scope above has destroyed the entity, since that is what closes the
    // file.
    EXPECT_EQ(readRaw(path), pcm);
    SoxStat s = stat(path, 16000, 1);
    // A sine peaking at half of full scale has an RMS of 0.5 / sqrt(2), about 0.3535. A wrong rate
    // or channel count would shift the frequency checked next.
    EXPECT_NEAR(s.rms, 0.3535, 0.01);
    EXPECT_NEAR(s.frequency, 440.0, 15.0);

    TestInput e;
    // Missing directories are not created: the open fails, as it does for a null path.
    EXPECT_FALSE(e.openSaveFile((dir.path + "/missing/dir/x.pcm").c_str()));
    EXPECT_FALSE(e.openSaveFile(nullptr));
}
