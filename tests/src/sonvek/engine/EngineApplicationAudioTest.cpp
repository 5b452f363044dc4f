/*
 * Exercises a started engine through the calls an application makes to register audio devices,
 * write microphone samples and read speaker samples. AdadHost plays the application: its control
 * callback hands out instance numbers, answers start requests and records each operation for the
 * tests to count. Device work happens on the engine queue, so tests drain that queue or wait for
 * an event before they check a result, and reach internal objects from inside onEngineQueue(). The
 * tests also cover file recording, delayed microphone closure, the choice of device kind, clean-up
 * and the audio resource cache.
 */
#include "EngineDeviceTestSupport.h"

#include "ApplicationMicrophone.h"
#include "ApplicationSpeaker.h"
#include "CachedAudioResource.h"
#include "UtilsClock.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <unistd.h>
#include <thread>

using namespace EngineTest;
using namespace EngineDeviceTest;
using Descriptor = ConfigurationObjects::AudioDeviceDescriptor;

namespace
{
    // Direction values written into the descriptor JSON; the first test shows that 0 and 3 are
    // refused.
    constexpr int IN = 1;
    constexpr int OUT = 2;

    bool exists(const std::string& path)
    {
        return access(path.c_str(), F_OK) == 0;
    }

    class EngineApplicationAudioTest : public StartedEngineFixture
    {
    protected:
        // Asks the engine again on each call, so the result reflects registrations up to that
        // moment.
        nlohmann::json deviceList()
        {
            std::string json;
            engine->getAudioDevicesJson(&json);
            return nlohmann::json::parse(json)["list"];
        }

        nlohmann::json entryOf(int id)
        {
            for (auto& d : deviceList())
                if (d["deviceId"] == id)
                    return d;
            // An absent id gives a null JSON value. Indexing it yields null fields, so a
            // comparison fails instead of throwing.
            return nlohmann::json();
        }

        // Counts the input buffers now out of the pool. 0 means that every copy made for a write
        // has come back, delivered or dropped.
        size_t activeInputBuffers()
        {
            IPoolBase::PoolStats_t s{};
            EngineTestAccess::inputAudioPool(*engine).getStats(&s);
            return s.activeObjects;
        }

        // The strongest frequency of the file by sox's spectrum, summed over its blocks.
        double peakFrequency(const std::string& wav)
        {
            // sox prints its statistics on stderr, hence the redirection.
            std::istringstream lines(commandOutput("sox " + wav + " -n stat -freq 2>&1"));
            std::map<double, double> sums;
            std::string line;
            while (std::getline(lines, line))
            {
                double f = 0, m = 0;
                // Only lines that begin with two numbers are spectrum points; the worded
                // statistics lines fail the scan and are skipped. A frequency that comes up in
                // several blocks adds to one sum.
                if (sscanf(line.c_str(), "%lf %lf", &f, &m) == 2)
                    sums[f] += m;
            }
            // Starting below 0 lets a spectrum of zeros still pick an entry. The map is in rising
            // order and the test is strict, so a tie goes to the lower frequency; no spectrum
            // lines at all gives 0.
            double best = -1, bestF = 0;
            for (auto& e : sums)
                if (e.second > best)
                {
                    best = e.second;
                    bestF = e.first;
                }
            return bestF;
        }
    };
}

