/*
 * Exercises two routes for Android audio: AndroidMicrophone and AndroidSpeaker exchange samples
 * with Oboe streams, here a fake device working on files, while AndroidMicrophone2 and
 * AndroidSpeaker2 exchange them with the host application. The fixture replaces the platform's
 * host hooks with ones that record their names in g_hostAudio, and each test compares that list
 * with the calls its route should make. Device calls mostly go through engine.onQueue, whose
 * results the tests read right after it returns. Speakers are tested behind an AbstractedSpeaker
 * or, for the stream callback, directly.
 */
#include "AbstractedSpeaker.h"
#include "AndroidMicrophone.h"
#include "AndroidMicrophone2.h"
#include "AndroidSpeaker.h"
#include "AndroidSpeaker2.h"
#include "DevicesTestSupport.h"
#include "OboeFakeDevice.h"
#include "PlatformHostHooks.h"
#include "CapturingLogger.h"
#include "RefPtr.h"
#include "TestEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

using namespace DevicesTest;

namespace
{
    // In nanoseconds.
    constexpr uint64_t HUNDRED_MS = 100000000;

    // The Java host as the hooks reach it: the calls in order, and its audio session.
    struct HostAudio
    {
        std::mutex m;
        std::vector<std::string> calls;
        void add(const char* name)
        {
            std::lock_guard<std::mutex> g(m);
            calls.push_back(name);
        }
        // Swapping under the lock empties the list, so each call returns only what was recorded
        // since the previous one, in order.
        std::vector<std::string> taken()
        {
            std::lock_guard<std::mutex> g(m);
            std::vector<std::string> out;
            out.swap(calls);
            return out;
        }
    };
    // Global because the hooks are lambdas without captures and have no other way to reach it.
    HostAudio g_hostAudio;
    // Differs from the sessions the policy sets in the tests, so a stream's session id shows where
    // it came from.
    constexpr int HOST_SESSION_ID = 4242;

    class AndroidDevicesTest : public ::testing::Test
    {
    protected:
        // The current hooks are saved before they are edited, so that TearDown can put them back
        // for whatever runs next in the process.
        void SetUp() override
        {
            OboeFakeDevice::reset();
            _saved = PlatformGetHostHooks();
            PlatformEditHostHooks([](PlatformHostHooks_t& h) {
                h.getAndroidAudioSessionId = [] {
                    g_hostAudio.add("getAndroidAudioSessionId");
                    return HOST_SESSION_ID;
                };
                h.startAndroidRecording = [](const char*) {
                    g_hostAudio.add("startAndroidRecording");
                    return 0;
                };
                h.stopAndroidRecording = [](const char*) {
                    g_hostAudio.add("stopAndroidRecording");
                    return 0;
                };
                h.startAndroidPlayout = [](const char*) {
                    g_hostAudio.add("startAndroidPlayout");
                    return 0;
                };
                h.stopAndroidPlayout = [](const char*) {
                    g_hostAudio.add("stopAndroidPlayout");
                    return 0;
                };
            });
            // The list outlives each fixture, so leftovers of an earlier test are thrown away
            // here.
            g_hostAudio.taken();
        }
        void TearDown() override
        {
            PlatformSetHostHooks(_saved);
            OboeFakeDevice::reset();
        }

        // Builds a device at 16000 Hz for a stereo engine at the same rate. Only the device's own
        // channel count varies, which lets a test set a mono device against the stereo engine.
        template <typename T>
        RefPtr<T> make(int channels = 2)
        {
            RefPtr<T> d(new T());
            d->setEngine(&engine);
            d->setEngineSamplingRate(16000);
            d->setEngineChannels(2);
            d->setSamplingRate(16000);
            d->setChannels(channels);
            return d;
        }

        // The engine's way of handing out a hardware speaker: the platform speaker in pull mode
        // behind an abstracted speaker that holds one reference on it.
        template <typename T>
        RefPtr<AbstractedSpeaker> behindAbstractedSpeaker(RefPtr<T>& platform)
        {
            platform = make<T>();
            platform->setPullFromQueue(true);
            // setActualOutput gets a bare pointer, so the abstracted speaker's reference is added
            // by hand here; the caller's RefPtr keeps its own.
            platform->__add_a_reference();
            RefPtr<AbstractedSpeaker> s = make<AbstractedSpeaker>();
            s->setActualOutput(platform.get());
            return s;
        }

