/*
 * Runs a started engine through its audio capture and playback paths and checks sample counts at
 * both ends. One test plays a generated speech file into three subscribed targets and compares
 * their block, sample and payload counts with the file's length. The others stand in for the
 * Android host: recording hooks are installed before the engine starts, then samples are pushed in
 * and pulled out through the engine's host calls. Device creation, lookup and subscription go
 * through the engine's queue, so tests drain that queue or poll before they judge a result. The
 * hook log is shared by the whole process and has to be emptied after each test.
 */
#include "EngineDeviceTestSupport.h"

#include "AbstractedSpeaker.h"
#include "AndroidMicrophone2.h"
#include "AndroidSpeaker2.h"
#include "FileMicrophone.h"
#include "IAudioEntityNotification.h"
#include "PlatformHostHooks.h"
#include "ReferencedBuffer.h"
#include "RtpPayloadManager.h"

#include <condition_variable>

using namespace EngineTest;
using namespace EngineDeviceTest;

namespace
{
    // Events are kept rather than only signalled, so one that arrives before waitFor is called
    // still counts.
    class PlaybackEvents : public IAudioEntityNotification
    {
    public:
        void onAudioEntityNotification(AudioEntity*, NotificationEvent_t e) override
        {
            std::lock_guard<std::mutex> g(_m);
            _events.push_back(e);
        }
        bool waitFor(NotificationEvent_t e)
        {
            return EngineTest::eventually([&] {
                // Locked afresh on each poll, so the notifying thread can add events between two
                // looks.
                std::lock_guard<std::mutex> g(_m);
                return std::find(_events.begin(), _events.end(), e) != _events.end();
            });
        }

    private:
        std::mutex _m;
        std::vector<NotificationEvent_t> _events;
    };

    // What the host's Android audio hooks were asked, in order.
    std::mutex g_hookLock;
    // Kept at namespace level because the hook lambdas capture nothing and so cannot reach the
    // fixture.
    std::vector<std::string> g_hookCalls;
    void hook(const std::string& name)
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        g_hookCalls.push_back(name);
    }
    // Returns a copy, so callers can compare it without holding the lock.
    std::vector<std::string> hookCalls()
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        return g_hookCalls;
    }

    class EngineCaptureTest : public StartedEngineFixture
    {
    protected:
        // The engine's current Java-layer devices, read on its queue where they change.
        AndroidMicrophone2* androidMic()
        {
            AndroidMicrophone2* m = nullptr;
            // The task must have finished when onEngineQueue returns, as it writes a local through
            // a reference.
            onEngineQueue([&] { m = EngineTestAccess::audioDevices(*engine).androidMicrophone(); });
            return m;
        }
        AndroidSpeaker2* androidSpk()
        {
            AndroidSpeaker2* s = nullptr;
            onEngineQueue([&] { s = EngineTestAccess::audioDevices(*engine).androidSpeaker(); });
            return s;
        }

        void TearDown() override
        {
            // The base goes first, so hook calls made while it tears down still reach the
            // installed hooks and are logged before the log is cleared.
            StartedEngineFixture::TearDown();
            PlatformSetHostHooks(PlatformHostHooks_t());
            std::lock_guard<std::mutex> g(g_hookLock);
            g_hookCalls.clear();
        }

        // Must run before startWith, since starting the engine already calls createAndroidAudio.
        // hasHardwareAudio is the one hook that leaves no entry in the log.
        void installAndroidHooks()
        {
            PlatformEditHostHooks([](PlatformHostHooks_t& h) {
                h.hasHardwareAudio = [] { return true; };
                h.createAndroidAudio = [](const char*) { hook("createAndroidAudio"); };
                h.destroyAndroidAudio = [] { hook("destroyAndroidAudio"); };
                h.setupAndroidAudio = [](const char*) { hook("setupAndroidAudio"); return 0; };
                h.cleanupAndroidAudio = [](const char*) { hook("cleanupAndroidAudio"); return 0; };
                h.startAndroidRecording = [](const char*) { hook("startAndroidRecording"); return 0; };
                h.stopAndroidRecording = [](const char*) { hook("stopAndroidRecording"); return 0; };
                h.startAndroidPlayout = [](const char*) { hook("startAndroidPlayout"); return 0; };
                h.stopAndroidPlayout = [](const char*) { hook("stopAndroidPlayout"); return 0; };
            });
        }
    };
}