TEST_F(EngineApplicationAudioTest, RegistrationNumbersAfterTheRegistryAndRefusesBadDescriptors)
{
    // Without hardware audio the list starts with a single known entry, which makes the ids below
    // predictable.
    startWith(R"("audio":{"hardwareEnabled":false})");
    // The registry holds the null output device as id 1.
    ASSERT_EQ(1u, deviceList().size());

    const int16_t first = engine->audioDeviceRegister(adadJson(16000, 1, IN, false).c_str(), &AdadHost::ctl);
    const int16_t second = engine->audioDeviceRegister(adadJson(8000, 2, OUT, false).c_str(), &AdadHost::ctl);
    EXPECT_EQ(2, first);
    EXPECT_EQ(3, second);
    nlohmann::json e = entryOf(first);
    EXPECT_EQ(true, e["isAdad"]);
    EXPECT_EQ(16000, e["samplingRate"]);

    struct Refusal
    {
        const char* json;
        PFN_SONVEK_AUDIO_DEVICE_CTL ctl;
        const char* log;
    };
    // Rate, channels and direction are all wrong here, and the rate must be the one reported.
    // These strings are named variables because the table below keeps only their c_str() pointers.
    const std::string rateAndAllElseWrong = adadJson(44100, 3, 3, false);
    const std::string channels = adadJson(16000, 3, IN, false);
    const std::string both = adadJson(16000, 1, 3, false);
    const std::string unknown = adadJson(16000, 1, 0, false);
    const std::string good = adadJson(16000, 1, IN, false);
    // Each row has its own expected message, as the return code is the same for all. The last row
    // pairs a valid descriptor with a null callback, so only the callback can be the cause.
    const Refusal refusals[] = {
        {rateAndAllElseWrong.c_str(), &AdadHost::ctl, "audio device descriptor has an invalid sampling rate"},
        {channels.c_str(), &AdadHost::ctl, "audio device descriptor has an invalid channel count"},
        {both.c_str(), &AdadHost::ctl, "audio device descriptor has an invalid direction"},
        {unknown.c_str(), &AdadHost::ctl, "audio device descriptor has an invalid direction"},
        {"{not json", &AdadHost::ctl, "cannot parse audio device descriptor JSON configuration"},
        {good.c_str(), nullptr, "audio device registration without a control callback"},
    };
    for (const Refusal& r : refusals)
    {
        SCOPED_TRACE(r.json);
        EXPECT_EQ(SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION, engine->audioDeviceRegister(r.json, r.ctl));
        EXPECT_TRUE(log.contains(r.log));
    }
    // The null output and the two good registrations: refusals added nothing.
    EXPECT_EQ(3u, deviceList().size());

    // A platform device stays; an application device goes; the count carries on.
    EXPECT_EQ(0, engine->audioDeviceUnregister(1));
    // All three unregister calls return 0, so only the log and the list size tell a refused
    // removal from a real one.
    EXPECT_TRUE(log.contains("audioDeviceUnregister attempted to unregister a non-adad device 1"));
    EXPECT_EQ(0, engine->audioDeviceUnregister(first));
    EXPECT_EQ(0, engine->audioDeviceUnregister(77));
    EXPECT_EQ(2u, deviceList().size());
    // Ids 1 to 3 have been used. The freed 2 is not handed out again, and the refusals used up no
    // numbers, so the next is 4.
    EXPECT_EQ(4, engine->audioDeviceRegister(adadJson(16000, 1, IN, false).c_str(), &AdadHost::ctl));
}

