#include "AudioFixtures.h"
#include "AudioUtils.h"
#include "Fvad.h"
#include "RefPtr.h"
#include "Vad.h"
#include "WebRtcLegacy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using AudioUtils::Vad;
using namespace AudioFixtures;

// Both function sets the adapters declare resolve against the installed library and behave as
// declared.
TEST(FvadTest, LegacyFunctionsLinkAndAnswer)
{
    VadInst* v = WebRtcVad_Create();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(WebRtcVad_Init(v), 0);
    EXPECT_EQ(WebRtcVad_set_mode(v, 3), 0);
    EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(16000, 160), 0);
    EXPECT_NE(WebRtcVad_ValidRateAndFrameLength(16000, 100), 0);
    std::vector<int16_t> silence(160, 0);
    EXPECT_EQ(WebRtcVad_Process(v, 16000, silence.data(), silence.size()), 0);
    WebRtcVad_Free(v);

    void* agc = WebRtcAgc_Create();
    ASSERT_NE(agc, nullptr);
    EXPECT_EQ(WebRtcAgc_Init(agc, 0, 255, 2, 16000), 0);
    WebRtcAgcConfig cfg{3, 9, 1};
    EXPECT_EQ(WebRtcAgc_set_config(agc, cfg), 0);
    std::vector<int16_t> out(160, 1);
    const int16_t* in = silence.data();
    int16_t* o = out.data();
    int32_t level = 0;
    uint8_t saturation = 0;
    EXPECT_EQ(WebRtcAgc_Process(agc, &in, 1, 160, &o, 0, &level, 0, &saturation), 0);
    EXPECT_EQ(out, silence);
    WebRtcAgc_Free(agc);
}

TEST(FvadTest, RefusesBadRatesModesAndFrameLengths)
{
    Fvad* v = fvad_new();
    ASSERT_NE(v, nullptr);
    std::vector<int16_t> frame(1440, 0);

    for (int rate : {0, 11025, 22050, 44100, 96000, -8000})
    {
        SCOPED_TRACE(rate);
        EXPECT_EQ(fvad_set_sample_rate(v, rate), -1);
    }
    for (int mode : {-1, 4, 100})
    {
        EXPECT_EQ(fvad_set_mode(v, mode), -1);
    }

    struct LengthCase
    {
        int rate;
        size_t length;
        int result;
    };
    const LengthCase cases[] = {
        {8000, 80, 0},    {8000, 160, 0},   {8000, 240, 0},   {8000, 79, -1},   {8000, 320, -1},
        {16000, 160, 0},  {16000, 320, 0},  {16000, 480, 0},  {16000, 80, -1},  {16000, 161, -1},
        {32000, 320, 0},  {32000, 960, 0},  {32000, 640 + 1, -1},
        {48000, 480, 0},  {48000, 1440, 0}, {48000, 500, -1}, {48000, 0, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.length));
        ASSERT_EQ(fvad_set_sample_rate(v, c.rate), 0);
        EXPECT_EQ(fvad_process(v, frame.data(), c.length), c.result);
    }
    EXPECT_EQ(fvad_process(v, nullptr, 480), -1);

    // A refused rate leaves the rate that was set; a reset goes back to 8000 Hz.
    ASSERT_EQ(fvad_set_sample_rate(v, 16000), 0);
    EXPECT_EQ(fvad_set_sample_rate(v, 44100), -1);
    EXPECT_EQ(fvad_process(v, frame.data(), 160), 0);
    fvad_reset(v);
    EXPECT_EQ(fvad_process(v, frame.data(), 160), 0);
    EXPECT_EQ(fvad_process(v, frame.data(), 480), -1);
    EXPECT_EQ(fvad_process(v, frame.data(), 80), 0);

    fvad_free(v);
    fvad_free(nullptr);
}

namespace
{
    struct Blocks
    {
        std::vector<std::vector<int16_t>> voice;
        std::vector<std::vector<int16_t>> silence;
        std::vector<std::vector<int16_t>> noise;
    };

    std::vector<std::vector<int16_t>> cut(const std::vector<int16_t>& pcm, size_t block)
    {
        std::vector<std::vector<int16_t>> out;
        for (size_t at = 0; at + block <= pcm.size(); at += block)
        {
            out.emplace_back(pcm.begin() + static_cast<long>(at), pcm.begin() + static_cast<long>(at + block));
        }
        return out;
    }

