/*
 * Plays the host application against ApplicationMicrophone and ApplicationSpeaker. Devices
 * announce starts, stops and destruction through hostCtl, which records them in the fixture's
 * Host. Samples written with readFrom go on to the subscribed targets, while readInto makes its
 * caller wait until the engine queue has mixed the registered sources. The tests cover the control
 * calls, format checks and conversion, the pace of reading, and the ways a waiting read can end.
 * Device calls go through engine.onQueue, except the speaker reads and the calls made while a test
 * holds the queue.
 */
#include "ApplicationMicrophone.h"
#include "ApplicationSpeaker.h"
#include "DevicesTestSupport.h"
#include "CapturingLogger.h"
#include "RefPtr.h"
#include "RiffUtils.h"
#include "TestEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

using namespace DevicesTest;

namespace
{
    // The host application's side of its audio devices: the calls it received and its answer to
    // eadStart.
    struct Host
    {
        struct Call
        {
            int16_t deviceId;
            int16_t instanceId;
            SonvekAudioDeviceCtlOp_t op;
        };
        // Devices call the host from the engine queue while the test thread reads the list.
        std::mutex m;
        std::vector<Call> calls;
        // Answers eadStart only; the other operations are always accepted.
        int startAnswer = SONVEK_AUDIO_DEVICE_RESULT_OK;

        // Copies only the operations, in call order, so that a test can compare them with a plain
        // list.
        std::vector<SonvekAudioDeviceCtlOp_t> ops()
        {
            std::lock_guard<std::mutex> g(m);
            std::vector<SonvekAudioDeviceCtlOp_t> out;
            for (const Call& c : calls)
            {
                out.push_back(c.op);
            }
            return out;
        }
    };
    Host* g_host = nullptr;

    // A plain function without a context argument, hence the global. Destroying a device calls it
    // too, so devices must be gone before TearDown clears g_host; locals of a test body are.
    int hostCtl(int16_t deviceId, int16_t instanceId, SonvekAudioDeviceCtlOp_t op, uintptr_t p)
    {
        EXPECT_EQ(p, 0u);
        std::lock_guard<std::mutex> g(g_host->m);
        g_host->calls.push_back({deviceId, instanceId, op});
        return op == eadStart ? g_host->startAnswer : SONVEK_AUDIO_DEVICE_RESULT_OK;
    }

    class ApplicationDevicesTest : public ::testing::Test
    {
    protected:
        void SetUp() override { g_host = &host; }
        void TearDown() override { g_host = nullptr; }

        // Gives a 16000 Hz stereo device on an engine of the same format, with the host callback
        // set. Tests that need another format or no callback change it before the start.
        template <typename T>
        RefPtr<T> make(int deviceId, int instanceId)
        {
            RefPtr<T> d(new T());
            d->setEngine(&engine);
            d->setEngineSamplingRate(16000);
            d->setEngineChannels(2);
            d->setSamplingRate(16000);
            d->setChannels(2);
            d->setDeviceId(deviceId);
            d->setInstanceId(instanceId);
            d->setDeviceCtlFunc(hostCtl);
            return d;
        }

        // The engine is declared last and so destroyed first, while the log and the host it may
        // still reach exist.
        CapturingLogger log;
        Host host;
        TestEngine engine;
    };

    // Blocks the engine queue until released. It outlives the blocking task: the queue may still be
    // inside release.wait() when the test has released it.
    struct QueueBlocker
    {
        // Returns only when the task is running, so from then on nothing else on the queue gets
        // its turn. The task keeps a pointer to this object, which therefore must not move.
        explicit QueueBlocker(TestEngine& e) : engine(e)
        {
            e.getEngineTaskExecutor()->submit("blocker", [this] {
                entered.notify();
                release.wait();
            });
            entered.wait();
        }
        // The notify covers a test that leaves its block early. The empty round then waits until
        // the blocking task is over, before the semaphores it uses are destroyed.
        ~QueueBlocker()
        {
            release.notify();
            engine.onQueue([] {});
        }
        TestEngine& engine;
        SonvekSemaphore entered;
        SonvekSemaphore release;
    };
}