// The application writes in the engine's format, here 16000 Hz mono.
TEST_F(EngineApplicationAudioTest, DefaultMicrophoneFedInFramesIsRecordedForItsLastThreeSeconds)
{
    // A closure delay of 0 lets the microphone end with the recording, which the destroy count
    // below relies on.
    startWith(R"("audio":{"hardwareEnabled":false,"internalRate":16000,"internalChannels":1},)"
              R"("internals":{"delayedMicrophoneClosureSecs":0})");
    RecordingEvents events;
    engine->setAudioRecordingNotificationSubscriber(&events);

    // Registered as the default input, since the recording request names no device.
    const int16_t id = engine->audioDeviceRegister(adadJson(16000, 1, IN, true).c_str(), &AdadHost::ctl);
    ASSERT_GT(id, 0);

    const std::string raw = dir.path() + "/tone.raw";
    // Five seconds at 16000 samples per second and 2 bytes each make the 160000 bytes checked
    // below.
    ASSERT_EQ(0, run("sox -R -n -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw + " synth 5 sine 1000"));
    const std::string tone = readFile(raw);
    ASSERT_EQ(160000u, tone.size());
    const int16_t* samples = reinterpret_cast<const int16_t*>(tone.data());

    const std::string wav = dir.path() + "/rec.wav";
    engine->beginFileRecording(("{\"id\":\"r1\",\"fileName\":\"" + wav + "\",\"maxMs\":3000}").c_str());
    // The microphone must exist and be started before samples are written, or the writes would
    // find no instance.
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ("started:r1", events.all()[0]);

    // The default was asked for, yet the application is addressed by the device's own id.
    const auto calls = AdadHost::get().calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(eadCreateInstance, calls[0].op);
    EXPECT_EQ(id, calls[0].deviceId);
    EXPECT_EQ(eadStart, calls[1].op);
    EXPECT_EQ(id, calls[1].deviceId);
    EXPECT_EQ(1, calls[1].instanceId);

    // 250 frames of 320 samples use up all 80000 samples of the tone; one frame is 20 ms of mono
    // audio.
    for (size_t frame = 0; frame < 250; frame++)
    {
        ASSERT_EQ(0, engine->audioDeviceWriteBuffer(id, 1, samples + frame * 320, 320));
        // Draining after every tenth frame keeps the number of waiting writes, and so of buffers
        // in use, at ten or fewer.
        if (frame % 10 == 9)
            drainEngineQueue();
    }
    // Lets the last writes reach the recording before it is ended.
    drainEngineQueue();

    engine->endFileRecording("r1");
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ("ended:r1", events.all()[1]);
    // The recording gave its microphone back: the application saw its instance end.
    EXPECT_EQ(1u, AdadHost::get().count(eadDestroyInstance));

    EXPECT_EQ("16\n", commandOutput("soxi -b " + wav));
    EXPECT_EQ("16000\n", commandOutput("soxi -r " + wav));
    EXPECT_EQ("1\n", commandOutput("soxi -c " + wav));
    const double seconds = atof(commandOutput("soxi -D " + wav).c_str());
    // The 3000 ms limit keeps 3 of the 5 seconds written. The tolerance of 30 ms is one and a half
    // frames.
    EXPECT_NEAR(3.0, seconds, 0.03);
    // Samples doubled or halved on the way would move the peak to about 500 or 2000 Hz.
    EXPECT_NEAR(1000.0, peakFrequency(wav), 10.0);

    // Ended twice: once.
    engine->endFileRecording("r1");
    // A second end raises no event to wait for, so the queue is drained before the count is
    // compared.
    drainEngineQueue();
    EXPECT_EQ(2u, events.all().size());
}

TEST_F(EngineApplicationAudioTest, RecordingsThatCannotRunKeepNothing)
{
    // With no delay, a microphone opened for a failed recording must be destroyed at once, which
    // each case below checks.
    startWith(R"("audio":{"hardwareEnabled":false},"internals":{"delayedMicrophoneClosureSecs":0})");
    RecordingEvents events;
    engine->setAudioRecordingNotificationSubscriber(&events);

    // No input device at all: nothing opens.
    const std::string noMic = dir.path() + "/none.wav";
    engine->beginFileRecording(("{\"id\":\"a\",\"fileName\":\"" + noMic + "\",\"maxMs\":1000}").c_str());
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ("failed:a", events.all()[0]);
    EXPECT_TRUE(log.contains("cannot create audio device for recording"));

    // From here on a default input exists, so the later failures come from the request or from the
    // host's answer to the start.
    const int16_t id = engine->audioDeviceRegister(adadJson(16000, 2, IN, true).c_str(), &AdadHost::ctl);
    ASSERT_GT(id, 0);

    struct Case
    {
        const char* what;
        std::string request;
        int startResult;
        const char* log;
    };
    const std::string tooLong = dir.path() + "/long.wav";
    const std::string refused = dir.path() + "/refused.wav";
    // Only the last case makes the host refuse the start; the first two fail on the request
    // itself. The limit is tested one millisecond past 60 seconds.
    const Case cases[] = {
        {"over a minute", "{\"id\":\"b\",\"fileName\":\"" + tooLong + "\",\"maxMs\":60001}", 0,
         "no more than 60 seconds of recording is allowed"},
        {"no file name", "{\"id\":\"c\",\"maxMs\":1000}", 0, "no file name specified for recording"},
        {"device refuses to start", "{\"id\":\"d\",\"fileName\":\"" + refused + "\",\"maxMs\":1000}", -1,
         "subscribeToAudioInput failed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Clears the recorded calls, so the destroy count below belongs to this case alone, and
        // sets the host's answer to a start.
        AdadHost::get().reset(1, c.startResult);
        const size_t before = events.all().size();
        engine->beginFileRecording(c.request.c_str());
        ASSERT_TRUE(events.waitFor(before + 1));
        // Position 0 means that the event text begins with "failed:".
        EXPECT_EQ(0u, events.all().back().find("failed:"));
        EXPECT_TRUE(log.contains(c.log));
        // The microphone opened for it was given back: the application saw its instance end.
        EXPECT_EQ(1u, AdadHost::get().count(eadDestroyInstance));
        // The lookup runs on the queue like other device work. It must find nothing, not even
        // through the fallback to the device id alone.
        onEngineQueue([&] { EXPECT_EQ(nullptr, EngineTestAccess::audioDevices(*engine).getMicrophone(id, 1)); });
    }
    engine->endFileRecording("b");
    drainEngineQueue();
    // One failure each for a, b, c and d; ending the failed b adds no event.
    EXPECT_EQ(4u, events.all().size());
    EXPECT_FALSE(exists(tooLong));
    EXPECT_FALSE(exists(refused));

    // A running id is not taken over by a second request.
    AdadHost::get().reset();
    const std::string running = dir.path() + "/running.wav";
    engine->beginFileRecording(("{\"id\":\"e\",\"fileName\":\"" + running + "\",\"maxMs\":1000}").c_str());
    engine->beginFileRecording(("{\"id\":\"e\",\"fileName\":\"" + dir.path() + "/other.wav\",\"maxMs\":1000}").c_str());
    // Four failures came before, so the fifth event is the first request's start and the sixth is
    // the second request's refusal.
    ASSERT_TRUE(events.waitFor(6));
    EXPECT_EQ("started:e", events.all()[4]);
    EXPECT_EQ("failed:e", events.all()[5]);
    engine->endFileRecording("e");
    ASSERT_TRUE(events.waitFor(7));
    // The first recording carries on after the refusal and writes its own file when it is ended.
    EXPECT_TRUE(exists(running));
    EXPECT_FALSE(exists(dir.path() + "/other.wav"));
}

// Writes to right and wrong device and instance pairs, then checks how many samples the subscriber
// received.
TEST_F(EngineApplicationAudioTest, WritesReachOnlyTheInstanceTheyName)
{
    startWith(R"("audio":{"hardwareEnabled":false},"internals":{"delayedMicrophoneClosureSecs":0})");
    const int16_t id = engine->audioDeviceRegister(adadJson(16000, 2, IN, false).c_str(), &AdadHost::ctl);
    // The host chooses the instance number. 7 differs from the device id, so mixing up the two
    // would show.
    AdadHost::get().setNextInstance(7);
    AudioInput* mic = createInput(id);
    ASSERT_NE(nullptr, mic);
    ASSERT_EQ(7, mic->getInstanceId());
    Target t;
    t.keepSamples = true;
    ASSERT_TRUE(subscribe(mic, &t));

    const int16_t block[320] = {11, 12, 13};
    struct Write
    {
        int16_t deviceId;
        int16_t instanceId;
        bool arrives;
    };
    // The device id 0, which createInput() takes as the default, does not work for writing.
    const Write writes[] = {
        {id, 7, true},
        {id, 8, false},                                 // no such instance: dropped
        {static_cast<int16_t>(id + 1), 7, false},       // no such device
        {0, 7, false},
    };
    for (const Write& w : writes)
    {
        SCOPED_TRACE(std::to_string(w.deviceId) + "/" + std::to_string(w.instanceId));
        const size_t before = t.read([&] { return t.sampleCount; });
        // The call returns 0 even for a write that will be dropped, so the outcome shows only in
        // the target's sample count after the queue is drained.
        EXPECT_EQ(0, engine->audioDeviceWriteBuffer(w.deviceId, w.instanceId, block, 320));
        drainEngineQueue();
        EXPECT_EQ(before + (w.arrives ? 320u : 0u), t.read([&] { return t.sampleCount; }));
    }
    // Dropped writes must return their copies to the pool as well as delivered ones.
    EXPECT_EQ(0u, activeInputBuffers());
    // The lookup by device alone still finds the instance.
    onEngineQueue([&] { EXPECT_EQ(mic, EngineTestAccess::audioDevices(*engine).getMicrophone(id, 9)); });
    // The fallback to the device id still needs a real device: 0 finds nothing.
    onEngineQueue([&] { EXPECT_EQ(nullptr, EngineTestAccess::audioDevices(*engine).getMicrophone(0, 9)); });

    unsubscribe(mic, &t);
    destroyInput(mic);

    // A queue that refuses the task is reported, and the copy goes back to the pool.
    engine->stop();
    // A stopped queue is the one case here where the caller learns of the failure directly,
    // because the task could not be handed over.
    EXPECT_EQ(SONVEK_AUDIO_DEVICE_GENERAL_ERROR, engine->audioDeviceWriteBuffer(id, 7, block, 320));
    EXPECT_EQ(0u, activeInputBuffers());
}

// An 8 kHz microphone on the default 16 kHz engine would send at double speed: the subscription
// fails, the host is never asked to start, and the instance it made is given back.
TEST_F(EngineApplicationAudioTest, AMicrophoneAtAnotherRateIsNotStarted)
{
    startWith(R"("audio":{"hardwareEnabled":false},"internals":{"delayedMicrophoneClosureSecs":0})");
    const int16_t id = engine->audioDeviceRegister(adadJson(8000, 2, IN, false).c_str(), &AdadHost::ctl);
    ASSERT_GT(id, 0) << "the descriptor itself is valid";
    AudioInput* mic = createInput(id);
    ASSERT_NE(nullptr, mic);
    Target t;
    // Creation succeeds with the wrong rate; it is the subscription, which would start the
    // microphone, that is refused.
    EXPECT_FALSE(subscribe(mic, &t));
    EXPECT_EQ(0u, AdadHost::get().count(eadStart));
    EXPECT_TRUE(log.contains("the engine needs 16000 Hz 2 channel(s): not started"));
    // A failed subscription does not give up the caller's use of the microphone, so it must still
    // be destroyed.
    destroyInput(mic);
    EXPECT_EQ(1u, AdadHost::get().count(eadDestroyInstance));
}

TEST_F(EngineApplicationAudioTest, SpeakerIsReadByTheApplicationWhileATalkerPlays)
{
    // The only registered device besides the null output is the application's speaker, and its
    // 16000 Hz stereo matches the engine's default format.
    startWith(R"("audio":{"hardwareEnabled":false})");
    const int16_t id = engine->audioDeviceRegister(adadJson(16000, 2, OUT, false).c_str(), &AdadHost::ctl);
    AdadHost::get().setNextInstance(3);
    AudioOutput* spk = createOutput(id);
    ASSERT_NE(nullptr, spk);
    EXPECT_NE(nullptr, dynamic_cast<ApplicationSpeaker*>(spk));
    EXPECT_EQ(3, spk->getInstanceId());

    RampSource talker;
    onEngineQueue([&] { spk->registerSource(&talker); });
    // Registering the first talker makes the speaker ask the host to start. Reading begins only
    // after that request has been seen.
    ASSERT_TRUE(EngineTest::eventually([&] { return AdadHost::get().count(eadStart) == 1; }));

    std::vector<int16_t> heard;
    std::thread app([&] {
        int16_t block[640];
        for (int i = 0; i < 10; i++)
        {
            const int16_t n = engine->audioDeviceReadBuffer(id, 3, block, 640);
            // A failed ASSERT inside the lambda leaves only the lambda, so the size check after
            // join() is what stops the test on a short read.
            ASSERT_EQ(640, n);
            heard.insert(heard.end(), block, block + n);
        }
    });
    app.join();
    // Ten reads of 640 samples, each 20 ms of stereo at 16000 Hz.
    ASSERT_EQ(6400u, heard.size());
    // The talker's samples rise by one each, so a lost, repeated or silent stretch breaks the
    // sequence at its first sample.
    for (size_t i = 1; i < heard.size(); i++)
    {
        ASSERT_EQ(heard[i - 1] + 1, heard[i]) << i;
    }

    int16_t block[16];
    // First the right device with a wrong instance, then the right instance on the null output:
    // both halves of the pair must match.
    EXPECT_EQ(SONVEK_AUDIO_DEVICE_INVALID_COMBINED_DEVICE_ID_AND_INSTANCE_ID, engine->audioDeviceReadBuffer(id, 4, block, 16));
    EXPECT_EQ(SONVEK_AUDIO_DEVICE_INVALID_COMBINED_DEVICE_ID_AND_INSTANCE_ID, engine->audioDeviceReadBuffer(1, 3, block, 16));
    // Unlike getMicrophone(), the speaker lookup does not fall back to the device id alone.
    onEngineQueue([&] { EXPECT_EQ(nullptr, EngineTestAccess::audioDevices(*engine).getSpeaker(id, 9)); });

    // The talker is a local object, so the speaker must let go of it before the test ends.
    onEngineQueue([&] { spk->unregisterSource(&talker); });
    destroyOutput(spk);
    // Reading a destroyed instance gives the same answer as reading one that never existed.
    EXPECT_EQ(SONVEK_AUDIO_DEVICE_INVALID_COMBINED_DEVICE_ID_AND_INSTANCE_ID, engine->audioDeviceReadBuffer(id, 3, block, 16));
    EXPECT_EQ(1u, AdadHost::get().count(eadDestroyInstance));
}

// Registration, unregistration and reads on application threads while the engine queue creates and
// destroys the speaker they read.
TEST_F(EngineApplicationAudioTest, DeviceCallsFromSeveralThreadsWhileSpeakersComeAndGo)
{
    startWith(R"("audio":{"hardwareEnabled":false})");
    const int16_t id = engine->audioDeviceRegister(adadJson(16000, 2, OUT, false).c_str(), &AdadHost::ctl);
    RampSource talker;

    // Tells the three worker threads to finish; it is set before they are joined.
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!done.load())
        {
            // Changes the registry all the time while speakers are being looked up. Each round
            // uses a new id and removes it again.
            const int16_t other = engine->audioDeviceRegister(adadJson(8000, 1, IN, false).c_str(), &AdadHost::ctl);
            EXPECT_GT(other, 0);
            EXPECT_EQ(0, engine->audioDeviceUnregister(other));
        }
    });
    for (int r = 0; r < 2; r++)
    {
        threads.emplace_back([&] {
            int16_t block[320];
            while (!done.load())
            {
                const int16_t n = engine->audioDeviceReadBuffer(id, 1, block, 320);
                // A read gives a whole block, nothing, or the unknown-instance error when it falls
                // between two speakers. A partial count would fail here.
                EXPECT_TRUE(n == 320 || n == 0 || n == SONVEK_AUDIO_DEVICE_INVALID_COMBINED_DEVICE_ID_AND_INSTANCE_ID) << n;
            }
        });
    }
    for (int round = 0; round < 20; round++)
    {
        // Each speaker gets instance 1 again, so the readers, which always ask for 1, can hit
        // every one of them.
        AdadHost::get().setNextInstance(1);
        AudioOutput* spk = createOutput(id);
        ASSERT_NE(nullptr, spk);
        onEngineQueue([&] { spk->registerSource(&talker); });
        // Leaves the readers some time with a live speaker before it is taken away.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        onEngineQueue([&] { spk->unregisterSource(&talker); });
        destroyOutput(spk);
    }
    done.store(true);
    for (auto& t : threads)
        t.join();
    // One destroy for each of the 20 rounds: a concurrent read neither loses nor repeats one.
    EXPECT_EQ(20u, AdadHost::get().count(eadDestroyInstance));
}

