/*
 * Plays generated files through a FileMicrophone inside a TestEngine and checks the frames,
 * payloads, events and log lines that come out. The test thread posts start, stop and
 * subscriptions to the engine's queue and waits for each task; timer ticks on that queue then push
 * frames to the CountingTargets, while an EventRecorder collects the events. After waiting for an
 * event, many tests run an empty task to let the queue catch up before they read counters. Raw
 * ramp files make each sample's value its position, so the first sample of a frame tells where in
 * the file it was read.
 */
#include "DevicesTestSupport.h"
#include "FileMicrophone.h"
#include "CapturingLogger.h"
#include "RefPtr.h"
#include "TestEngine.h"

#include <gtest/gtest.h>

#include <initializer_list>

using namespace DevicesTest;

namespace
{
    // In nanoseconds: 10,000,000 ns are 10 ms. The value also selects the timer interval in
    // isRegistered() and tickCount().
    constexpr uint64_t TEN_MS = 10000000;

    // A microphone over a file at the given engine format, with its events recorded.
    struct FileMic
    {
        // The engine format and the device format are set alike, so a conversion is due only when
        // the file itself has another format.
        FileMic(TestEngine& e, const std::string& fn, int repeat, int rate, int channels) : engine(e)
        {
            mic = RefPtr<FileMicrophone>(new FileMicrophone());
            mic->setEngine(&engine);
            mic->setEngineSamplingRate(static_cast<size_t>(rate));
            mic->setEngineChannels(static_cast<size_t>(channels));
            mic->setSamplingRate(rate);
            mic->setChannels(channels);
            mic->setFileName(fn.c_str());
            mic->setRepeatCount(repeat);
            mic->setNotificationListener(&events);
        }
        // Unsubscribes and stops on the queue, where the ticks run, so no frame is under way at
        // that moment. Subscribed targets must outlive this object.
        ~FileMic()
        {
            for (CountingTarget* t : targets)
            {
                engine.onQueue([&] { engine.unsubscribeFromAudioInput(mic.get(), t); });
            }
            engine.onQueue([&] { mic->stop(); });
            // Released by hand because members die in reverse order: events would otherwise be
            // destroyed before the microphone that holds its address.
            mic.reset();
        }
        bool subscribe(CountingTarget& t) { return subscribeAll({&t}); }

        // All in one engine task: the first starts the input, whose timer ticks run on the same queue,
        // so no frame can come between two subscriptions and pass the later targets by.
        bool subscribeAll(std::initializer_list<CountingTarget*> list)
        {
            // Captured by reference, which works because onQueue() returns after the task has run.
            // The first refusal ends the loop.
            bool ok = true;
            engine.onQueue([&] {
                for (CountingTarget* t : list)
                {
                    if (!engine.subscribeToAudioInput(mic.get(), t))
                    {
                        ok = false;
                        return;
                    }
                    // Recorded after success only, so the destructor unsubscribes exactly the
                    // targets that were accepted.
                    targets.push_back(t);
                }
            });
            return ok;
        }

        TestEngine& engine;
        RefPtr<FileMicrophone> mic;
        EventRecorder events;
        std::vector<CountingTarget*> targets;
    };

    // n mono samples whose values are their positions.
    std::string rampFile(const TempDir& dir, const std::string& name, size_t n)
    {
        // Values match positions up to 32767, the top of int16_t; a longer ramp would no longer
        // identify its frames.
        std::vector<int16_t> s(n);
        for (size_t i = 0; i < n; i++)
        {
            s[i] = static_cast<int16_t>(i);
        }
        std::string path = dir.file(name);
        writeRaw(path, s);
        return path;
    }

    // Each test gets a new fixture, and with it its own logger and directory.
    class FileMicrophoneTest : public ::testing::Test
    {
    protected:
        CapturingLogger log;
        TempDir dir;
    };
}

