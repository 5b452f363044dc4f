#include "AbstractedSpeaker.h"
#include "AndroidSpeaker.h"
#include "DevicesTestSupport.h"
#include "NullSpeaker.h"
#include "OboeFakeDevice.h"
#include "CapturingLogger.h"
#include "RefPtr.h"
#include "TestEngine.h"
#include "UtilsClock.h"

#include <gtest/gtest.h>

using namespace DevicesTest;

namespace
{
    constexpr uint64_t HUNDRED_MS = 100000000;

    template <typename T>
    void configure(T& device, TestEngine& engine, int rate, int channels)
    {
        device.setEngine(&engine);
        device.setEngineSamplingRate(static_cast<size_t>(rate));
        device.setEngineChannels(static_cast<size_t>(channels));
        device.setSamplingRate(rate);
        device.setChannels(channels);
    }

    class SpeakersTest : public ::testing::Test
    {
    protected:
        void SetUp() override { OboeFakeDevice::reset(); }
        void TearDown() override { OboeFakeDevice::reset(); }

        CapturingLogger log;
        TempDir dir;
    };

    // A talker whose samples are never 0, so played audio can be told from inserted silence.
    void countingTalker(TestSource& s)
    {
        s.generator = [](uint64_t i) { return static_cast<int16_t>(1 + i % 20000); };
    }
}

TEST_F(SpeakersTest, NullSpeakerDrainsTalkersAtTheEnginePace)
{
    struct Case
    {
        int rate;
        int channels;
        uint64_t perTick;
    };
    const Case cases[] = {{16000, 2, 3200}, {8000, 1, 800}, {48000, 1, 4800}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
        TestEngine engine(c.rate, c.channels);
        RefPtr<NullSpeaker> speaker(new NullSpeaker());
        configure(*speaker, engine, c.rate, c.channels);
        TestSource talker(100);
        uint64_t started = Utils::getTickMs();
        engine.onQueue([&] {
            speaker->registerSource(&talker);
            speaker->startDevice();         // a second start changes nothing
        });
        ASSERT_TRUE(engine.waitForTicks(HUNDRED_MS, 8, EVENT_WAIT_MS));
        engine.onQueue([&] {
            speaker->unregisterAllSources();
            speaker->stop();
        });
        uint64_t elapsed = Utils::getTickMs() - started;
        uint64_t ticks = engine.tickCount(HUNDRED_MS);
        EXPECT_FALSE(engine.isRegistered(speaker.get(), HUNDRED_MS));
        EXPECT_EQ(talker.samplesPolled.load(), ticks * c.perTick) << "one tick's worth of engine audio per tick";
        // Never faster than real time: rate x channels samples per second at most (plus the first tick).
        EXPECT_LE(talker.samplesPolled.load(), (elapsed + 100) * c.perTick / 100);
        EXPECT_EQ(speaker->getRefCount(), 1) << "the timer gave its reference back";
    }
    EXPECT_EQ(log.count("startDevice"), 3u);
}