// Follows one microphone through its life: a write without listeners, a subscription that starts
// it, a write that arrives, and its destruction.
TEST_F(ApplicationDevicesTest, MicrophoneTellsTheHostAndPassesSamplesOn)
{
    RefPtr<ApplicationMicrophone> mic = make<ApplicationMicrophone>(2, 3);
    std::vector<int16_t> samples(320, 77);
    int accepted = 0;
    engine.onQueue([&] { accepted = mic->readFrom(samples.data(), samples.size()); });
    EXPECT_EQ(accepted, 320) << "nobody listens, the samples are taken anyway";

    CountingTarget t(engine.getRtpPayloadManager()->keyOfName("ctPcm"), 20);
    bool subscribed = false;
    engine.onQueue([&] { subscribed = engine.subscribeToAudioInput(mic.get(), &t); });
    ASSERT_TRUE(subscribed);
    engine.onQueue([&] { accepted = mic->readFrom(samples.data(), samples.size()); });
    engine.onQueue([] {});
    EXPECT_EQ(accepted, 320);
    // Exactly 320: the block written before the subscription was accepted but not kept for later.
    EXPECT_EQ(t.read([&] { return t.samplesSeen; }), 320u);
    engine.onQueue([&] { engine.unsubscribeFromAudioInput(mic.get(), &t); });
    // Destroys the device so that its last calls are in the list. The first stop comes from the
    // unsubscription, the second stop and eadDestroyInstance from the destruction.
    mic.reset();
    EXPECT_EQ(host.ops(), (std::vector<SonvekAudioDeviceCtlOp_t>{eadStart, eadStop, eadStop, eadDestroyInstance}));
    for (const Host::Call& c : host.calls)
    {
        EXPECT_EQ(c.deviceId, 2);
        EXPECT_EQ(c.instanceId, 3);
    }
}

// Runs each row on a microphone and on a speaker, which must tell the host the same things. A
// refused start still brings both stops, and without a callback the start fails and the host hears
// nothing.
TEST_F(ApplicationDevicesTest, StartFailuresAndInstanceZero)
{
    struct Case
    {
        const char* name;
        bool withCallback;
        int startAnswer;
        int instanceId;
        bool started;
        std::vector<SonvekAudioDeviceCtlOp_t> ops;      // start, stop, destruction
    };
    const Case cases[] = {
        {"host refuses the start", true, 1, 4, false, {eadStart, eadStop, eadStop, eadDestroyInstance}},
        {"instance 0 is never destroyed", true, 0, 0, true, {eadStart, eadStop, eadStop}},
        {"no callback", false, 0, 4, false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (int speaker = 0; speaker < 2; speaker++)
        {
            host.calls.clear();
            host.startAnswer = c.startAnswer;
            bool started = false;
            if (speaker == 0)
            {
                // The device lives only in this branch, so the operations compared below include
                // those of its destruction.
                RefPtr<ApplicationMicrophone> mic = make<ApplicationMicrophone>(5, c.instanceId);
                if (!c.withCallback)
                    mic->setDeviceCtlFunc(nullptr);
                engine.onQueue([&] {
                    started = mic->start();
                    mic->stop();
                });
            }
            else
            {
                RefPtr<ApplicationSpeaker> spk = make<ApplicationSpeaker>(5, c.instanceId);
                if (!c.withCallback)
                    spk->setDeviceCtlFunc(nullptr);
                engine.onQueue([&] {
                    started = spk->startDevice();
                    spk->stopDevice();
                });
            }
            EXPECT_EQ(started, c.started) << (speaker ? "speaker" : "microphone");
            EXPECT_EQ(host.ops(), c.ops) << (speaker ? "speaker" : "microphone");
        }
    }
}

// The host's samples are the engine's own: a device in another format would play or send at the
// wrong speed (a mono speaker on a stereo engine plays a tone at half pitch for twice as long).
// A device at another rate would play or send at the wrong speed and is refused; a mono device on a
// stereo engine, or the reverse, is converted.
TEST_F(ApplicationDevicesTest, ADeviceAtAnotherRateIsRefusedAnotherChannelCountConverted)
{
    // The first two rows differ only in channels and start, the next three differ in rate and
    // don't, and the last two match completely.
    struct Case
    {
        int engineRate;
        int engineChannels;
        int deviceRate;
        int deviceChannels;
        bool started;
    };
    const Case cases[] = {
        {16000, 2, 16000, 1, true},
        {8000, 1, 8000, 2, true},
        {16000, 2, 8000, 2, false},
        {16000, 2, 8000, 1, false},
        {8000, 1, 16000, 1, false},
        {16000, 1, 16000, 1, true},
        {8000, 2, 8000, 2, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.deviceRate) + " Hz " + std::to_string(c.deviceChannels) + " ch on " +
                     std::to_string(c.engineRate) + " Hz " + std::to_string(c.engineChannels) + " ch");
        // Compared before the device is stopped or destroyed, so a start is all there can be. A
        // refused device must not even ask the host.
        const std::vector<SonvekAudioDeviceCtlOp_t> ops =
            c.started ? std::vector<SonvekAudioDeviceCtlOp_t>{eadStart} : std::vector<SonvekAudioDeviceCtlOp_t>{};
        // The log and the engine's events run on through the rows, so each row counts from where
        // it began.
        size_t refusalsBefore = log.count("not started");
        const size_t eventsBefore = engine.events().size();

        host.calls.clear();
        RefPtr<ApplicationMicrophone> mic = make<ApplicationMicrophone>(5, 1);
        mic->setEngineSamplingRate(c.engineRate);
        mic->setEngineChannels(c.engineChannels);
        mic->setSamplingRate(c.deviceRate);
        mic->setChannels(c.deviceChannels);
        bool started = false;
        engine.onQueue([&] { started = mic->start(); });
        EXPECT_EQ(started, c.started) << "microphone";
        EXPECT_EQ(host.ops(), ops) << "microphone";
        engine.onQueue([&] { mic->stop(); });

        // Drops the microphone's start and stop, so the list below belongs to the speaker alone.
        host.calls.clear();
        RefPtr<ApplicationSpeaker> spk = make<ApplicationSpeaker>(6, 1);
        spk->setEngineSamplingRate(c.engineRate);
        spk->setEngineChannels(c.engineChannels);
        spk->setSamplingRate(c.deviceRate);
        spk->setChannels(c.deviceChannels);
        TestSource talker(300);
        engine.onQueue([&] { spk->registerSource(&talker); });
        // Filled with 1 to show that a refused speaker leaves the buffer alone. The talker's
        // constant 300 stays 300 whether channels are doubled or averaged.
        std::vector<int16_t> block(320, 1);
        // The count is in the device's own samples: a mono speaker on a stereo engine still fills
        // all 320.
        EXPECT_EQ(spk->readInto(block.data(), block.size()), c.started ? 320 : 0) << "speaker";
        EXPECT_EQ(block, std::vector<int16_t>(320, c.started ? 300 : 1)) << "speaker";
        EXPECT_EQ(host.ops(), ops) << "speaker";
        engine.onQueue([&] {
            spk->unregisterAllSources();
            spk->stop();
        });

        // Two, because the microphone and the speaker each log their own refusal.
        EXPECT_EQ(log.count("not started") - refusalsBefore, c.started ? 0u : 2u);
        // Each refusal reaches the host as one audio-device event naming the device and both rates.
        engine.onQueue([] {});
        // Keeps only the events of this row: the input's first, then the output's, as the devices
        // were started.
        std::vector<std::string> raised = engine.events();
        raised.erase(raised.begin(), raised.begin() + static_cast<std::ptrdiff_t>(eventsBefore));
        const std::string rates = "\"samplingRate\":" + std::to_string(c.deviceRate) +
                                  ",\"engineSamplingRate\":" + std::to_string(c.engineRate) + "}";
        const std::vector<std::string> expected =
            c.started ? std::vector<std::string>{}
                      : std::vector<std::string>{R"({"refused":"input","deviceId":5,"instanceId":1,)" + rates,
                                                 R"({"refused":"output","deviceId":6,"instanceId":1,)" + rates};
        EXPECT_EQ(raised, expected);
    }
}

