/*
 * Drives an audio output whose device is replaced by counters, and checks the mixing, the pull
 * queue, starting and stopping, and the queued-time figures. A poll normally has the mix made on
 * the engine queue and then reports its sample count through onAudioPolled, which is what the
 * tests wait for. In pull mode, or when the queue refuses the task, the poll is answered before
 * the call returns. Sources are registered by address, so each test takes them off or stops the
 * speaker on the queue before they go out of scope.
 */
#include "AudioOutput.h"
#include "DevicesTestSupport.h"
#include "IAcousticEchoCanceller.h"
#include "CapturingLogger.h"
#include "RefPtr.h"
#include "TestEngine.h"
#include "UtilsClock.h"

#include <gtest/gtest.h>

using namespace DevicesTest;

namespace
{
    // A speaker whose device only counts its starts and stops and keeps what it was handed.
    class TestSpeaker : public AudioOutput
    {
    public:
        // Besides counting, it calls start(), so the speaker is in its started state once a source
        // has brought the device up.
        bool startDevice() override
        {
            starts++;
            start();
            running = true;
            return true;
        }
        void stopDevice() override
        {
            stops++;
            running = false;
        }
        // Called once a poll has been answered, possibly on the queue thread, hence the lock and
        // the wake-up for waitForPolls.
        void onAudioPolled(ssize_t samples, void*, void*) override
        {
            std::lock_guard<std::mutex> g(m);
            polled.push_back(samples);
            cv.notify_all();
        }
        // Returns false when the polls don't arrive within the time limit, so a lost one fails the
        // test and doesn't hang it. Reports that came in before the call count too.
        bool waitForPolls(size_t n)
        {
            std::unique_lock<std::mutex> g(m);
            return cv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS), [&] { return polled.size() >= n; });
        }
        // Moves the last source removal into the past.
        void sourceRemovedMsAgo(uint64_t ms) { _tsWhenLastSourceRemoved = Utils::getTickMs() - ms; }

        int starts = 0;
        int stops = 0;
        // Written on the engine queue and read by the test thread, so it is atomic.
        std::atomic<bool> running{false};
        std::mutex m;
        std::condition_variable cv;
        std::vector<ssize_t> polled;
    };

    // Keeps the far end it is given.
    class FarEndRecorder : public AudioUtils::IAcousticEchoCanceller
    {
    public:
        void initialize(int, int, bool, AggressiveMode_t) override {}
        // Each call replaces the samples of the one before, so only the latest mix can be
        // compared.
        void bufferFarEnd(const int16_t* samples, size_t n) override { farEnd.assign(samples, samples + n); }
        void process(const int16_t*, const int16_t*, size_t) override {}
        std::vector<int16_t> farEnd;
    };

    class AudioOutputTest : public ::testing::Test
    {
    protected:
        // Gives engine and device the same rate and channel count, so no resampling takes place
        // unless a test changes the device format afterwards.
        RefPtr<TestSpeaker> makeSpeaker(TestEngine& engine, int channels = 2)
        {
            RefPtr<TestSpeaker> s(new TestSpeaker());
            s->setEngine(&engine);
            s->setEngineSamplingRate(16000);
            s->setEngineChannels(static_cast<size_t>(channels));
            s->setSamplingRate(16000);
            s->setChannels(channels);
            return s;
        }

        CapturingLogger log;
    };

    // Prefilled into output buffers to tell samples that were never written from written silence.
    // No mix or queue value expected below equals it.
    constexpr int16_t UNTOUCHED = 0x7777;
}