TEST_F(FileMicrophoneTest, ThreeTargetsShareTwoEncodersAndHearEveryFrameOfAWave)
{
    TestEngine engine(16000, 2);
    std::string wav = speechWave(dir, 16000, 2);
    const size_t fileSamples = soxiSamples(wav);
    // A frame is 60 ms: 16000 * 0.06 = 960 samples per channel, 1920 for two. The division drops
    // the part frame at the end, which is not played.
    const size_t frames = fileSamples / 1920;
    // Without this, a speech file that came out empty would let the comparisons below pass as 0 ==
    // 0.
    ASSERT_GT(frames, 10u);

    RtpPayloadManager* map = engine.getRtpPayloadManager();
    // Same key and framing as opusB, so these two share one encoder; the third target brings the
    // count to two.
    CountingTarget opusA(map->keyOfName("ctOpus16000"), 60);
    CountingTarget opusB(map->keyOfName("ctOpus16000"), 60);
    CountingTarget g711(map->keyOfName("ctG711ulaw"), 20);
    opusB.wants = false;         // said no: served only because the others want audio
    {
        FileMic fm(engine, wav, 0, 16000, 2);
        ASSERT_TRUE(fm.subscribeAll({&opusA, &opusB, &g711}));
        EXPECT_EQ(fm.mic->getEncoderCount(), 2u);
        ASSERT_TRUE(fm.events.waitFor(IAudioEntityNotification::nePlaybackCompleted));
        // The empty task takes its turn behind work already queued, so the counters have settled
        // when it returns.
        engine.onQueue([] {});

        for (CountingTarget* t : {&opusA, &opusB, &g711})
        {
            EXPECT_EQ(t->read([&] { return t->blocksSeen; }), frames);
            EXPECT_EQ(t->read([&] { return t->samplesSeen; }), frames * 1920);
        }
        // One 60 ms packet comes from each 60 ms frame.
        EXPECT_EQ(opusA.read([&] { return opusA.payloads; }), frames);
        EXPECT_EQ(opusB.read([&] { return opusB.payloads; }), frames);
        // G.711 works at 8000 Hz mono: the converter keeps a few samples back, at most one packet.
        size_t g711Payloads = g711.read([&] { return g711.payloads; });
        EXPECT_LE(g711Payloads, frames * 3);
        // A 60 ms frame holds three 20 ms packets, so 11 frames must give 32 or 33.
        EXPECT_GE(g711Payloads, frames * 3 - 1);

        // Now nobody wants audio: nothing is encoded for the one that said no alone.
        opusA.wants = false;
        g711.wants = false;
        // Taken after the first run has settled and before the second starts, so any payload
        // encoded in the second run would show as a difference.
        size_t before = opusB.read([&] { return opusB.payloads; });
        engine.onQueue([&] { fm.mic->start(); });
        // blocksSeen still holds the first run, so frames + 3 means three frames of the second.
        ASSERT_TRUE(opusB.waitForBlocks(frames + 3));
        engine.onQueue([] {});
        EXPECT_EQ(opusB.read([&] { return opusB.payloads; }), before);
    }
}

TEST_F(FileMicrophoneTest, PlaysWholeFramesOnceOrRepeatedAndThenCompletes)
{
    struct Case
    {
        const char* name;
        size_t fileSamples;
        int repeat;
        // Expected first sample of each frame, which on the ramp is the frame's offset in the
        // file.
        std::vector<int16_t> positions;
        size_t loopLines;
    };
    // 2000 samples hold two frames of 960, at 0 and 960, with 80 left over. A repeat starts from 0
    // again and does not join the leftover to the next pass. 500 samples hold no whole frame, so
    // even with three repeats one restart is enough to end it.
    const Case cases[] = {
        {"once: the trailing part frame is not played", 2000, 0, {0, 960}, 0},
        {"one repeat", 2000, 1, {0, 960, 0, 960}, 1},
        {"shorter than a frame, once", 500, 0, {}, 0},
        {"shorter than a frame, repeated: completes without reading past the end", 500, 3, {}, 1},
    };
    TestEngine engine(16000, 1);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The logger keeps lines from earlier cases, so each case is judged by the increase.
        size_t loopsBefore = log.count("restarting looped streaming");
        std::string file = rampFile(dir, "ramp.raw", c.fileSamples);
        CountingTarget t(engine.getRtpPayloadManager()->keyOfName("ctPcm"), 20);
        {
            FileMic fm(engine, file, c.repeat, 16000, 1);
            ASSERT_TRUE(fm.subscribe(t));
            ASSERT_TRUE(fm.events.waitFor(IAudioEntityNotification::nePlaybackCompleted));
            engine.onQueue([] {});
            EXPECT_EQ(t.read([&] { return t.firsts; }), c.positions);
            EXPECT_EQ(t.read([&] { return t.samplesSeen; }), c.positions.size() * 960);
            EXPECT_EQ(fm.events.events().front(), IAudioEntityNotification::neStarted);
        }
        EXPECT_EQ(log.count("restarting looped streaming") - loopsBefore, c.loopLines);
    }
    // Over all the cases, only the single repeat counts down to zero; the short file completes
    // with repeats still left.
    EXPECT_EQ(log.count("', 0 repeats left"), 1u);
}