// The host's microphone samples reach the encoders in the engine's channel count: a mono block is
// doubled into left and right, a stereo block is averaged into one channel.
TEST_F(ApplicationDevicesTest, MicrophoneSamplesAreMadeToTheEngineChannelCount)
{
    struct Case
    {
        int engineChannels;
        int deviceChannels;
        std::vector<int16_t> written;
        // The first sample of each block the target received; the single entry also says that one
        // write arrives as one block.
        std::vector<int16_t> firstsSeen;
        size_t samplesSeen;
    };
    // 320 mono samples become 640. The stereo pairs 100 and 300 average to 200, so four samples
    // become two. Equal counts pass unchanged.
    const Case cases[] = {
        {2, 1, std::vector<int16_t>(320, 77), {77}, 640},
        {1, 2, {100, 300, 100, 300}, {200}, 2},
        {2, 2, std::vector<int16_t>(320, -5), {-5}, 320},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.deviceChannels) + " ch device on " + std::to_string(c.engineChannels) +
                     " ch engine");
        RefPtr<ApplicationMicrophone> mic = make<ApplicationMicrophone>(2, 3);
        mic->setEngineChannels(c.engineChannels);
        mic->setChannels(c.deviceChannels);
        CountingTarget t(engine.getRtpPayloadManager()->keyOfName("ctPcm"), 20);
        bool subscribed = false;
        engine.onQueue([&] { subscribed = engine.subscribeToAudioInput(mic.get(), &t); });
        ASSERT_TRUE(subscribed);
        int accepted = 0;
        engine.onQueue([&] { accepted = mic->readFrom(c.written.data(), c.written.size()); });
        engine.onQueue([] {});
        // The answer counts what the host wrote, not what came out of the conversion: 320 in the
        // first row, though the target sees 640.
        EXPECT_EQ(accepted, static_cast<int>(c.written.size())) << "the host's count is answered";
        EXPECT_EQ(t.read([&] { return t.samplesSeen; }), c.samplesSeen);
        EXPECT_EQ(t.read([&] { return t.firsts; }), c.firstsSeen);
        engine.onQueue([&] { engine.unsubscribeFromAudioInput(mic.get(), &t); });
    }
}