// The engine's core timers drive a file microphone that three targets share through two encoders.
TEST_F(EngineCaptureTest, FileMicrophoneOnTheEnginesTimersFeedsEveryFrameToThreeTargets)
{
    startWith(R"("audio":{"hardwareEnabled":false},"internals":{"delayedMicrophoneClosureSecs":0})");

    const std::string voice = dir.path() + "/voice.wav";
    const std::string wav = dir.path() + "/speech.wav";
    ASSERT_EQ(0, run("espeak-ng -s 160 -w " + voice + " 'Push to talk. The group hears every word.'"));
    // Brings the speech to 16000 Hz, stereo, 16 bit, the format the frame arithmetic below
    // assumes.
    ASSERT_EQ(0, run("sox " + voice + " -r 16000 -c 2 -b 16 -e signed " + wav));
    // soxi counts samples per channel, hence the doubling. A 60 ms stereo frame holds 16000 * 0.06
    // * 2 = 1920 samples, so 48000 per channel give 96000 samples and 50 frames. The division
    // drops a partial frame at the end.
    const size_t fileSamples = std::strtoull(commandOutput("soxi -s " + wav).c_str(), nullptr, 10) * 2;
    const size_t frames = fileSamples / 1920;
    // Also stops the test when soxi prints no number, as strtoull then yields 0.
    ASSERT_GT(frames, 10u);

    RtpPayloadManager* map = engine->getRtpPayloadManager();
    Target opusA(map->keyOfName("ctOpus16000"), 60);
    Target opusB(map->keyOfName("ctOpus16000"), 60);
    Target g711(map->keyOfName("ctG711ulaw"), 20);

    AudioInput* mic = nullptr;
    PlaybackEvents events;
    onEngineQueue([&] {
        mic = engine->createAudioInput(("file://" + wav).c_str(), 0);
        // Set before any subscription starts the input, so the completion event cannot be missed.
        mic->setNotificationListener(&events);
    });
    ASSERT_NE(nullptr, dynamic_cast<FileMicrophone*>(mic));
    // One engine task: the first subscription starts the input, whose ticks run on the same queue,
    // so no frame can come between two subscriptions and pass the later targets by.
    bool subscribed = false;
    onEngineQueue([&] {
        subscribed = engine->subscribeToAudioInput(mic, &opusA) && engine->subscribeToAudioInput(mic, &opusB) &&
                     engine->subscribeToAudioInput(mic, &g711);
    });
    ASSERT_TRUE(subscribed);
    // The two Opus targets ask for the same payload and the same 60 ms, so they share one encoder;
    // G.711 needs the second.
    EXPECT_EQ(2u, mic->getEncoderCount());
    ASSERT_TRUE(events.waitFor(IAudioEntityNotification::nePlaybackCompleted));
    drainEngineQueue();

    for (Target* t : {&opusA, &opusB, &g711})
    {
        EXPECT_EQ(frames, t->read([&] { return t->blocks; }));
        // The G.711 target gets these blocks in the input's own format too; only its payloads are
        // converted.
        EXPECT_EQ(frames * 1920, t->read([&] { return t->sampleCount; }));
    }
    EXPECT_EQ(frames, opusA.read([&] { return opusA.payloads; }));
    EXPECT_EQ(frames, opusB.read([&] { return opusB.payloads; }));
    // G.711 packs 20 ms at 8000 Hz mono; the converter may keep the last few samples back.
    const size_t g711Payloads = g711.read([&] { return g711.payloads; });
    // Each 60 ms frame makes three 20 ms payloads, so 50 frames give 150, or 149 if the tail is
    // held back.
    EXPECT_LE(g711Payloads, frames * 3);
    EXPECT_GE(g711Payloads, frames * 3 - 1);

    unsubscribe(mic, &opusA);
    unsubscribe(mic, &opusB);
    unsubscribe(mic, &g711);
    destroyInput(mic);
    EXPECT_TRUE(EngineTest::eventually([&] { return EngineTestAccess::coreTimerCount(*engine) == 0; }));
}

