/*
 * Runs a FileMicrophone and a NullSpeaker on a real Engine, whose core timer and task executor
 * drive them in place of the test engine. The fixture initializes the engine, gives it a policy
 * and starts it, in that order, and takes it down again after each test. Devices are subscribed,
 * registered and stopped through onQueue(), which waits for its task, so the tests can pass locals
 * by reference. Each test ends by checking that the timer has let go of the stopped device.
 */
#include "DevicesTestSupport.h"
#include "Engine.h"
#include "FileMicrophone.h"
#include "NullSpeaker.h"
#include "CapturingLogger.h"
#include "RefPtr.h"
#include "RtpPayloadManager.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"

#include <gtest/gtest.h>

using namespace DevicesTest;

namespace
{
    constexpr uint64_t HUNDRED_MS = 100000000;

    class RealEngineDevicesTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            engine = new Engine();
            engine->performInitialization();
            // The certificate texts are never loaded here; the policy brings the default codec map.
            std::string policy = R"({"security":{"certificate":{"certificate":"test-certificate","key":"test-key"}},)"
                                 R"("internals":{"delayedMicrophoneClosureSecs":0},)"
                                 R"("dataDirectory":")" + dir.path + R"("})";
            // An ASSERT that fails in SetUp skips the test body, but TearDown still runs and
            // deletes the engine.
            ASSERT_TRUE(engine->setPolicy(policy.c_str()));
            ASSERT_TRUE(engine->start());
            // The tests hard-code 16000 Hz and two channels in their frame arithmetic, so a
            // different default must fail here and not as a puzzling count later.
            ASSERT_EQ(engine->getInternalRate(), 16000);
            ASSERT_EQ(engine->getInternalChannels(), 2);
        }
        // Runs before the fixture's members are destroyed, so the logger and the data directory
        // outlive the engine that uses them.
        void TearDown() override
        {
            engine->stop();
            engine->performCleanup();
            delete engine;
        }

        // Waits for the task to finish, which is what makes the [&] captures in the callers valid.
        bool onQueue(const std::function<void()>& fn) { return engine->getTaskExecutor()->submitAndWait("test", fn); }

        CapturingLogger log;
        TempDir dir;
        Engine* engine = nullptr;
    };
}