    // 20 ms blocks at 16000 Hz stereo, as the capture path hands them over: the louder half of the
    // speech blocks, silence, and steady white noise.
    Blocks engineBlocks(const TempDir& dir)
    {
        Blocks b;
        const size_t block = 640;
        std::vector<int16_t> talk = speech(dir, 16000, 2);
        double overall = rms(talk.data(), talk.size());
        for (auto& blk : cut(talk, block))
        {
            if (rms(blk.data(), blk.size()) > overall)
            {
                b.voice.push_back(std::move(blk));
            }
        }
        b.silence = cut(std::vector<int16_t>(block * 25, 0), block);
        std::string noise = dir.file("noise.raw");
        run("sox -R -n -r 16000 -c 2 -b 16 -e signed -t raw '" + noise + "' synth 1 whitenoise vol 0.05");
        b.noise = cut(readRaw(noise), block);
        return b;
    }

    size_t countVoiced(Vad& vad, const std::vector<std::vector<int16_t>>& blocks)
    {
        size_t n = 0;
        for (const auto& blk : blocks)
        {
            n += vad.process(blk.data(), blk.size()) == Vad::vrActiveVoiceDetected ? 1 : 0;
        }
        return n;
    }

    // The detector keeps calling voice for a few frames after speech ends; quiet blocks are fed until
    // it stops.
    bool settle(Vad& vad, const std::vector<int16_t>& quiet)
    {
        for (int i = 0; i < 25; i++)
        {
            if (vad.process(quiet.data(), quiet.size()) == Vad::vrNonActiveVoiceDetected)
            {
                return true;
            }
        }
        return false;
    }
}

TEST(VadTest, TellsSpeechFromSilenceAndNoiseInEngineFormat)
{
    TempDir dir;
    Blocks b = engineBlocks(dir);
    ASSERT_GT(b.voice.size(), 40u);
    ASSERT_GT(b.noise.size(), 40u);

    for (Vad::AggressiveMode_t mode : {Vad::vamDefault, Vad::vamVeryAggressive})
    {
        SCOPED_TRACE(mode);
        RefPtr<Vad> vad(new Vad());
        vad->initialize(16000, mode, 2);
        EXPECT_EQ(countVoiced(*vad, b.silence), 0u);
        size_t voiced = countVoiced(*vad, b.voice);
        EXPECT_GT(voiced * 10, b.voice.size() * 9) << voiced << " of " << b.voice.size();
    }

    // Noise is told apart by the aggressive mode (the noise is the same on every run).
    RefPtr<Vad> vad(new Vad());
    vad->initialize(16000, Vad::vamVeryAggressive, 2);
    size_t falseVoice = countVoiced(*vad, b.noise);
    EXPECT_LT(falseVoice * 10, b.noise.size()) << falseVoice << " of " << b.noise.size();

    // The two channels are mixed before detection: speech with one channel inverted cancels out,
    // where read as one interleaved signal it would still carry all its energy.
    RefPtr<Vad> mixed(new Vad());
    mixed->initialize(16000, Vad::vamVeryAggressive, 2);
    std::vector<std::vector<int16_t>> cancelling;
    for (const auto& blk : b.voice)
    {
        std::vector<int16_t> c = blk;
        for (size_t i = 1; i < c.size(); i += 2)
        {
            c[i] = static_cast<int16_t>(-c[i - 1]);
        }
        cancelling.push_back(c);
    }
    EXPECT_EQ(countVoiced(*mixed, cancelling), 0u);
}

// Frames are 10 ms at the detector's rate, whatever the engine format.
TEST(VadTest, DetectsSpeechAtEachEngineRate)
{
    TempDir dir;
    struct Format
    {
        int rate, channels;
    };
    for (const Format f : {Format{8000, 1}, Format{16000, 1}, Format{32000, 2}, Format{48000, 1}, Format{48000, 2}})
    {
        SCOPED_TRACE(std::to_string(f.rate) + "/" + std::to_string(f.channels));
        std::vector<int16_t> talk = speech(dir, f.rate, f.channels);
        double overall = rms(talk.data(), talk.size());
        std::vector<std::vector<int16_t>> loud;
        for (auto& blk : cut(talk, static_cast<size_t>(f.rate / 50 * f.channels)))
        {
            if (rms(blk.data(), blk.size()) > overall)
            {
                loud.push_back(std::move(blk));
            }
        }
        ASSERT_GT(loud.size(), 40u);
        RefPtr<Vad> vad(new Vad());
        vad->initialize(f.rate, Vad::vamVeryAggressive, f.channels);
        size_t voiced = countVoiced(*vad, loud);
        EXPECT_GT(voiced * 10, loud.size() * 9) << voiced << " of " << loud.size();
    }
}