        // Members are destroyed in reverse order, so the engine goes first, while the log and the
        // directory still exist.
        CapturingLogger log;
        TempDir dir;
        TestEngine engine;
        PlatformHostHooks_t _saved;
    };
}

// Each row sets the policy and the hardware id, starts a microphone and compares the settings its
// input stream was opened with. A policy session of -9999 makes the microphone ask the host; the
// other rows use the policy's number as it is.
TEST_F(AndroidDevicesTest, StreamSettingsComeFromTheDescriptorThePolicyAndTheHost)
{
    struct Case
    {
        const char* name;
        int policyApi;
        int policySession;
        const char* hardwareId;
        oboe::AudioApi api;
        int session;
        int deviceId;
        // Text that must have been logged exactly once, or null to check nothing. The log runs on
        // through the rows, which works because their lines differ.
        const char* line;
    };
    const Case cases[] = {
        {"defaults: AAudio on this OS version, the host's session", 0, -9999, "", oboe::AudioApi::AAudio,
         HOST_SESSION_ID, 0, nullptr},
        {"OpenSL ES forced, a session of the policy", 2, 17, "", oboe::AudioApi::OpenSLES, 17, 0, "forcing OpenSL ES"},
        {"AAudio forced, a hardware id", 1, 5, "7", oboe::AudioApi::AAudio, 5, 7, "using specified hardware id '7'"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        engine.getEnginePolicy()->audio.android.api = c.policyApi;
        engine.getEnginePolicy()->audio.android.sessionId = c.policySession;
        // The number only has to arrive unchanged in the stream settings below.
        engine.getEnginePolicy()->audio.android.usage = 14;
        RefPtr<AndroidMicrophone> mic = make<AndroidMicrophone>(1);
        mic->setHardwareId(c.hardwareId);
        bool started = false;
        engine.onQueue([&] { started = mic->start(); });
        ASSERT_TRUE(started);
        oboe::StreamSettings_t s = OboeFakeDevice::getLastSettings(oboe::Direction::Input);
        EXPECT_EQ(s.audioApi, c.api);
        EXPECT_EQ(static_cast<int>(s.sessionId), c.session);
        EXPECT_EQ(s.deviceId, c.deviceId);
        EXPECT_EQ(s.sampleRate, 16000);
        EXPECT_EQ(s.channelCount, 1);
        EXPECT_EQ(s.format, oboe::AudioFormat::I16);
        EXPECT_EQ(static_cast<int>(s.usage), 14);
        // The stream has to open in the device's own format, mono here although the engine is
        // stereo, with no conversion left to Oboe.
        EXPECT_FALSE(s.channelConversionAllowed);
        EXPECT_FALSE(s.formatConversionAllowed);
        EXPECT_EQ(s.sampleRateConversionQuality, oboe::SampleRateConversionQuality::None);
        if (c.line != nullptr)
        {
            EXPECT_EQ(log.count(c.line), 1u);
        }
        engine.onQueue([&] { mic->stop(); });
        // Reading the calls also clears them for the next row.
        EXPECT_EQ(g_hostAudio.taken(),
                  c.policySession == -9999 ? std::vector<std::string>{"getAndroidAudioSessionId"}
                                           : std::vector<std::string>{});
    }
}

// Runs both directions at once: the capture file goes through the fake stream and the microphone
// to the target, and the talker goes through the abstracted and the platform speaker to the
// playback file.
TEST_F(AndroidDevicesTest, ModeZeroExchangesSamplesWithTheStreams)
{
    // The fake device captures a ramp; the microphone hands it to its target as it comes.
    std::vector<int16_t> ramp(3200);
    for (size_t i = 0; i < ramp.size(); i++)
    {
        // The values 1 to 3200 don't repeat, so the first sample of a block tells its place in the
        // file.
        ramp[i] = static_cast<int16_t>(i + 1);
    }
    writeRaw(dir.file("capture.raw"), ramp);
    OboeFakeDevice::setCaptureFile(dir.file("capture.raw"));
    OboeFakeDevice::setPlaybackFile(dir.file("played.raw"));
    engine.getEnginePolicy()->audio.aec.enabled = true;

    RefPtr<AndroidMicrophone> mic = make<AndroidMicrophone>(2);
    CountingTarget target(engine.getRtpPayloadManager()->keyOfName("ctPcm"), 20);
    bool subscribed = false;
    // Nothing calls start here; subscribing the first target is what sets the microphone running.
    engine.onQueue([&] { subscribed = engine.subscribeToAudioInput(mic.get(), &target); });
    ASSERT_TRUE(subscribed);
    ASSERT_TRUE(mic->isRunning());

    RefPtr<AndroidSpeaker> platform;
    RefPtr<AbstractedSpeaker> speaker = behindAbstractedSpeaker(platform);
    TestSource talker(321);
    engine.onQueue([&] { speaker->registerSource(&talker); });
    ASSERT_TRUE(platform->isRunning());

    ASSERT_TRUE(target.waitForBlocks(20));
    ASSERT_TRUE(engine.waitForTicks(HUNDRED_MS, 3, EVENT_WAIT_MS));
    std::vector<int16_t> firsts = target.read([&] { return target.firsts; });
    for (size_t i = 0; i < firsts.size(); i++)
    {
        // Blocks hold 320 samples and the capture starts over after 3200. Block 0 begins with 1,
        // block 1 with 321, block 9 with 2881 and block 10 with 1 again, so a lost or repeated
        // block shows up.
        ASSERT_EQ(firsts[i], static_cast<int16_t>(1 + (i * 320) % 3200)) << "block " << i;
    }
    // Waits up to 200 x 10 ms for 3200 frames, which are 200 ms of audio. A timeout isn't reported
    // here but shows in the count below, which asks for just over 1600 talker samples and so
    // leaves room for silence at the start.
    for (int i = 0; i < 200 && OboeFakeDevice::getStats().framesPlayed < 3200; i++)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<int16_t> played = readRaw(dir.file("played.raw"));
    EXPECT_GT(std::count(played.begin(), played.end(), 321), 1600) << "the talker reached the stream";

    engine.onQueue([&] {
        engine.unsubscribeFromAudioInput(mic.get(), &target);
        speaker->unregisterAllSources();
        speaker->stop();
    });
    EXPECT_FALSE(mic->isRunning());
    EXPECT_FALSE(platform->isRunning());
    OboeFakeDevice::Stats_t stats = OboeFakeDevice::getStats();
    EXPECT_EQ(stats.runningInputs + stats.runningOutputs, 0);
    // One close for each of the two streams.
    EXPECT_EQ(stats.closes, 2u);
    // Each stream asked for the session once, and the hooks that start and stop recording and
    // playout stayed unused on this route.
    EXPECT_EQ(g_hostAudio.taken(), (std::vector<std::string>{"getAndroidAudioSessionId", "getAndroidAudioSessionId"}));
}

// Here no stream is involved: the test plays the host, pushing captured buffers into the
// microphone and pulling playback from the speaker.
TEST_F(AndroidDevicesTest, ModeOneExchangesSamplesWithTheHost)
{
    RefPtr<AndroidMicrophone2> mic = make<AndroidMicrophone2>(2);
    EXPECT_TRUE(mic->isAndroid());
    RefPtr<AndroidSpeaker2> platform;
    RefPtr<AbstractedSpeaker> speaker = behindAbstractedSpeaker(platform);
    std::vector<int16_t> block(320);

    // Starts at -1 so that the 0 expected below can only come from the read.
    int n = -1;
    engine.onQueue([&] { n = platform->readInto(block.data(), block.size()); });
    EXPECT_EQ(n, 0) << "stopped and not starting: nothing is polled";

    CountingTarget target(engine.getRtpPayloadManager()->keyOfName("ctPcm"), 20);
    TestSource talker(-77);
    engine.onQueue([&] {
        engine.subscribeToAudioInput(mic.get(), &target);
        speaker->registerSource(&talker);
    });
    ASSERT_TRUE(engine.waitForTicks(HUNDRED_MS, 2, EVENT_WAIT_MS));

    // The host pushes 640 bytes of captured audio and pulls a block of playback.
    std::vector<int16_t> captured(320, 55);
    // The same buffer is pushed twice, so the test keeps its reference until the second push has
    // been worked off.
    ReferencedBuffer* rb = engine.allocateInputAudioReferencedBuffer(captured.data(), captured.size());
    engine.onQueue([&] {
        mic->onSamplesCaptured(rb);
        n = platform->readInto(block.data(), block.size());
    });
    // An empty round gives work that the push left on the queue its turn before the target is
    // read.
    engine.onQueue([] {});
    EXPECT_EQ(target.read([&] { return target.samplesSeen; }), 320u);
    EXPECT_EQ(target.read([&] { return target.firstSample; }), 55);
    EXPECT_EQ(n, 320);
    EXPECT_EQ(block, std::vector<int16_t>(320, -77));

    // The last push comes after the microphone lost its only target, so the count must stay at the
    // 320 samples of the first push.
    engine.onQueue([&] {
        speaker->unregisterAllSources();
        speaker->stop();
        engine.unsubscribeFromAudioInput(mic.get(), &target);
        mic->onSamplesCaptured(rb);
    });
    engine.onQueue([] {});
    rb->__release_a_reference();
    EXPECT_EQ(target.read([&] { return target.samplesSeen; }), 320u) << "nothing while stopped";
    // The hooks follow the order of the calls above: recording started first and stopped last.
    // This route never asks for a session id.
    EXPECT_EQ(g_hostAudio.taken(), (std::vector<std::string>{"startAndroidRecording", "startAndroidPlayout",
                                                             "stopAndroidPlayout", "stopAndroidRecording"}));
}

// Calls the stream callbacks by hand on a speaker that is first idle and then running, and shows
// that a stop frees a callback that is waiting for the engine queue.
TEST_F(AndroidDevicesTest, SpeakerCallbackNeverBlocksAStop)
{
    RefPtr<AndroidSpeaker> spk = make<AndroidSpeaker>();
    oboe::StreamSettings_t settings;
    settings.sampleRate = 16000;
    settings.channelCount = 2;
    oboe::AudioStream stream(settings);
    // 160 stereo frames are 320 samples. The 9s prove that the callback writes the silence itself.
    std::vector<int16_t> buf(320, 9);
    EXPECT_EQ(spk->onAudioReady(&stream, buf.data(), 160), oboe::DataCallbackResult::Continue);
    EXPECT_EQ(buf, std::vector<int16_t>(320, 0)) << "not running: silence";

    spk->onErrorAfterClose(&stream, oboe::Result::ErrorDisconnected);
    EXPECT_EQ(log.count("attempting device restart"), 0u) << "no restart before a completed start";
    EXPECT_EQ(log.count("Output stream Error after close: ErrorDisconnected"), 1u);

    // Mixing mode with the engine queue held up: the callback waits for its block until the stop.
    engine.getEnginePolicy()->audio.android.sessionId = 0;
    TestSource talker(1);
    engine.onQueue([&] { spk->registerSource(&talker); });
    ASSERT_TRUE(spk->isRunning());
    SonvekSemaphore entered;
    SonvekSemaphore release;
    // Once entered is signalled, this task occupies the queue, so no mix can be made until
    // release.
    engine.getEngineTaskExecutor()->submit("blocker", [&] {
        entered.notify();
        release.wait();
    });
    entered.wait();
    // Needs its own thread because the call blocks. Still being unfinished after 100 ms shows that
    // it waits.
    auto callback = std::async(std::launch::async, [&] { return spk->onAudioReady(&stream, buf.data(), 160); });
    EXPECT_EQ(callback.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Called from the test thread, since a task sent through onQueue would wait behind the
    // blocker.
    spk->stopDevice();
    EXPECT_EQ(callback.wait_for(std::chrono::milliseconds(EVENT_WAIT_MS)), std::future_status::ready);
    // Released only after the callback has returned, which proves that the stop woke it and not a
    // late mix. The queue round that follows also outlasts the blocker, which uses the local
    // semaphores.
    release.notify();
    engine.onQueue([&] { spk->unregisterAllSources(); });
}