TEST_F(FileMicrophoneTest, LoopsForEverUntilStoppedAtOneFramePerSixTicks)
{
    TestEngine engine(16000, 1);
    std::string file = rampFile(dir, "ramp.raw", 2000);
    CountingTarget t(engine.getRtpPayloadManager()->keyOfName("ctPcm"), 20);
    std::vector<uint64_t> ticksAtFrame;
    // A repeat count of -1 plays without end, so only stop() finishes this run.
    FileMic fm(engine, file, -1, 16000, 1);
    ASSERT_TRUE(fm.subscribe(t));
    ASSERT_TRUE(t.waitForBlocks(12));
    engine.onQueue([&] { fm.mic->stop(); });
    EXPECT_TRUE(fm.events.waitFor(IAudioEntityNotification::neStopped));
    EXPECT_FALSE(engine.isRegistered(fm.mic.get(), TEN_MS));
    // Twelve frames at two per pass are six passes, with five restarts between them.
    EXPECT_GE(log.count("restarting infinite streaming"), 5u);
    EXPECT_EQ(log.count("end of file"), 0u);

    // Read after stop() has run on the queue, so the list no longer grows.
    std::vector<int16_t> firsts = t.read([&] { return t.firsts; });
    for (size_t i = 0; i < firsts.size(); i++)
    {
        ASSERT_EQ(firsts[i], i % 2 == 0 ? 0 : 960);
    }
    // The 10 ms timer drives the frames: about six ticks per frame, however late the machine is.
    double ticksPerFrame = static_cast<double>(engine.tickCount(TEN_MS)) / static_cast<double>(firsts.size());
    // For twelve frames the two bounds allow more than 60 and fewer than 90 ticks around the ideal
    // 72. Counting ticks instead of clock time keeps a slow machine from failing the test.
    EXPECT_GT(ticksPerFrame, 5.0);
    EXPECT_LT(ticksPerFrame, 7.5);
}