TEST_F(AudioOutputTest, MixesSourcesWithTheirTraitsAndServesThePullQueue)
{
    struct SourceSetting
    {
        int16_t value;
        // -1 delivers as much as is asked for, while another value is the number of samples the
        // source supplies.
        long deliver = -1;
        bool muted = false;
        int left = 100;
        int right = 100;
        int gain = 0;
    };
    struct Request
    {
        size_t n;
        ssize_t reported;
        std::function<int16_t(size_t)> expected;
    };
    struct Case
    {
        const char* name;
        int engineChannels;
        std::vector<SourceSetting> sources;
        long pullQueued;                // samples queued in pull mode (value = position); -1 mixing mode
        std::vector<Request> requests;
    };
    auto all = [](int16_t v) { return [v](size_t) { return v; }; };
    // Worked values: 20000 + 20000 is clipped to 32767. Volumes 50 and 100 average to 75 % in
    // mono, so 1000 becomes 750. A gain of 100 % adds the sample once more, giving 2000. In the
    // treated short case the sum is 2000 + 10 up to sample 40, 2000 up to 100, then silence. For
    // the queue, 300 samples serve 160, then the remaining 140 with the last 20 places left
    // unwritten, and an empty queue then gives a full block of zeros.
    const Case cases[] = {
        {"no source: silence", 2, {}, -1, {{160, 160, all(0)}}},
        {"short source: the rest is silence, the block still full", 2, {{1000, 100}}, -1,
         {{160, 160, [](size_t i) { return int16_t(i < 100 ? 1000 : 0); }}}},
        {"sum saturates upwards", 2, {{20000}, {20000}}, -1, {{160, 160, all(32767)}}},
        {"sum saturates downwards", 2, {{-20000}, {-20000}}, -1, {{160, 160, all(-32768)}}},
        {"muted source among others adds nothing", 2, {{1000}, {5000, -1, true}, {-300}}, -1, {{160, 160, all(700)}}},
        {"muted first source", 2, {{5000, -1, true}, {1000}}, -1, {{160, 160, all(1000)}}},
        {"volume 50/100 in stereo halves the left only", 2, {{1000, -1, false, 50, 100}}, -1,
         {{160, 160, [](size_t i) { return int16_t(i % 2 == 0 ? 500 : 1000); }}}},
        {"volume 50/100 in mono scales by 75 %", 1, {{1000, -1, false, 50, 100}}, -1, {{160, 160, all(750)}}},
        {"gain of 100 % doubles", 2, {{1000, -1, false, 100, 100, 100}}, -1, {{160, 160, all(2000)}}},
        {"treated short first source under a plain one", 2, {{1000, 100, false, 100, 100, 100}, {10, 40}}, -1,
         {{160, 160, [](size_t i) { return int16_t(i < 40 ? 2010 : (i < 100 ? 2000 : 0)); }}}},
        {"pull queue: whole, part, then silence", 2, {}, 300,
         {{160, 160, [](size_t i) { return int16_t(i); }},
          {160, 140, [](size_t i) { return int16_t(i < 140 ? 160 + i : UNTOUCHED); }},
          {160, 160, all(0)}}},
    };

    TestEngine engine;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RefPtr<TestSpeaker> speaker = makeSpeaker(engine, c.engineChannels);
        std::vector<std::unique_ptr<TestSource>> sources;
        engine.onQueue([&] {
            for (const SourceSetting& s : c.sources)
            {
                sources.emplace_back(new TestSource(s.value));
                TestSource& t = *sources.back();
                t.deliver = s.deliver;
                t.muted = s.muted;
                t.left = s.left;
                t.right = s.right;
                t.gain = s.gain;
                speaker->registerSource(&t);
            }
            if (c.pullQueued >= 0)
            {
                // No source is registered in this mode, so nothing else would start the speaker.
                speaker->start();
                speaker->setPullFromQueue(true);
                std::vector<int16_t> q(static_cast<size_t>(c.pullQueued));
                for (size_t i = 0; i < q.size(); i++)
                {
                    q[i] = static_cast<int16_t>(i);
                }
                speaker->addSamples(q.data(), q.size());
            }
        });

        for (const Request& r : c.requests)
        {
            std::vector<int16_t> out(r.n, UNTOUCHED);
            // Counted before the poll, since its report may arrive before pollIntoV2 returns.
            size_t polls = speaker->polled.size();
            if (c.pullQueued >= 0)
            {
                speaker->pollIntoV2(out.data(), r.n, nullptr, nullptr);
            }
            else
            {
                speaker->pollIntoV2(out.data(), r.n, nullptr, nullptr);
                // The mix is made on the queue, so out may be compared only after the report. The
                // pull branch needs no wait, as its report is already in.
                ASSERT_TRUE(speaker->waitForPolls(polls + 1));
            }
            ASSERT_EQ(speaker->polled.size(), polls + 1);
            EXPECT_EQ(speaker->polled.back(), r.reported);
            for (size_t i = 0; i < r.n; i++)
            {
                ASSERT_EQ(out[i], r.expected(i)) << "sample " << i;
            }
        }
        for (auto& s : sources)
        {
            // Every case with sources makes exactly one request, so one poll per source is the
            // right number.
            EXPECT_EQ(s->polls.load(), 1u) << "every source is polled, muted or not";
        }
        // sources is declared after speaker and is destroyed first, so the speaker must drop its
        // pointers to them here.
        engine.onQueue([&] { speaker->unregisterAllSources(); speaker->stop(); });
    }
}

