/*
 * Feeds an AudioInput by hand and checks what a Recording subscribed to it keeps, reports and
 * writes, then checks how CachedAudioResource loads and converts files. Blocks enter through
 * notifyTargets() on the test thread, while recordings are started, stopped and deleted on the
 * engine's queue. Since a block's samples can carry its number, the written file shows which
 * blocks were kept. The files are read back with soxi and Python's wave module, independently of
 * the code that wrote them.
 */
#include "AudioInput.h"
#include "CachedAudioResource.h"
#include "DevicesTestSupport.h"
#include "CapturingLogger.h"
#include "Recording.h"
#include "RefPtr.h"
#include "TestEngine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace DevicesTest;

namespace
{
    class RecordingTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            input = RefPtr<AudioInput>(new AudioInput());
            input->setEngine(&engine);
            input->setEngineSamplingRate(16000);
            input->setEngineChannels(2);
            input->setSamplingRate(16000);
            input->setChannels(2);
        }

        // Blocks of 20 ms whose samples hold their block's number, or the value given.
        void capture(int blocks, int value = -1)
        {
            // 20 ms at 16000 Hz are 320 samples per channel, 640 for two.
            std::vector<int16_t> block(640);
            for (int b = 0; b < blocks; b++)
            {
                // The running number continues across calls within a test; a value of 0 or more
                // replaces it. The number advances in both cases.
                int16_t v = static_cast<int16_t>(value >= 0 ? value : _blocksFed);
                _blocksFed++;
                std::fill(block.begin(), block.end(), v);
                input->notifyTargets(block.data(), block.size());
            }
            // Waits until tasks queued by the blocks have run, so callers can check the results
            // directly.
            engine.onQueue([] {});
        }

        bool onQueue(const std::function<bool()>& fn)
        {
            // Stays false if fn does not run, so a lost task reads as a refusal.
            bool r = false;
            engine.onQueue([&] { r = fn(); });
            return r;
        }

        CapturingLogger log;
        TempDir dir;
        // Declared before input, so it is destroyed after the input that holds its address.
        TestEngine engine;
        RefPtr<AudioInput> input;
        int _blocksFed = 0;
    };
}