TEST_F(FileMicrophoneTest, FilesThatCannotBePlayedReportAFailedStart)
{
    TestEngine engine(16000, 1);
    struct Case
    {
        const char* name;
        std::string file;
        const char* line;
    };
    const Case cases[] = {
        {"missing file", dir.file("missing.wav"), "cannot open file"},
        {"a rate the converter cannot take", toneWave(dir, "slow.wav", 800, 1, 1.0), "unsupported format for"},
        // Read as raw samples these would play as loud noise.
        {"32-bit samples", toneWave(dir, "wide.wav", 16000, 1, 1.0, 0.5, "-b 32 -e signed"),
         "unsupported WAVE format for"},
        {"float samples", toneWave(dir, "float.wav", 16000, 1, 1.0, 0.5, "-b 32 -e floating-point"),
         "unsupported WAVE format for"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CountingTarget t(engine.getRtpPayloadManager()->keyOfName("ctPcm"), 20);
        // Two cases expect the same log line, so the count before each one is needed.
        const size_t linesBefore = log.count(c.line);
        FileMic fm(engine, c.file, 0, 16000, 1);
        bool started = false;
        // Calls start() directly, with no subscriber: success here means only that loading was
        // accepted, and the verdict arrives as an event.
        engine.onQueue([&] { started = fm.mic->start(); });
        EXPECT_TRUE(started) << "the file is loaded later, on the reader";
        ASSERT_TRUE(fm.events.waitFor(IAudioEntityNotification::neStartFailed));
        EXPECT_EQ(log.count(c.line), linesBefore + 1);
        // A failed load must not leave the microphone registered for ticks.
        EXPECT_FALSE(engine.isRegistered(fm.mic.get(), TEN_MS));
    }
}

TEST_F(FileMicrophoneTest, WaveInAnotherFormatIsConvertedOnce)
{
    TestEngine engine(16000, 1);
    // Half a second at 8000 Hz is 4000 samples. Doubled to 8000 they fill 8 frames (7680) with 320
    // to spare, so a few samples held back by the converter do not cost a frame.
    std::string wav = toneWave(dir, "tone8k.wav", 8000, 1, 0.5);
    CountingTarget t(engine.getRtpPayloadManager()->keyOfName("ctPcm"), 20);
    FileMic fm(engine, wav, 0, 16000, 1);
    ASSERT_TRUE(fm.subscribe(t));
    ASSERT_TRUE(fm.events.waitFor(IAudioEntityNotification::nePlaybackCompleted));
    engine.onQueue([] {});
    // 500 ms at 16000 Hz is 8000 samples: eight whole frames of 960.
    EXPECT_EQ(t.read([&] { return t.blocksSeen; }), 8u);
    // One line means the file was converted as a whole; conversion frame by frame would log it up
    // to eight times.
    EXPECT_EQ(log.count("performance hit by resampling"), 1u);
}

TEST_F(FileMicrophoneTest, StopRightAfterStartLeavesNothingOnTheTimer)
{
    TestEngine engine(16000, 1);
    std::string file = rampFile(dir, "ramp.raw", 4000);
    FileMic fm(engine, file, -1, 16000, 1);
    for (int i = 0; i < 20; i++)
    {
        // Both calls sit in one task, so stop() can arrive while the file is still loading. A load
        // that finishes afterwards must not put the microphone on the timer.
        engine.onQueue([&] {
            fm.mic->start();
            fm.mic->stop();
        });
        ASSERT_FALSE(engine.isRegistered(fm.mic.get(), TEN_MS)) << "round " << i;
    }
    // At least one event per round; which ones depends on how far each start got.
    EXPECT_GE(fm.events.events().size(), 20u);
    EXPECT_EQ(fm.mic->getRefCount(), 1) << "the timer holds no reference";
}

TEST_F(FileMicrophoneTest, StartsAgainAfterCompleting)
{
    TestEngine engine(16000, 1);
    std::string file = rampFile(dir, "ramp.raw", 2000);
    CountingTarget t(engine.getRtpPayloadManager()->keyOfName("ctPcm"), 20);
    FileMic fm(engine, file, 0, 16000, 1);
    ASSERT_TRUE(fm.subscribe(t));
    ASSERT_TRUE(fm.events.waitFor(IAudioEntityNotification::nePlaybackCompleted));
    engine.onQueue([&] { fm.mic->start(); });
    // Two frames from the first run and two from the second.
    ASSERT_TRUE(t.waitForBlocks(4));
    // waitFor() would be satisfied by the first completion, so the completions are counted
    // instead.
    auto completed = [&] {
        auto ev = fm.events.events();
        return std::count(ev.begin(), ev.end(), IAudioEntityNotification::nePlaybackCompleted);
    };
    // Gives up after 200 * 50 ms, ten seconds; the check below then reports the missing
    // completion.
    for (int i = 0; i < 200 && completed() < 2; i++)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(completed(), 2);
    engine.onQueue([] {});
    // The second run begins at 0 again, so no read position survives from the first.
    EXPECT_EQ(t.read([&] { return t.firsts; }), (std::vector<int16_t>{0, 960, 0, 960}));
}