TEST_F(RealEngineDevicesTest, FileMicrophoneOnTheCoreTimerFeedsThreeTargetsThroughTwoEncoders)
{
    std::string wav = speechWave(dir, 16000, 2);
    // 1920 samples are one 60 ms frame in two channels; the remainder is left out because only
    // whole frames are played.
    const size_t frames = soxiSamples(wav) / 1920;
    ASSERT_GT(frames, 10u);

    RtpPayloadManager* map = engine->getRtpPayloadManager();
    CountingTarget opusA(map->keyOfName("ctOpus16000"), 60);
    CountingTarget opusB(map->keyOfName("ctOpus16000"), 60);
    CountingTarget g711(map->keyOfName("ctG711ulaw"), 20);
    opusB.wants = false;

    RefPtr<FileMicrophone> mic(new FileMicrophone());
    mic->setEngine(engine);
    mic->setEngineSamplingRate(16000);
    mic->setEngineChannels(2);
    mic->setSamplingRate(16000);
    mic->setChannels(2);
    mic->setFileName(wav.c_str());
    mic->setRepeatCount(0);
    EventRecorder events;
    mic->setNotificationListener(&events);

    bool subscribed = false;
    onQueue([&] {
        // All three go in one task, so no timer tick can deliver a frame between them. The &&
        // stops at the first refusal.
        subscribed = engine->subscribeToAudioInput(mic.get(), &opusA) && engine->subscribeToAudioInput(mic.get(), &opusB) &&
                     engine->subscribeToAudioInput(mic.get(), &g711);
    });
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(mic->getEncoderCount(), 2u);
    ASSERT_TRUE(events.waitFor(IAudioEntityNotification::nePlaybackCompleted));
    // Lets tasks queued up to the completion event finish before the counters are read.
    onQueue([] {});

    for (CountingTarget* t : {&opusA, &opusB, &g711})
    {
        EXPECT_EQ(t->read([&] { return t->blocksSeen; }), frames);
        EXPECT_EQ(t->read([&] { return t->samplesSeen; }), frames * 1920);
    }
    EXPECT_EQ(opusA.read([&] { return opusA.payloads; }), frames);
    EXPECT_EQ(opusB.read([&] { return opusB.payloads; }), frames);
    size_t g711Payloads = g711.read([&] { return g711.payloads; });
    EXPECT_LE(g711Payloads, frames * 3);
    // Three 20 ms packets per frame, less at most one that the converter's held-back samples leave
    // incomplete.
    EXPECT_GE(g711Payloads, frames * 3 - 1);

    // Once nobody wants audio, nothing is encoded for the target that said no alone.
    opusA.wants = false;
    g711.wants = false;
    size_t before = opusB.read([&] { return opusB.payloads; });
    onQueue([&] { mic->start(); });
    // The count continues from the first run, so this waits for three frames of the second.
    ASSERT_TRUE(opusB.waitForBlocks(frames + 3));
    onQueue([] {});
    EXPECT_EQ(opusB.read([&] { return opusB.payloads; }), before);

    // Unsubscribing and stopping share a task, so no tick falls between the two.
    onQueue([&] {
        for (CountingTarget* t : {&opusA, &opusB, &g711})
        {
            engine->unsubscribeFromAudioInput(mic.get(), t);
        }
        mic->stop();
    });
    // A tick still waiting in the queue would run ahead of the empty task below and raise this
    // number.
    size_t seen = opusB.read([&] { return opusB.blocksSeen; });
    onQueue([] {});
    EXPECT_EQ(mic->getRefCount(), 1) << "the core timer holds the stopped microphone no more";
    EXPECT_EQ(opusB.read([&] { return opusB.blocksSeen; }), seen);
}

TEST_F(RealEngineDevicesTest, NullSpeakerDrainsItsTalkerAtTheEngineFormatOnTheCoreTimer)
{
    RefPtr<NullSpeaker> speaker(new NullSpeaker());
    speaker->setEngine(engine);
    speaker->setEngineSamplingRate(16000);
    speaker->setEngineChannels(2);
    speaker->setSamplingRate(16000);
    speaker->setChannels(2);
    // Delivers as many samples as asked, each with the value 5. One tick's request is 16000 * 2 /
    // 10 = 3200 samples.
    TestSource talker(5);
    // Read before the source is registered, so the elapsed time covers every poll.
    uint64_t started = Utils::getTickMs();
    // Registering the source is enough to set the polling going; the test makes no call to
    // start().
    onQueue([&] { speaker->registerSource(&talker); });
    // At most 2000 rounds of 10 ms, the 20 seconds of EVENT_WAIT_MS, and done as soon as five
    // polls are in.
    for (int i = 0; i < EVENT_WAIT_MS / 10 && talker.polls.load() < 5; i++)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The talker is a local destroyed before the speaker, so the speaker has to drop it here.
    onQueue([&] {
        speaker->unregisterAllSources();
        speaker->stop();
    });
    uint64_t elapsed = Utils::getTickMs() - started;
    ASSERT_GE(talker.polls.load(), 5u);
    // Each tick polls a tenth of a second of the engine's format, and never faster than real time.
    EXPECT_EQ(talker.samplesPolled.load(), talker.polls.load() * 16000 * 2 / 10);
    // The extra 100 ms allow for one poll at the very start: five polls in 400 ms are 16000
    // samples, and (400 + 100) * 32 is 16000 too.
    EXPECT_LE(talker.samplesPolled.load(), (elapsed + 100) * 16000 * 2 / 1000);
    onQueue([] {});
    EXPECT_EQ(speaker->getRefCount(), 1) << "the core timer holds the stopped speaker no more";
}