// Follows one shared microphone through use counts, the delay before it stops, a failed start and
// its final release.
TEST_F(EngineApplicationAudioTest, UsersShareOneMicrophoneWhoseClosureWaitsForItsGracePeriod)
{
    startWith(R"("audio":{"hardwareEnabled":false},"internals":{"delayedMicrophoneClosureSecs":5})");
    const int16_t id = engine->audioDeviceRegister(adadJson(16000, 2, IN, true).c_str(), &AdadHost::ctl);

    AudioInput* a = createInput(id);
    AudioInput* b = createInput(id);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(2, a->getUsageCount());
    // The default and the device's own id are one application device: still one instance.
    AudioInput* c = createInput(0);
    EXPECT_EQ(a, c);
    // Three createInput() calls share one object, so the host was asked for an instance only once.
    EXPECT_EQ(1u, AdadHost::get().count(eadCreateInstance));

    Target t1;
    Target t2;
    ASSERT_TRUE(subscribe(a, &t1));
    ASSERT_TRUE(subscribe(a, &t2));
    EXPECT_EQ(1u, AdadHost::get().count(eadStart));

    unsubscribe(a, &t1);
    // The 5000 ms run from a moment between before and after. So before + 4999 is surely too early
    // and after + 5000 is surely late enough, and no real waiting is needed.
    const uint64_t before = Utils::getTickMs();
    unsubscribe(a, &t2);
    const uint64_t after = Utils::getTickMs();
    EXPECT_TRUE(log.contains("unsubscribeFromAudioInput delaying microphone closure"));

    // Before the deadline nothing happens; at it the microphone stops, once.
    onEngineQueue([&] { EngineTestAccess::captures(*engine).checkOnDelayedAudioInputs(before + 4999); });
    EXPECT_EQ(0u, AdadHost::get().count(eadStop));
    onEngineQueue([&] { EngineTestAccess::captures(*engine).checkOnDelayedAudioInputs(after + 5000); });
    EXPECT_EQ(1u, AdadHost::get().count(eadStop));
    // The microphone left the list when it was stopped, so a much later check does not stop it
    // again.
    onEngineQueue([&] { EngineTestAccess::captures(*engine).checkOnDelayedAudioInputs(after + 60000); });
    EXPECT_EQ(1u, AdadHost::get().count(eadStop));

    // A new first subscriber takes a queued microphone back before its time.
    ASSERT_TRUE(subscribe(a, &t1));
    unsubscribe(a, &t1);
    ASSERT_TRUE(subscribe(a, &t1));
    // Without the second subscription the microphone would be due by this time; taking it back
    // removed it from the list.
    onEngineQueue([&] { EngineTestAccess::captures(*engine).checkOnDelayedAudioInputs(Utils::getTickMs() + 60000); });
    EXPECT_EQ(1u, AdadHost::get().count(eadStop));
    unsubscribe(a, &t1);

    // A start that fails leaves no target behind: the next subscriber starts the microphone again.
    AdadHost::get().reset(1, -1);
    // Empties the waiting list first. Otherwise the next subscriber would take back a microphone
    // that is still running and the host's refusal would never be met.
    onEngineQueue([&] { EngineTestAccess::captures(*engine).stopAllDelayedAudioInputs(); });
    EXPECT_FALSE(subscribe(a, &t1));
    AdadHost::get().reset(1, 0);
    EXPECT_TRUE(subscribe(a, &t1));
    // reset() cleared the counts, so this one start is the retry's, which shows that the failed
    // target no longer counts as a subscriber.
    EXPECT_EQ(1u, AdadHost::get().count(eadStart));
    unsubscribe(a, &t1);

    // a, b and c are the same object with three uses, so the first two calls only lower the count.
    destroyInput(a);
    destroyInput(b);
    EXPECT_EQ(0u, AdadHost::get().count(eadDestroyInstance));
    destroyInput(c);
    // Given back while queued: the record keeps it until engine stop empties the list.
    EXPECT_EQ(0u, AdadHost::get().count(eadDestroyInstance));
    onEngineQueue([&] { EngineTestAccess::captures(*engine).stopAllDelayedAudioInputs(); });
    // With the list's hold gone as well, the instance is destroyed once.
    EXPECT_EQ(1u, AdadHost::get().count(eadDestroyInstance));
}