TEST_F(AudioOutputTest, FarEndAndGainControlSeeTheMix)
{
    TestEngine engine;
    RefPtr<TestSpeaker> speaker = makeSpeaker(engine);
    RefPtr<FarEndRecorder> aec(new FarEndRecorder());
    TestSource a(1200);
    TestSource b(-200);
    std::vector<int16_t> out(320);
    ssize_t reported = 0;
    engine.onQueue([&] {
        speaker->setAec(aec.get());
        speaker->registerSource(&a);
        speaker->registerSource(&b);
        // The direct form mixes at once on the calling thread, which is why it runs inside a queue
        // task, and it returns the count it reports.
        reported = speaker->direct_pollIntoV2(out.data(), out.size(), nullptr, nullptr);
    });
    EXPECT_EQ(reported, 320);
    // 1200 - 200 = 1000 in every sample: the canceller gets the finished mix, not the single
    // sources.
    EXPECT_EQ(aec->farEnd, std::vector<int16_t>(320, 1000));
    // Attaching the canceller also tells it which output it belongs to.
    EXPECT_EQ(aec->getOutputDevice(), static_cast<AudioOutput*>(speaker.get()));

    // Gain control answers with what it has processed: nothing until a whole 10 ms frame is in.
    speaker->createAgc(16000, 2, AudioUtils::Agc::adaptiveDigital, 0, 255, 25, false, 3);
    // 10 ms of 16 kHz stereo are 320 samples, so 100 don't fill a frame and the count is 0.
    engine.onQueue([&] { reported = speaker->direct_pollIntoV2(out.data(), 100, nullptr, nullptr); });
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(speaker->polled.back(), 0);
    engine.onQueue([&] {
        speaker->unregisterAllSources();
        speaker->setAec(nullptr);
        speaker->stop();
    });
}

TEST_F(AudioOutputTest, TheFirstSourceStartsTheDeviceOnce)
{
    TestEngine engine;
    RefPtr<TestSpeaker> speaker = makeSpeaker(engine);
    TestSource a;
    TestSource b;
    engine.onQueue([&] {
        speaker->registerSource(&a);
        // Registering the same source again neither adds an entry nor starts the device a second
        // time.
        speaker->registerSource(&a);
        speaker->registerSource(&b);
    });
    EXPECT_EQ(speaker->getSourceCount(), 2u);
    EXPECT_EQ(speaker->starts, 1);
    EXPECT_EQ(speaker->getResampler(), nullptr) << "engine format equals the device format";

    RefPtr<TestSpeaker> narrow = makeSpeaker(engine);
    // Only the device side changes. Mixing stays at the engine's 16000 Hz, and the resampler
    // brings the result down to 8000.
    narrow->setSamplingRate(8000);
    engine.onQueue([&] { narrow->registerSource(&a); });
    ASSERT_NE(narrow->getResampler(), nullptr);
    EXPECT_EQ(narrow->getResampler()->getInputRate(), 16000);
    EXPECT_EQ(narrow->getResampler()->getOutputRate(), 8000);

    // A descriptor the queued-ms arithmetic would divide by is refused at configuration.
    EXPECT_FALSE(narrow->setSamplingRate(999));
    EXPECT_FALSE(narrow->setChannels(0));
    EXPECT_EQ(narrow->getSamplingRate(), 8000);
    EXPECT_EQ(narrow->getChannels(), 2);

    engine.onQueue([&] {
        // speaker is stopped with a and b still registered, which logs the line counted below.
        // narrow gives up its source first and adds none.
        speaker->stop();
        narrow->unregisterAllSources();
        narrow->stop();
    });
    EXPECT_EQ(log.count("stopping an audio output device that has registered sources"), 1u);
}

TEST_F(AudioOutputTest, StopsAfterMoreThanFiveSecondsWithoutSources)
{
    TestEngine engine;
    RefPtr<TestSpeaker> speaker = makeSpeaker(engine);
    TestSource a;
    engine.onQueue([&] { speaker->registerSource(&a); });
    ASSERT_TRUE(speaker->running);

    struct Step
    {
        const char* name;
        bool removeSource;
        uint64_t msAgo;
        bool reRegister;
        bool runningAfter;
    };
    // The steps build on each other: the third takes back the source that the second removed, and
    // the fourth removes it again. The limit is exclusive, so 5000 ms keeps the device running and
    // 5001 ms stops it.
    const Step steps[] = {
        {"a source is registered", false, 0, false, true},
        {"last source left 5000 ms ago", true, 5000, false, true},
        {"a new source came before the stop", false, 6000, true, true},
        {"last source left 5001 ms ago", true, 5001, false, false},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.name);
        // Setting the time and checking it in one queue task keeps the gap between them short,
        // which the 5000 ms step depends on.
        engine.onQueue([&] {
            if (s.removeSource)
            {
                speaker->unregisterSource(&a);
            }
            if (s.msAgo > 0)
            {
                speaker->sourceRemovedMsAgo(s.msAgo);
            }
            if (s.reRegister)
            {
                // Comes after the time was moved back, so a source's return has to outweigh a
                // removal that is already 6000 ms old.
                speaker->registerSource(&a);
            }
            speaker->performHousekeeping();
        });
        EXPECT_EQ(speaker->running.load(), s.runningAfter);
    }
    EXPECT_EQ(log.count("due to inactivity"), 1u);
    // Stopping also clears the start time.
    EXPECT_EQ(speaker->getStartedTs(), 0u);
}