// Reads two seconds of a two-tone mix from a separate thread and measures length and level of the
// result with sox, then checks what a running speaker gives without sources.
TEST_F(ApplicationDevicesTest, ApplicationThreadReadsTheMixOfTwoTalkers)
{
    TempDir dir;
    RefPtr<ApplicationSpeaker> speaker = make<ApplicationSpeaker>(7, 1);

    // The fill value only has to survive: a speaker that never started returns 0 and doesn't touch
    // the buffer.
    std::vector<int16_t> untouched(160, UINT8_MAX);
    EXPECT_EQ(speaker->readInto(untouched.data(), untouched.size()), 0) << "never started";
    EXPECT_EQ(untouched, std::vector<int16_t>(160, UINT8_MAX));

    // Two tones of amplitude 8000 at 16000 Hz stereo: 440 Hz and 1000 Hz.
    TestSource low;
    TestSource high;
    // The index counts interleaved samples, so i / 2 is the frame: samples 0 and 1 both belong to
    // frame 0 and left equals right.
    low.generator = [](uint64_t i) { return int16_t(8000 * std::sin(2 * M_PI * 440 * double(i / 2) / 16000)); };
    high.generator = [](uint64_t i) { return int16_t(8000 * std::sin(2 * M_PI * 1000 * double(i / 2) / 16000)); };
    engine.onQueue([&] {
        speaker->registerSource(&low);
        speaker->registerSource(&high);
    });

    std::vector<int16_t> played;
    std::thread application([&] {
        std::vector<int16_t> block(320);
        // 200 reads of 320 samples are 64000 samples, or 32000 stereo frames.
        for (int i = 0; i < 200; i++)          // 2 s in 10 ms reads
        {
            int n = speaker->readInto(block.data(), block.size());
            ASSERT_EQ(n, 320);
            played.insert(played.end(), block.begin(), block.begin() + n);
        }
    });
    // The samples are looked at only after the join, so they need no lock.
    application.join();
    std::string wav = dir.file("played.wav");
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(wav.c_str(), 2, 16000, played.data(), played.size(), nullptr, nullptr));
    EXPECT_NEAR(soxStat(wav, "Length s"), 2.0, 0.001);
    // Two uncorrelated sines of amplitude A have an RMS of A: 8000 / 32768 is -12.2 dBFS.
    EXPECT_NEAR(soxStat(wav, "RMS lev dB"), -12.2, 0.5);
    // The peaks of both tones add up to 8000 + 8000 = 16000, about -6.2 dBFS.
    EXPECT_NEAR(soxStat(wav, "Pk lev dB"), 20 * std::log10(16000.0 / 32768), 0.5);

    engine.onQueue([&] { speaker->unregisterAllSources(); });
    std::vector<int16_t> silence(160, 5);
    // Without sources the speaker still runs, so it returns a full block of zeros, unlike the 0 of
    // a speaker that isn't started.
    EXPECT_EQ(speaker->readInto(silence.data(), silence.size()), 160) << "running without a talker";
    EXPECT_EQ(silence, std::vector<int16_t>(160, 0));
    engine.onQueue([&] { speaker->stop(); });
}