TEST_F(EngineApplicationAudioTest, FactoryChoosesTheDeviceKind)
{
    // One default device in each direction gives the fallback a known target: the input is id 1
    // and the output id 3.
    startWith(R"("audio":{"hardwareEnabled":false},"namedAudioDevices":{"inputs":[{"id":"hw-in","name":"mic","isDefault":true}],"outputs":[{"id":"hw-out","name":"spk","isDefault":true}]})");
    // Registry: 1 named input, 2 null output, 3 named output (the default one).
    AudioOutput* nullSpk = createOutput(2);
    ASSERT_NE(nullptr, nullSpk);
    EXPECT_EQ(2, nullSpk->getDeviceId());

    // Without hardware audio a platform device has nothing to open.
    EXPECT_EQ(nullptr, createOutput(3));
    EXPECT_TRUE(log.contains("No native speaker device available on this platform - use an ADAD!"));
    EXPECT_EQ(nullptr, createInput(1));
    EXPECT_TRUE(log.contains("No native microphone device available on this platform - use an ADAD!"));

    // Unknown and wrong-direction ids fall back to the default; the ADAD that gives no instance
    // leaves nothing.
    EXPECT_EQ(nullptr, createOutput(77));
    // The default, id 3, cannot be opened without hardware audio, so the result is null again and
    // only the log shows that the fallback was taken.
    EXPECT_TRUE(log.contains("createAudioOutput could not find device id of 77 in the registry, trying default"));
    EXPECT_TRUE(log.contains("createAudioOutput defaulting to device id 3"));
    EXPECT_EQ(nullptr, createOutput(1));
    // Id 1 exists but is an input, so it takes the same fallback as an unknown id.
    EXPECT_TRUE(log.contains("deviceId 1 passed to createAudioOutput is not an output device, trying default"));
    const int16_t adad = engine->audioDeviceRegister(adadJson(16000, 2, OUT, false).c_str(), &AdadHost::ctl);
    // An instance number of 0 from the host means that it made none.
    AdadHost::get().setNextInstance(0);
    EXPECT_EQ(nullptr, createOutput(adad));
    EXPECT_TRUE(log.contains("could not create an instance"));
    EXPECT_EQ(1u, AdadHost::get().count(eadCreateInstance));

    AudioOutput* byName = nullptr;
    onEngineQueue([&] { byName = EngineTestAccess::audioDevices(*engine).createAudioOutputByName(Engine::NULL_OUTPUT_DEVICE_ID); });
    EXPECT_EQ(nullSpk, byName);
    // Creation by name finds the speaker already open for id 2 and adds a use, so it has to be
    // destroyed twice.
    EXPECT_EQ(2, nullSpk->getUsageCount());
    onEngineQueue([&] { EXPECT_EQ(nullptr, EngineTestAccess::audioDevices(*engine).createAudioOutputByName("nothing")); });

    destroyOutput(byName);
    destroyOutput(nullSpk);
    onEngineQueue([&] { EXPECT_EQ(nullptr, EngineTestAccess::audioDevices(*engine).getSpeaker(2, 0)); });

    // Audio disabled: no devices, but files still play.
    ASSERT_TRUE(engine->setPolicy(policyWith(R"("audio":{"enabled":false})").c_str()));
    // Id 2 opened earlier in this test, so the null now comes from the policy alone.
    EXPECT_EQ(nullptr, createOutput(2));
    AudioInput* f1 = nullptr;
    AudioInput* f2 = nullptr;
    onEngineQueue([&] {
        // The scheme is accepted in mixed case, and a plain path works without one.
        f1 = engine->createAudioInput("FiLe:///tmp/x.wav", 0);
        f2 = engine->createAudioInput("/tmp/x.wav", 0);
    });
    ASSERT_NE(nullptr, f1);
    // File inputs are not shared as device microphones are: the same path twice gives two objects
    // with consecutive base ids.
    EXPECT_NE(f1, f2);
    EXPECT_EQ(f1->getBaseId() + 1, f2->getBaseId());
    destroyInput(f1);
    destroyInput(f2);
}