TEST_F(AudioOutputTest, QueuedSampleCountersGiveMilliseconds)
{
    TestEngine engine;
    RefPtr<TestSpeaker> speaker = makeSpeaker(engine);
    speaker->setSamplingRate(48000);
    speaker->setChannels(2);

    speaker->setQueuedSampleCount(9600);
    // The counters are updated through the queue, so each change needs this barrier before it is
    // read.
    engine.onQueue([] {});
    EXPECT_EQ(speaker->getQueuedSampleCount(), 9600);
    // 48000 Hz in stereo is 96 samples per millisecond: 9600 / 96 = 100, and with 960 more, 10560
    // / 96 = 110.
    EXPECT_EQ(speaker->getQueuedMs(), 100);

    speaker->onBufferSubmitted(960);
    engine.onQueue([] {});
    EXPECT_EQ(speaker->getQueuedMs(), 110);

    // More comes back than is queued, 20000 against 10560. The count stops at 0 and doesn't go
    // negative.
    speaker->onBufferReturned(20000);
    engine.onQueue([] {});
    EXPECT_EQ(speaker->getQueuedSampleCount(), 0);
    EXPECT_EQ(speaker->getQueuedMs(), 0);
}

TEST_F(AudioOutputTest, PullQueueKeepsHalfASecondAndARefusedMixIsSilence)
{
    TestEngine engine;
    RefPtr<TestSpeaker> speaker = makeSpeaker(engine);
    engine.onQueue([&] { speaker->start(); });
    const size_t limit = 16000;      // half a second at 16000 Hz stereo
    std::vector<int16_t> block(3200);
    // Five blocks of 3200 fill the queue exactly to its limit, each holding its own number so that
    // the order can be traced.
    for (int b = 0; b < 5; b++)
    {
        std::fill(block.begin(), block.end(), static_cast<int16_t>(b));
        speaker->addSamples(block.data(), block.size());
    }
    ASSERT_EQ(speaker->getPullBufferSampleCount(), limit);
    std::vector<int16_t> hundred(100, 99);
    // The queue is full, so 100 new samples push out the 100 oldest. Block 0 keeps 3100 of its
    // 3200, which puts the first 1 at position 3100.
    speaker->addSamples(hundred.data(), hundred.size());
    EXPECT_EQ(speaker->getPullBufferSampleCount(), limit);
    std::vector<int16_t> all(limit);
    ASSERT_EQ(speaker->pullSamples(all.data(), all.size()), limit);
    EXPECT_EQ(all[3099], 0);
    EXPECT_EQ(all[3100], 1) << "the oldest 100 samples gave way";
    EXPECT_EQ(all[limit - 1], 99);
    // An empty queue returns 0 and doesn't wait for samples.
    EXPECT_EQ(speaker->pullSamples(all.data(), 10), 0u);

    TestSource loud(5000);
    engine.onQueue([&] { speaker->registerSource(&loud); });
    // From here the queue refuses tasks, so the poll can't have its mix made. It fills the buffer
    // with zeros itself and still reports all 160 samples, which is why no wait is needed.
    engine.getEngineTaskExecutor()->disableSubmissions();
    std::vector<int16_t> out(160, UNTOUCHED);
    speaker->pollIntoV2(out.data(), out.size(), nullptr, nullptr);
    // Must come before the next onQueue, which needs the queue to accept tasks again.
    engine.getEngineTaskExecutor()->enableSubmissions();
    EXPECT_EQ(out, std::vector<int16_t>(160, 0));
    ASSERT_FALSE(speaker->polled.empty());
    EXPECT_EQ(speaker->polled.back(), 160);
    EXPECT_EQ(log.count("pollIntoV2 submission failure"), 1u);
    engine.onQueue([&] { speaker->unregisterAllSources(); speaker->stop(); });
}