TEST(VadTest, ShortBlocksAndTiesAreNotVoice)
{
    TempDir dir;
    Blocks b = engineBlocks(dir);
    ASSERT_FALSE(b.voice.empty());

    // Mono 16000 Hz blocks: frames of 160 samples.
    std::vector<int16_t> talk(b.voice[0].size() / 2), right(b.voice[0].size() / 2);
    AudioUtils::splitStereo(b.voice[0].data(), b.voice[0].size(), talk.data(), right.data());

    RefPtr<Vad> vad(new Vad());
    vad->initialize(16000, Vad::vamVeryAggressive, 1);
    ASSERT_EQ(vad->process(talk.data(), 160), Vad::vrActiveVoiceDetected);
    vad->reset();
    EXPECT_EQ(vad->process(talk.data(), 159), Vad::vrNonActiveVoiceDetected);
    EXPECT_FALSE(vad->inVoice());
    EXPECT_EQ(vad->process(nullptr, 480), Vad::vrNonActiveVoiceDetected);

    // Majority of frames: a quiet frame then a voiced one tie, which is not voice; a quiet frame
    // then two voiced ones is. Quiet comes first so that the detector's own hold after speech does
    // not colour it.
    std::vector<int16_t> mixed(160, 0);
    mixed.insert(mixed.end(), talk.begin(), talk.begin() + 160);
    vad->reset();
    EXPECT_EQ(vad->process(mixed.data(), 320), Vad::vrNonActiveVoiceDetected) << "a tie is not voice";
    mixed.insert(mixed.end(), talk.begin() + 160, talk.begin() + 320);
    vad->reset();
    EXPECT_EQ(vad->process(mixed.data(), 480), Vad::vrActiveVoiceDetected) << "two voiced of three";

    // A reset keeps the detector's rate: 16000 Hz frames are still taken as such.
    vad->reset();
    EXPECT_EQ(vad->process(talk.data(), 160), Vad::vrActiveVoiceDetected);
}

// The hang keeps the voice state after voice stops, counted from the first block without voice.
// Waits only make the elapsed time longer, so the sequence holds on a loaded machine.
TEST(VadTest, HangKeepsVoiceForItsTimeAndNoLonger)
{
    TempDir dir;
    Blocks b = engineBlocks(dir);
    ASSERT_FALSE(b.voice.empty());
    const auto& talk = b.voice[0];
    const std::vector<int16_t> quiet(640, 0);

    RefPtr<Vad> vad(new Vad());
    vad->initialize(16000, Vad::vamVeryAggressive, 2);
    EXPECT_FALSE(vad->inVoice());
    ASSERT_EQ(vad->process(talk.data(), talk.size()), Vad::vrActiveVoiceDetected);
    EXPECT_TRUE(vad->inVoice());

    // The default hang of 15 s outlasts any number of quiet blocks this test can feed.
    ASSERT_TRUE(settle(*vad, quiet));
    for (int i = 0; i < 200; i++)
    {
        ASSERT_EQ(vad->process(quiet.data(), quiet.size()), Vad::vrNonActiveVoiceDetected);
    }
    EXPECT_TRUE(vad->inVoice());

    // Shortened, the hang runs out at the next look.
    vad->setHangTimerMs(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(vad->inVoice());

    // The hang counts from the first quiet block, not from the voice: time spent before that block
    // does not count.
    ASSERT_EQ(vad->process(talk.data(), talk.size()), Vad::vrActiveVoiceDetected);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(vad->inVoice());
    ASSERT_TRUE(settle(*vad, quiet));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(vad->process(quiet.data(), quiet.size()), Vad::vrNonActiveVoiceDetected);
    EXPECT_FALSE(vad->inVoice());

    // A hang of 0 ends at the first look after the first quiet block.
    vad->setHangTimerMs(0);
    ASSERT_EQ(vad->process(talk.data(), talk.size()), Vad::vrActiveVoiceDetected);
    ASSERT_TRUE(settle(*vad, quiet));
    EXPECT_FALSE(vad->inVoice());
}