// Leaves devices in use on purpose and checks that clean-up reports them and ends their host
// instances.
TEST_F(EngineApplicationAudioTest, SpeakersAndMicrophonesLeftAtCleanUpAreGivenBack)
{
    startWith(R"("audio":{"hardwareEnabled":false},"internals":{"delayedMicrophoneClosureSecs":0})");
    const int16_t in = engine->audioDeviceRegister(adadJson(16000, 2, IN, false).c_str(), &AdadHost::ctl);
    const int16_t out = engine->audioDeviceRegister(adadJson(16000, 2, OUT, false).c_str(), &AdadHost::ctl);
    ASSERT_NE(nullptr, createInput(in));
    // A second use of the same microphone, so clean-up has to release it whatever its use count
    // is.
    ASSERT_NE(nullptr, createInput(in));
    ASSERT_NE(nullptr, createOutput(out));
    ASSERT_GT(engine->networkDeviceRegister(R"({"name":"radio"})", [](int16_t, SonvekNetworkDeviceCtlOp_t, const char*,
                                                                        uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                                                        uintptr_t) { return 0; }),
              0);

    engine->stop();
    engine->performCleanup();
    delete engine;
    // Cleared so that the fixture is not left with a pointer to a deleted engine.
    engine = nullptr;

    EXPECT_TRUE(log.contains("speakers are still active during deinitialize"));
    EXPECT_TRUE(log.contains("microphones are still active during deinitialize"));
    // One microphone and one speaker: the three create calls made only two instances.
    EXPECT_EQ(2u, AdadHost::get().count(eadDestroyInstance));
}