// With hardware audio and the Java-layer devices, the host's push and pull reach the current
// devices; without them, nothing moves.
TEST_F(EngineCaptureTest, HostPushAndPullReachTheJavaLayerDevicesOnlyInModeOne)
{
    installAndroidHooks();
    startWith(R"("audio":{"android":{"engineMode":1}},"internals":{"delayedMicrophoneClosureSecs":0},)"
              R"("namedAudioDevices":{"inputs":[{"id":"in","name":"mic","isDefault":true}],)"
              R"("outputs":[{"id":"out","name":"spk","isDefault":true}]})");
    // The engine's start has set the audio system up, once.
    EXPECT_EQ(std::vector<std::string>{"createAndroidAudio"}, hookCalls());

    int16_t buffer[480];
    std::fill(buffer, buffer + 480, 77);
    EXPECT_EQ(0, engine->onReadAndroidSpeakerAudio(buffer, 480));     // no speaker yet

    AudioInput* mic = createInput(0);
    AudioOutput* spk = createOutput(0);
    ASSERT_NE(nullptr, mic);
    ASSERT_NE(nullptr, spk);
    EXPECT_EQ(androidMic(), mic);
    // The input is the device itself, but the output is a wrapper, so the device has to be taken
    // out of it for the comparison.
    AbstractedSpeaker* wrapper = dynamic_cast<AbstractedSpeaker*>(spk);
    ASSERT_NE(nullptr, wrapper);
    EXPECT_EQ(androidSpk(), wrapper->getActualOutput());

    Target t;
    t.keepSamples = true;
    ASSERT_TRUE(subscribe(mic, &t));
    const int16_t pushed[640] = {5, 6, 7};
    BufferPool pool;
    RefPtr<ReferencedBuffer> rb =
        RefPtr<ReferencedBuffer>::adopt(pool.allocate(reinterpret_cast<const uint8_t*>(pushed), sizeof(pushed)));
    engine->onWriteAndroidMicrophoneAudio(rb.get());
    // Dropped before the queue is drained, so work still queued on the buffer must rest on the
    // engine's own reference.
    rb.reset();
    drainEngineQueue();
    EXPECT_EQ(640u, t.read([&] { return t.sampleCount; }));

    // The pull below passes only with all 480 samples returned and a non-zero first one. The count
    // is tested first, so the 77 left in the buffer cannot pass for audio.
    RampSource talker;
    onEngineQueue([&] { spk->registerSource(&talker); });
    ASSERT_TRUE(EngineTest::eventually([&] {
        AndroidSpeaker2* s = androidSpk();
        return s != nullptr && s->isRunning();
    }));
    // The speaker plays from the queue its wrapper fills on the 100 ms timer.
    ASSERT_TRUE(EngineTest::eventually([&] { return engine->onReadAndroidSpeakerAudio(buffer, 480) == 480 && buffer[0] != 0; }));

    // The target and the talker live on this test's stack and must be detached before they go out
    // of scope.
    unsubscribe(mic, &t);
    destroyInput(mic);
    EXPECT_EQ(nullptr, androidMic());
    onEngineQueue([&] { spk->unregisterSource(&talker); });
    destroyOutput(spk);
    EXPECT_EQ(nullptr, androidSpk());
    onEngineQueue([&] { EngineTestAccess::audioDevices(*engine).audioSystemShutdown(); });
    EXPECT_EQ("destroyAndroidAudio", hookCalls().back());

    // Mode 0: both calls do nothing.
    ASSERT_TRUE(engine->setPolicy(policyWith(R"("audio":{"android":{"engineMode":0}})").c_str()));
    // Refilled so that an untouched buffer differs from one overwritten with silence.
    std::fill(buffer, buffer + 480, 77);
    EXPECT_EQ(0, engine->onReadAndroidSpeakerAudio(buffer, 480));
    EXPECT_EQ(77, buffer[0]);
}

TEST_F(EngineCaptureTest, WithoutHardwareAudioTheAudioSystemIsLeftAlone)
{
    installAndroidHooks();
    // Has to follow installAndroidHooks, which sets this hook to true; the recording hooks stay in
    // place.
    PlatformEditHostHooks([](PlatformHostHooks_t& h) { h.hasHardwareAudio = [] { return false; }; });
    startWith(R"("audio":{"android":{"engineMode":1}})");
    // Calls both steps directly as well, with engineMode still 1, so an empty log shows that the
    // hardware answer alone holds them back.
    onEngineQueue([&] {
        EngineTestAccess::audioDevices(*engine).audioSystemInit();
        EngineTestAccess::audioDevices(*engine).audioSystemShutdown();
    });
    EXPECT_TRUE(hookCalls().empty());
    int16_t buffer[16] = {9};
    EXPECT_EQ(0, engine->onReadAndroidSpeakerAudio(buffer, 16));
    EXPECT_EQ(9, buffer[0]);
}
