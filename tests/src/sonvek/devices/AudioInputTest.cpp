/*
 * Runs an audio input against a test engine and checks which encoders it creates, what its targets
 * receive, and what happens to a block on its way there. The tests push sample blocks in through
 * notifyTargets on their own thread, while registration and delivery happen on the engine queue.
 * An empty task run on that queue therefore serves as a barrier: once it returns, the blocks fed
 * before it have been handled and the target counters can be compared. The engine, the log and one
 * input are shared by the steps of a test, so log counts add up within it.
 */
#include "AudioInput.h"
#include "DevicesTestSupport.h"
#include "IAcousticEchoCanceller.h"
#include "LoadableModule.h"
#include "CapturingLogger.h"
#include "RefPtr.h"
#include "TestEngine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace DevicesTest;

namespace
{
    // Members are destroyed in reverse order of declaration, so the input goes before the engine
    // it points to, and the log outlives both.
    class AudioInputTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            input = RefPtr<AudioInput>(new AudioInput());
            input->setEngine(&engine);
            // Engine and device formats are the same, 16 kHz stereo, so a block of 60 ms is 960
            // frames or 1920 samples. The sizes expected in the tests rest on this.
            input->setEngineSamplingRate(16000);
            input->setEngineChannels(2);
            input->setSamplingRate(16000);
            input->setChannels(2);
        }
        void TearDown() override
        {
            // Targets are locals of the test body and are already gone here. The call dereferences
            // input, so a test that resets it has to put a new one in its place.
            engine.onQueue([&] { input->unregisterAllNotificationTargets(); });
            input.reset();
        }

        uint32_t key(const char* name) { return engine.getRtpPayloadManager()->keyOfName(name); }

        // Registers on the engine queue and hands back the number of targets afterwards. The
        // lambda writes to locals by reference, which works because onQueue returns only after it
        // has run. Both flags start as false, so either one reads true only if the registration
        // set it.
        size_t subscribe(CountingTarget& t, bool* isNew = nullptr, bool* error = nullptr)
        {
            bool n = false;
            bool e = false;
            size_t count = 0;
            engine.onQueue([&] { count = input->registerNotificationTarget(&t, &n, &e); });
            if (isNew != nullptr)
                *isNew = n;
            if (error != nullptr)
                *error = e;
            return count;
        }

        size_t unsubscribe(CountingTarget& t, bool* existed)
        {
            size_t count = 0;
            engine.onQueue([&] { count = input->unregisterNotificationTarget(&t, existed); });
            return count;
        }

        // Feeds blocks of `ms` of a 440 Hz tone (engine format) and waits until the queue processed them.
        void feedTone(int blocks, int ms = 60, int16_t amplitude = 8000)
        {
            // 16 frames make one millisecond at 16 kHz. With two channels, 20 ms gives 320 frames
            // and 640 samples.
            size_t frames = static_cast<size_t>(16 * ms);
            std::vector<int16_t> block(frames * 2);
            for (int b = 0; b < blocks; b++)
            {
                for (size_t i = 0; i < frames; i++)
                {
                    // The position runs on across blocks and calls, so the tone has no phase jump
                    // at a block border.
                    double t = static_cast<double>(_position++) / 16000.0;
                    int16_t v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440 * t));
                    block[2 * i] = v;
                    block[2 * i + 1] = v;
                }
                input->notifyTargets(block.data(), block.size());
            }
            // Barrier: without it a caller could read the counters before the last block was
            // delivered.
            engine.onQueue([] {});
        }

        CapturingLogger log;
        TestEngine engine;
        RefPtr<AudioInput> input;
        uint64_t _position = 0;
    };

    // Negates what the microphone hears, so its output is told apart from the captured samples.
    class NegatingCanceller : public AudioUtils::IAcousticEchoCanceller
    {
    public:
        void initialize(int, int, bool, AggressiveMode_t) override {}
        void bufferFarEnd(const int16_t*, size_t) override {}
        void process(const int16_t* nearendNoisy, const int16_t*, size_t sampleCount) override
        {
            // The result goes into the inherited buffer, which needs its room before the loop and
            // its used length after it.
            _cleanedSamples.reserveSize(sampleCount);
            for (size_t i = 0; i < sampleCount; i++)
            {
                _cleanedSamples.getBuffer()[i] = static_cast<int16_t>(-nearendNoisy[i]);
            }
            _cleanedSamples.setUsed(sampleCount);
            processed++;
        }
        int processed = 0;
    };

    size_t activeBuffers(BufferPool& pool)
    {
        IPoolBase::PoolStats_t stats{};
        pool.getStats(&stats);
        return stats.activeObjects;
    }
}