TEST_F(EngineApplicationAudioTest, OneUriGivesOneCachedResource)
{
    startWith("");
    const std::string wav = dir.path() + "/a.wav";
    // 0.1 seconds at 8000 Hz gives the 800 samples checked below.
    ASSERT_EQ(0, run("sox -R -n -r 8000 -c 1 -b 16 " + wav + " synth 0.1 sine 500"));

    AudioResourceCache& cache = EngineTestAccess::audioResources(*engine);
    // adopt() takes over the reference that getAudioResource() returns without adding one; the
    // count of 1 near the end depends on this.
    RefPtr<CachedAudioResource> a = RefPtr<CachedAudioResource>::adopt(cache.getAudioResource(wav.c_str()));
    RefPtr<CachedAudioResource> b = RefPtr<CachedAudioResource>::adopt(cache.getAudioResource(wav.c_str()));
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(800u, a->getSampleCount());
    // Another text for the same file is another entry.
    RefPtr<CachedAudioResource> c =
        RefPtr<CachedAudioResource>::adopt(cache.getAudioResource((dir.path() + "/./a.wav").c_str()));
    // The cache compares the text of the path and not the file it leads to, so "/./a.wav" is
    // loaded separately.
    EXPECT_NE(a.get(), c.get());

    EXPECT_EQ(nullptr, cache.getAudioResource((dir.path() + "/missing.wav").c_str()));
    EXPECT_EQ(nullptr, cache.getAudioResource((dir.path() + "/missing.wav").c_str()));
    // A failed load is not remembered: the second request tries again and logs again.
    EXPECT_EQ(2u, log.count("getAudioResource could not load"));

    // The raw pointer stays valid after both resets only through the cache's own reference, so it
    // must not be used once releaseAudioResources() has run.
    CachedAudioResource* cached = a.get();
    a.reset();
    b.reset();
    // The cache still holds it.
    EXPECT_EQ(1, cached->getRefCount());
    c.reset();
    cache.releaseAudioResources();
}