TEST_F(SpeakersTest, AbstractedSpeakerPlaysThroughThePlatformStreamAndRestartsItAfterAFault)
{
    TestEngine engine(16000, 2);
    engine.getEnginePolicy()->audio.android.sessionId = 0;
    std::string played = dir.file("played.raw");
    OboeFakeDevice::setPlaybackFile(played);

    RefPtr<AndroidSpeaker> platform(new AndroidSpeaker());
    configure(*platform, engine, 16000, 2);
    platform->setPullFromQueue(true);
    RefPtr<AbstractedSpeaker> speaker(new AbstractedSpeaker());
    configure(*speaker, engine, 16000, 2);
    platform->__add_a_reference();
    speaker->setActualOutput(platform.get());

    TestSource talker;
    countingTalker(talker);
    engine.onQueue([&] { speaker->registerSource(&talker); });
    ASSERT_TRUE(platform->isRunning());
    ASSERT_TRUE(engine.waitForTicks(HUNDRED_MS, 10, EVENT_WAIT_MS));
    // Give the stream time to play what the last tick queued.
    for (int i = 0; i < 100 && platform->getPullBufferSampleCount() > 3200; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    OboeFakeDevice::Stats_t stats = OboeFakeDevice::getStats();
    uint64_t ticks = engine.tickCount(HUNDRED_MS);
    EXPECT_EQ(talker.samplesPolled.load() % 3200, 0u) << "whole 100 ms blocks";
    EXPECT_GE(talker.samplesPolled.load(), 10u * 3200);
    // The stream plays at the pace the timer mixes: within the half second the queue holds.
    EXPECT_NEAR(static_cast<double>(stats.framesPlayed), static_cast<double>(ticks * 1600), 5.0 * 1600);

    // What reached the device is the talker's audio in order, with silence only where the stream
    // ran ahead of the timer.
    std::vector<int16_t> audio = readRaw(played);
    std::vector<int16_t> heard;
    for (int16_t s : audio)
        if (s != 0)
            heard.push_back(s);
    ASSERT_GE(heard.size(), 8u * 3200);
    for (size_t i = 0; i < heard.size(); i++)
        ASSERT_EQ(heard[i], static_cast<int16_t>(1 + i % 20000)) << "sample " << i;

    // The device goes away and cannot be opened again at once: the speaker is faulted, blocks are
    // dropped, and more than 500 ms later the abstracted speaker restarts it.
    OboeFakeDevice::failNextOpens(1);
    OboeFakeDevice::disconnect(oboe::Direction::Output);
    ASSERT_TRUE(log.waitFor("attempting device restart due to error after close", EVENT_WAIT_MS));
    ASSERT_TRUE(log.waitFor("faulted, restarting", EVENT_WAIT_MS));
    EXPECT_EQ(log.count("Failed to create playback stream"), 1u);
    EXPECT_GE(log.count("stream Error after close"), 1u);
    // The restart clears the fault before the new stream runs: wait for both.
    for (int i = 0; i < 2000 && (platform->isFaulted() || !platform->isRunning()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(platform->isFaulted());
    EXPECT_TRUE(platform->isRunning());
    OboeFakeDevice::Stats_t after = OboeFakeDevice::getStats();
    EXPECT_EQ(after.opens, 2u) << "the first open and the restart";
    EXPECT_EQ(after.openFailures, 1u);
    uint64_t before = OboeFakeDevice::getStats().framesPlayed;
    ASSERT_TRUE(engine.waitForTicks(HUNDRED_MS, engine.tickCount(HUNDRED_MS) + 3, EVENT_WAIT_MS));
    EXPECT_GT(OboeFakeDevice::getStats().framesPlayed, before) << "playing again";

    engine.onQueue([&] {
        speaker->unregisterAllSources();
        speaker->stop();
    });
    EXPECT_FALSE(platform->isRunning());
    EXPECT_EQ(platform->getPullBufferSampleCount(), 0u) << "stopping empties the platform's queue";
    EXPECT_EQ(OboeFakeDevice::getStats().runningOutputs, 0);
    EXPECT_FALSE(engine.isRegistered(speaker.get(), HUNDRED_MS));
    speaker.reset();
    EXPECT_EQ(platform->getRefCount(), 1) << "the abstracted speaker gave its reference back";
}

TEST_F(SpeakersTest, FaultTimeDecidesWhenThePlatformSpeakerIsRestarted)
{
    TestEngine engine(16000, 2);
    engine.getEnginePolicy()->audio.android.sessionId = 0;
    RefPtr<AndroidSpeaker> platform(new AndroidSpeaker());
    configure(*platform, engine, 16000, 2);
    platform->setChannels(3);
    platform->setPullFromQueue(true);
    RefPtr<AbstractedSpeaker> speaker(new AbstractedSpeaker());
    configure(*speaker, engine, 16000, 2);
    platform->__add_a_reference();
    speaker->setActualOutput(platform.get());

    TestSource talker(5);
    uint64_t before = Utils::getTickMs();
    engine.onQueue([&] { speaker->registerSource(&talker); });
    // Three channels cannot be played: the start fails and leaves a fault time.
    EXPECT_GE(log.count("invalid channel count 3"), 1u);
    EXPECT_FALSE(platform->isRunning());
    uint64_t faultTs = platform->getFaultTs();
    EXPECT_GE(faultTs, before);
    ASSERT_TRUE(engine.waitForTicks(HUNDRED_MS, 2, EVENT_WAIT_MS));
    EXPECT_EQ(platform->getPullBufferSampleCount(), 0u) << "blocks are dropped while faulted";

    ASSERT_TRUE(log.waitFor("faulted, restarting", EVENT_WAIT_MS));
    EXPECT_GE(Utils::getTickMs() - faultTs, 501u);
    engine.onQueue([&] {
        speaker->unregisterAllSources();
        speaker->stop();
    });
}