TEST_F(AudioInputTest, TargetsShareOneEncoderPerKeyFramingAndBlockCount)
{
    struct Wanted
    {
        // Targets share an encoder when the key matches and the framing does too. A block count
        // other than 0 replaces the framing in that comparison, so 20 ms with 3 blocks and 60 ms
        // with 3 blocks need one encoder, not two.
        const char* codec;
        int framing;
        int blocks;
    };
    struct Case
    {
        const char* name;
        std::vector<Wanted> targets;
        size_t encoders;
    };
    const Case cases[] = {
        {"same key and framing", {{"ctOpus16000", 60, 0}, {"ctOpus16000", 60, 0}}, 1},
        {"same key, other framing", {{"ctOpus16000", 60, 0}, {"ctOpus16000", 20, 0}}, 2},
        {"block count overrides framing", {{"ctOpus16000", 20, 3}, {"ctOpus16000", 60, 3}}, 1},
        {"other key", {{"ctOpus16000", 20, 0}, {"ctG711ulaw", 20, 0}, {"ctOpus16000", 20, 0}}, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The log is not cleared between cases, so only the growth since this point belongs to the
        // current one.
        size_t addedBefore = log.count("added encoder");
        std::vector<std::unique_ptr<CountingTarget>> targets;
        size_t count = 0;
        for (const Wanted& w : c.targets)
        {
            targets.emplace_back(new CountingTarget(key(w.codec), w.framing, w.blocks));
            bool isNew = false;
            bool error = true;
            count = subscribe(*targets.back(), &isNew, &error);
            EXPECT_TRUE(isNew);
            EXPECT_FALSE(error);
        }
        EXPECT_EQ(count, c.targets.size());
        EXPECT_EQ(input->getEncoderCount(), c.encoders);
        EXPECT_EQ(log.count("added encoder") - addedBefore, c.encoders);

        feedTone(3);
        for (auto& t : targets)
        {
            EXPECT_GT(t->read([&] { return t->payloads; }), 0u);
        }
        // Has to happen before the targets vector goes out of scope, and it also leaves the next
        // case with no encoders.
        engine.onQueue([&] { input->unregisterAllNotificationTargets(); });
        EXPECT_EQ(input->getEncoderCount(), 0u);
    }
}

TEST_F(AudioInputTest, EncoderLivesExactlyAsLongAsItHasTargets)
{
    CountingTarget a(key("ctOpus16000"), 60);
    CountingTarget b(key("ctOpus16000"), 60);
    // Has the same key and framing as the registered targets but is never registered itself.
    // Removing it must go by identity, not by matching settings.
    CountingTarget stranger(key("ctOpus16000"), 60);
    ASSERT_EQ(subscribe(a), 1u);
    ASSERT_EQ(subscribe(b), 2u);

    bool isNew = true;
    EXPECT_EQ(subscribe(a, &isNew), 2u) << "a second registration changes nothing";
    EXPECT_FALSE(isNew);
    EXPECT_EQ(log.count("already subscribed!"), 1u);

    bool existed = true;
    // The return value is the number of targets left, so a removal that finds nothing still gives
    // 2.
    EXPECT_EQ(unsubscribe(stranger, &existed), 2u);
    EXPECT_FALSE(existed);

    EXPECT_EQ(unsubscribe(a, &existed), 1u);
    EXPECT_TRUE(existed);
    EXPECT_EQ(input->getEncoderCount(), 1u);
    EXPECT_EQ(log.count("deleting encoder"), 0u);

    feedTone(2);
    EXPECT_GT(b.read([&] { return b.payloads; }), 0u);
    EXPECT_EQ(a.read([&] { return a.payloads; }), 0u) << "an unregistered target hears nothing more";

    EXPECT_EQ(unsubscribe(b, &existed), 0u);
    EXPECT_EQ(input->getEncoderCount(), 0u);
    EXPECT_EQ(log.count("deleting encoder"), 1u);
}

TEST_F(AudioInputTest, TargetWithoutAWorkingEncoderIsRefused)
{
    // A codec module whose instances cannot be created: the encoder exists but does not start.
    LoadableModule lm;
    ConfigurationObjects::ExternalCodecDescriptor descriptor;
    ConfigurationObjects::ExternalModule em;
    em.name = "opusx";
    em.file = SV_TEST_CODEC_LM;
    em.configuration.parse(R"({"misbehave":"noInstance"})");
    // The module gets the addresses of em and descriptor, so both must stay alive until it is
    // unloaded at the end of the test.
    lm.setEm(&em);
    ASSERT_TRUE(lm.load());
    ASSERT_EQ(lm.getModuleVt()->initializeModule(em.configuration.dump().c_str()), 0);
    ASSERT_TRUE(descriptor.deserialize(lm.getModuleVt()->getModuleDescriptor()));
    lm.setModuleDescriptor(&descriptor);
    ASSERT_TRUE(engine.getRtpPayloadManager()->registerExternalCodec(&lm));

    struct Case
    {
        const char* name;
        uint32_t key;
        const char* line;
    };
    // The table is built after the codec is registered because key("OPUSX") is looked up right
    // here.
    const Case cases[] = {
        {"no such codec", 0xdead, "cannot create encoder"},
        {"encoder does not start", key("OPUSX"), "cannot start encoder"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.key, 0u);
        CountingTarget t(c.key, 20);
        bool isNew = false;
        bool error = false;
        EXPECT_EQ(subscribe(t, &isNew, &error), 0u);
        EXPECT_TRUE(error);
        EXPECT_EQ(input->getEncoderCount(), 0u);
        // An absolute count works although the log is shared, since each case expects a different
        // line.
        EXPECT_EQ(log.count(c.line), 1u);
        feedTone(1);
        EXPECT_EQ(t.read([&] { return t.blocksSeen; }), 0u) << "a refused target is not asked";
    }
    // The payload manager lets go of the codec first, then the module is shut down, and only then
    // is its code unloaded.
    engine.getRtpPayloadManager()->clearMap();
    lm.getModuleVt()->deinitializeModule();
    lm.unload();
}

TEST_F(AudioInputTest, NothingIsEncodedOrDumpedWhileNoTargetWantsAudio)
{
    TempDir dir;
    std::string dump = dir.file("input.pcm");
    ASSERT_TRUE(input->openSaveFile(dump.c_str()));
    // no1 and yes have equal settings and share an encoder, while other has one of its own. That
    // covers a target that wants nothing both beside and apart from the one that does.
    CountingTarget no1(key("ctOpus16000"), 60);
    CountingTarget yes(key("ctOpus16000"), 60);
    CountingTarget other(key("ctPcm"), 20);
    subscribe(no1);
    subscribe(yes);
    subscribe(other);
    no1.wants = false;
    other.wants = false;

    feedTone(4);
    // One target of one encoder wanting audio is enough: every encoder is fed, every target served.
    EXPECT_EQ(no1.read([&] { return no1.payloads; }), 4u);
    EXPECT_EQ(yes.read([&] { return yes.payloads; }), 4u);
    // 4 blocks of 60 ms are 240 ms, which makes 4 payloads at 60 ms framing and 12 at 20 ms.
    EXPECT_EQ(other.read([&] { return other.payloads; }), 12u);
    struct stat st{};
    input->closeSaveFile();
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    // 4 blocks of 1920 samples at 2 bytes each, 15360 bytes. The block is dumped once, however
    // many encoders it feeds.
    EXPECT_EQ(st.st_size, 4 * 1920 * 2);

    // Opening the same path again starts an empty file, otherwise the size of 0 checked below
    // could not come out.
    ASSERT_TRUE(input->openSaveFile(dump.c_str()));
    yes.wants = false;
    feedTone(4);
    for (CountingTarget* t : {&no1, &yes, &other})
    {
        // 4 blocks from the first round and 4 from this one. The wish is asked for per block, so a
        // target can change its mind without registering again.
        EXPECT_EQ(t->read([&] { return t->blocksSeen; }), 8u) << "every target is still asked";
    }
    EXPECT_EQ(no1.read([&] { return no1.payloads; }), 4u);
    EXPECT_EQ(yes.read([&] { return yes.payloads; }), 4u);
    EXPECT_EQ(other.read([&] { return other.payloads; }), 12u);
    input->closeSaveFile();
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "nothing dumped";
}

TEST_F(AudioInputTest, VoiceClassTravelsWithEveryBlock)
{
    CountingTarget t(key("ctOpus16000"), 60);
    subscribe(t);
    feedTone(1);
    EXPECT_EQ(t.read([&] { return t.lastVad; }), AudioUtils::Vad::vrUnknown) << "no detector";

    TempDir dir;
    std::string wav = speechWave(dir, 16000, 2);
    std::string raw = dir.file("speech.raw");
    run("sox '" + wav + "' -t raw '" + raw + "'");
    std::vector<int16_t> speech = readRaw(raw);
    // More than 16000 samples guarantee at least 8 full blocks of 1920, enough for the check for
    // more than 3 voiced ones.
    ASSERT_GT(speech.size(), 16000u);

    RefPtr<AudioUtils::Vad> vad(new AudioUtils::Vad());
    vad->initialize(16000, AudioUtils::Vad::vamDefault, 2);
    engine.onQueue([&] { input->setVad(vad.get()); });
    int voiced = 0;
    // The bound leaves out a last block shorter than 1920 samples.
    for (size_t at = 0; at + 1920 <= speech.size(); at += 1920)
    {
        input->notifyTargets(speech.data() + at, 1920);
        // Waiting after each block ties lastVad to that block. Without it, several blocks could
        // pass before the value is read.
        engine.onQueue([] {});
        voiced += t.read([&] { return t.lastVad; }) == AudioUtils::Vad::vrActiveVoiceDetected;
    }
    EXPECT_GT(voiced, 3);
    // Detaches the detector on the queue, where blocks are handled, before the local reference to
    // it ends.
    engine.onQueue([&] { input->setVad(nullptr); });
}

TEST_F(AudioInputTest, TargetsHearTheEchoCancellersOutput)
{
    RefPtr<NegatingCanceller> aec(new NegatingCanceller());
    engine.onQueue([&] { input->setAec(aec.get()); });
    CountingTarget t(key("ctPcm"), 20);
    subscribe(t);

    // 640 samples are 20 ms of stereo, exactly one frame for the target, so one block means one
    // call to the canceller.
    std::vector<int16_t> block(640, 1234);
    input->notifyTargets(block.data(), block.size());
    engine.onQueue([] {});
    EXPECT_EQ(aec->processed, 1);
    EXPECT_EQ(t.read([&] { return t.firstSample; }), -1234);

    // Only one more buffer: the cleaned block has nowhere to go. The block ends with every buffer
    // back in the pool and the input's references as they were.
    RefPtr<AudioInput> fresh(new AudioInput());
    fresh->setEngine(&engine);
    engine.onQueue([&] { fresh->setAec(aec.get()); });
    CountingTarget u(key("ctPcm"), 20);
    bool n = false;
    bool e = false;
    engine.onQueue([&] { fresh->registerNotificationTarget(&u, &n, &e); });
    // Taken after registration and with no block under way, so a reference that the failed block
    // kept would show as a difference.
    int32_t refs = fresh->getRefCount();
    // Allows a single further buffer, which the copy of the incoming block uses up. The -1 below
    // lifts the limit again.
    engine.allowAllocations(1);
    fresh->notifyTargets(block.data(), block.size());
    engine.onQueue([] {});
    engine.allowAllocations(-1);
    EXPECT_EQ(u.read([&] { return u.blocksSeen; }), 0u);
    EXPECT_EQ(fresh->getRefCount(), refs);
    engine.onQueue([&] { fresh->unregisterAllNotificationTargets(); });
    fresh.reset();
    // Both inputs must be gone before the pool is counted, so that a buffer still active can't be
    // put down to a live input.
    engine.onQueue([&] { input->unregisterAllNotificationTargets(); });
    input.reset();
    EXPECT_EQ(activeBuffers(engine.inputAudioPool()), 0u) << "no buffer kept or released twice";
    // TearDown calls into input and would otherwise meet an empty reference.
    input = RefPtr<AudioInput>(new AudioInput());
}

TEST_F(AudioInputTest, BlocksTheGainControlHoldsBackAndBlocksWithoutABufferReachNobody)
{
    input->createAgc(16000, 2, AudioUtils::Agc::adaptiveDigital, 0, 255, 25, false, 3);
    ASSERT_NE(input->getAgc(), nullptr);
    CountingTarget t(key("ctPcm"), 20);
    subscribe(t);

    // 100 samples are about 3 ms of stereo, less than the 320 that make up 10 ms.
    std::vector<int16_t> shortBlock(100, 500);
    input->notifyTargets(shortBlock.data(), shortBlock.size());
    engine.onQueue([] {});
    EXPECT_EQ(t.read([&] { return t.blocksSeen; }), 0u) << "less than a gain-control frame comes out as nothing";

    feedTone(1, 20);
    EXPECT_EQ(t.read([&] { return t.blocksSeen; }), 1u);

    // With no buffer to be had, the three blocks vanish without an error and the counter stays at
    // 1.
    engine.allowAllocations(0);
    feedTone(3, 20);
    engine.allowAllocations(-1);
    EXPECT_EQ(t.read([&] { return t.blocksSeen; }), 1u) << "blocks without a buffer are dropped";
}

TEST_F(AudioInputTest, MonoBlocksAreDoubledIntoStereo)
{
    std::vector<int16_t> mono(160);
    for (size_t i = 0; i < mono.size(); i++)
    {
        // Values run from -100 to 377 without repeating, so a sample in the wrong place can't go
        // unnoticed.
        mono[i] = static_cast<int16_t>(i * 3 - 100);
    }
    size_t count = mono.size();
    // With one channel asked for, the caller's own pointer comes back and nothing is copied.
    EXPECT_EQ(input->convertInputIfNecessary(1, mono.data(), &count), mono.data());
    EXPECT_EQ(count, 160u);

    // count goes in as the number of mono samples and comes out as the number of stereo ones, 160
    // to 320. Sample 1, which is -97, lands at positions 2 and 3.
    const int16_t* stereo = input->convertInputIfNecessary(2, mono.data(), &count);
    ASSERT_EQ(count, 320u);
    for (size_t i = 0; i < mono.size(); i++)
    {
        ASSERT_EQ(stereo[2 * i], mono[i]);
        ASSERT_EQ(stereo[2 * i + 1], mono[i]);
    }
}