// The mixer serves at the device's rate: a reader that never sleeps gets two seconds of audio in two
// seconds, not whatever the machine can mix. A reader that was held up does not get a burst either.
TEST_F(ApplicationDevicesTest, AnUnpacedReaderTakesAudioAtTheDeviceRate)
{
    RefPtr<ApplicationSpeaker> speaker = make<ApplicationSpeaker>(7, 1);
    TestSource talker(300);
    engine.onQueue([&] { speaker->registerSource(&talker); });
    constexpr double SAMPLES_PER_SECOND = 16000 * 2;
    std::vector<int16_t> block(320);

    // Reads without a pause for the given time and returns how many seconds of audio came out. The
    // read under way at the end still counts, which is why the limits below allow 11 ms more: one
    // 10 ms block and a little slack.
    auto readFor = [&](std::chrono::milliseconds span) {
        size_t total = 0;
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end)
        {
            int n = speaker->readInto(block.data(), block.size());
            EXPECT_EQ(n, 320);
            // The expectation above doesn't end the loop, so a failing speaker would otherwise be
            // asked over and over until the time is up.
            if (n <= 0)
                break;
            total += static_cast<size_t>(n);
        }
        return total / SAMPLES_PER_SECOND;
    };
    const double seconds = readFor(std::chrono::milliseconds(2000));
    // At most the span and the block read at its end; a loaded machine may serve somewhat less.
    EXPECT_LE(seconds, 2.0 + 0.011);
    EXPECT_GE(seconds, 1.0);

    // Leaves the reader 600 ms behind. The next 100 ms may bring their own audio plus at most
    // MAX_PLAYOUT_DEBT_MS of the backlog.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LE(readFor(std::chrono::milliseconds(100)), 0.1 + ApplicationSpeaker::MAX_PLAYOUT_DEBT_MS / 1000.0 + 0.011)
        << "a late reader was served its whole arrears at once";
    engine.onQueue([&] { speaker->unregisterAllSources(); });
    engine.onQueue([&] { speaker->stop(); });
}

// Goes through three ways a waiting read can end without audio, each with the queue held: its mix
// is withdrawn, its time runs out, or the speaker is stopped. Each time the reader gets 0.
TEST_F(ApplicationDevicesTest, AReaderIsNeverLeftWaiting)
{
    RefPtr<ApplicationSpeaker> speaker = make<ApplicationSpeaker>(7, 1);
    TestSource talker(300);
    engine.onQueue([&] { speaker->registerSource(&talker); });
    std::vector<int16_t> block(320, 1);

    // The queue drops the mix unrun (a stop withdraws it): the reader wakes with nothing, long
    // before its own limit.
    speaker->setReadWaitLimitMs(600000);
    {
        QueueBlocker blocker(engine);
        auto result = std::async(std::launch::async, [&] { return speaker->readInto(block.data(), block.size()); });
        // The reader has to have queued its mix first, or there would be nothing to withdraw.
        while (!engine.getEngineTaskExecutor()->hasPendingTasks())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The speaker's address is the key under which its tasks are withdrawn.
        engine.getEngineTaskExecutor()->cancelLambda(reinterpret_cast<uintptr_t>(speaker.get()));
        // On failure the speaker is stopped to wake the reader; otherwise get() below could block
        // for the whole ten-minute limit.
        if (result.wait_for(std::chrono::milliseconds(EVENT_WAIT_MS)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the reader was left waiting";
            speaker->stop();
        }
        EXPECT_EQ(result.get(), 0);
        blocker.release.notify();
    }
    // Losing one mix doesn't stop the speaker: the next read gets a full block.
    EXPECT_EQ(speaker->readInto(block.data(), block.size()), 320);

    // The queue does not get to the mix at all: the wait has a bound, and the late mix lands in the
    // speaker's own area, not in the reader's buffer that may be gone by then.
    speaker->setReadWaitLimitMs(200);
    {
        QueueBlocker blocker(engine);
        // Declared after the blocker and so destroyed before it, which lets the late mix run when
        // this buffer no longer exists.
        std::vector<int16_t> gone(320, 1);
        EXPECT_EQ(speaker->readInto(gone.data(), gone.size()), 0);
        EXPECT_EQ(gone, std::vector<int16_t>(320, 1));
        blocker.release.notify();
    }
    // The late mix must not spoil the following read, which has to be a whole block of the
    // talker's 300.
    EXPECT_EQ(speaker->readInto(block.data(), block.size()), 320);
    EXPECT_EQ(block, std::vector<int16_t>(320, 300));

    // A stop while a read waits: the reader gets 0.
    speaker->setReadWaitLimitMs(600000);
    {
        QueueBlocker blocker(engine);
        auto result = std::async(std::launch::async, [&] { return speaker->readInto(block.data(), block.size()); });
        while (!engine.getEngineTaskExecutor()->hasPendingTasks())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Both calls come from the test thread, because the held queue would not get to them.
        speaker->unregisterAllSources();
        speaker->stop();
        if (result.wait_for(std::chrono::milliseconds(EVENT_WAIT_MS)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the reader was left waiting";
            speaker->stop();
        }
        // The queue is still blocked here, so the 0 can only come from the stop.
        EXPECT_EQ(result.get(), 0);
        blocker.release.notify();
    }
    // The ten-minute limit still applies, so this read has to see the stopped state and not wait
    // at all.
    EXPECT_EQ(speaker->readInto(block.data(), block.size()), 0) << "stopped";
}