TEST_F(RecordingTest, KeepsTheLastSecondOfThreeAndWritesItAsWave)
{
    std::string fn = dir.file("last.wav");
    // Keeps at most 1000 ms, while the test feeds 150 * 20 ms = 3 seconds.
    auto rec = std::make_unique<Recording>(&engine, input.get(), fn.c_str(), 1000);
    ASSERT_TRUE(onQueue([&] { return rec->start(); }));
    EXPECT_EQ(input->getRegistrationCount(), 1u);
    capture(150);
    EXPECT_EQ(input->getEncoderCount(), 1u);
    engine.onQueue([&] { rec->stop(); });
    EXPECT_EQ(input->getRegistrationCount(), 0u);

    EXPECT_EQ(run("soxi -b '" + fn + "'"), "16\n");
    EXPECT_EQ(run("soxi -r '" + fn + "'"), "16000\n");
    EXPECT_EQ(run("soxi -c '" + fn + "'"), "2\n");
    // soxi counts per channel, so 16000 is one second at 16000 Hz.
    EXPECT_EQ(run("soxi -s '" + fn + "'"), "16000\n");
    // Prints the first and the last sample, which carry the numbers of the oldest and newest block
    // kept.
    std::string py = run("python3 -c \"import wave,array; w=wave.open('" + fn +
                         "'); a=array.array('h', w.readframes(w.getnframes())); "
                         "print(w.getsampwidth(), w.getframerate(), w.getnchannels(), w.getnframes(), a[0], a[-1])\"");
    // 50 blocks of 20 ms make the last second: blocks 100 to 149.
    EXPECT_EQ(py, "2 16000 2 16000 100 149\n");

    struct stat st{};
    ASSERT_EQ(stat(fn.c_str(), &st), 0);
    off_t size = st.st_size;
    // A second stop() must neither rewrite nor extend the file, so the size is compared and the
    // log line may appear once only.
    engine.onQueue([&] { rec->stop(); });
    ASSERT_EQ(stat(fn.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size) << "a second stop writes nothing";
    EXPECT_EQ(log.count("ended recording to"), 1u);
    engine.onQueue([&] { rec.reset(); });
}

TEST_F(RecordingTest, NullRecordingReportsPowerAndWritesNothing)
{
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    // "null" would be a relative path if it were taken as a file name. Working in the temporary
    // directory puts such a file where the check at the end looks.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ASSERT_TRUE(input->allocatePowerTracker(800));
    auto rec = std::make_unique<Recording>(&engine, input.get(), "null", 1000);
    ASSERT_TRUE(onQueue([&] { return rec->start(); }));
    capture(10, 300);
    ASSERT_TRUE(engine.waitForEvents(10, EVENT_WAIT_MS));
    for (const std::string& e : engine.events())
    {
        // With exceptions turned off, broken JSON yields a discarded value that is no object. The
        // && then keeps the later conditions from touching it.
        nlohmann::json j = nlohmann::json::parse(e, nullptr, false);
        ASSERT_TRUE(j.is_object() && j.size() == 1 && j["power"].is_number()) << e;
    }
    double lastPower = nlohmann::json::parse(engine.events().back())["power"].get<double>();
    // With a constant 300 in each sample the mean square is 90000, whatever the window's length.
    EXPECT_NEAR(lastPower, 300.0 * 300.0, 1.0) << "mean square of the window";
    engine.onQueue([&] { rec.reset(); });
    EXPECT_FALSE(fileExists(dir.file("null")));
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    EXPECT_EQ(chdir(previous), 0);
}

TEST_F(RecordingTest, StartRefusals)
{
    struct Case
    {
        const char* name;
        std::string fn;
        size_t maxMs;
        bool ok;
        const char* line;
    };
    // The limit is inclusive: 60000 ms starts and 60001 does not. A null line means no message is
    // expected.
    const Case cases[] = {
        {"sixty seconds is allowed", dir.file("a.wav"), 60000, true, nullptr},
        {"one ms more is not", dir.file("b.wav"), 60001, false, "no more than 60 seconds of recording is allowed"},
        {"no file name", "", 1000, false, "no file name specified for recording"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rec = std::make_unique<Recording>(&engine, input.get(), c.fn.c_str(), c.maxMs);
        EXPECT_EQ(onQueue([&] { return rec->start(); }), c.ok);
        // Holds from case to case only because each recording is deleted on the queue before the
        // next one is made.
        EXPECT_EQ(input->getRegistrationCount(), c.ok ? 1u : 0u) << "nothing is subscribed on failure";
        if (c.line != nullptr)
        {
            EXPECT_EQ(log.count(c.line), 1u);
        }
        // Refused recordings get blocks too, to show that they still write no file.
        capture(2);
        // A recording never wants encoded audio, and one deleted unstopped still writes its file.
        EXPECT_EQ(onQueue([&] { return rec->onAudioCapturePreEncode(nullptr, 0, AudioUtils::Vad::vrUnknown); }),
                  false);
        engine.onQueue([&] { rec.reset(); });
        EXPECT_EQ(!c.fn.empty() && fileExists(c.fn), c.ok) << "a recording that never started writes no file";
    }
    // Two blocks of 640 samples are 1280, or 640 per channel, written on deletion without a
    // stop().
    EXPECT_EQ(run("soxi -s '" + dir.file("a.wav") + "'"), "640\n");
}

TEST_F(RecordingTest, CachedAudioLoadsAndConvertsOnce)
{
    std::string stereo = toneWave(dir, "tone.wav", 16000, 2, 0.25);
    CachedAudioResource car;
    ASSERT_TRUE(car.load(stereo.c_str()));
    EXPECT_EQ(car.getChannels(), 2);
    EXPECT_EQ(car.getSampleRate(), 16000);
    // getSampleCount() counts the samples of all channels: 0.25 s * 16000 * 2 = 8000.
    EXPECT_EQ(car.getSampleCount(), soxiSamples(stereo));
    EXPECT_TRUE(car.ensureFormatMatches(16000, 2));
    EXPECT_EQ(log.count("performance hit"), 0u) << "the same format converts nothing";

    std::string narrow = toneWave(dir, "tone8k.wav", 8000, 1, 1.0);
    CachedAudioResource up;
    ASSERT_TRUE(up.load(narrow.c_str()));
    ASSERT_EQ(up.getSampleCount(), 8000u);
    ASSERT_TRUE(up.ensureFormatMatches(16000, 1));
    EXPECT_EQ(up.getSampleRate(), 16000);
    EXPECT_EQ(up.getChannels(), 1);
    EXPECT_LE(up.getSampleCount(), 16000u);
    // Doubling the rate turns 8000 samples into 16000, less what the converter holds back, so a
    // range is checked and not an exact count.
    EXPECT_GT(up.getSampleCount(), 15000u);
    EXPECT_EQ(log.count("performance hit"), 1u);

    struct Case
    {
        const char* name;
        std::string content;
        const char* line;
    };
    // One byte is half of a 16-bit sample, so that file is not empty but still has no sample. The
    // two cases must fail with different messages.
    const Case rawCases[] = {
        {"one byte", "x", "no samples in file"},
        {"empty", "", "ftell() failed or returned 0 for file"},
    };
    for (const Case& c : rawCases)
    {
        SCOPED_TRACE(c.name);
        std::string fn = dir.file("raw.bin");
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // disk before loadRaw() opens the file. Opening it also truncates the previous case's
        // content.
        std::ofstream(fn, std::ios::binary) << c.content;
        CachedAudioResource raw;
        EXPECT_FALSE(raw.loadRaw(fn.c_str(), 16000, 1));
        EXPECT_EQ(log.count(c.line), 1u);
    }
    CachedAudioResource missing;
    EXPECT_FALSE(missing.loadRaw(dir.file("nothing").c_str(), 16000, 1));
    // Counted before the load() below, so the figure covers loadRaw() alone.
    EXPECT_EQ(log.count("cannot open file"), 1u);
    EXPECT_FALSE(missing.load(dir.file("nothing").c_str()));

    // A WAVE at a rate no converter takes keeps its format and says no.
    std::string slow = toneWave(dir, "slow.wav", 800, 1, 0.5);
    CachedAudioResource odd;
    ASSERT_TRUE(odd.load(slow.c_str()));
    size_t count = odd.getSampleCount();
    // A refused conversion must leave the resource as it was loaded, so rate and sample count are
    // compared afterwards.
    EXPECT_FALSE(odd.ensureFormatMatches(16000, 2));
    EXPECT_EQ(odd.getSampleRate(), 800);
    EXPECT_EQ(odd.getSampleCount(), count);
}
