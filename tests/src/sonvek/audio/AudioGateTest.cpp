#include "AudioFixtures.h"
#include "AudioGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using AudioUtils::AudioGate;
using namespace AudioFixtures;

namespace
{
    std::vector<int16_t> level(int16_t rms, size_t n = 160)
    {
        std::vector<int16_t> v(n);
        for (size_t i = 0; i < n; i++)
        {
            v[i] = static_cast<int16_t>(i % 2 == 0 ? rms : -rms);
        }
        return v;
    }
}

// Levels 1000 and 500: the band between them keeps the state, and once open the gate holds for the
// hang time whatever the level. Sleeps only lengthen the elapsed time.
TEST(AudioGateTest, LevelGateOpensHoldsAndCloses)
{
    const auto loud = level(1200), between = level(800), low = level(400);

    AudioGate gate(false, 1000, 500, 60000);
    EXPECT_FALSE(gate.process(between.data(), between.size()));
    EXPECT_FALSE(gate.process(low.data(), low.size()));
    EXPECT_TRUE(gate.process(loud.data(), loud.size()));
    EXPECT_TRUE(gate.process(low.data(), low.size())) << "inside the hang time";
    EXPECT_TRUE(gate.process(nullptr, 0)) << "an empty block is neither";
    EXPECT_TRUE(gate.inAudio());
    gate.restart();
    EXPECT_FALSE(gate.inAudio());

    AudioGate shortHang(false, 1000, 500, 20);
    EXPECT_TRUE(shortHang.process(loud.data(), loud.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(shortHang.process(between.data(), between.size())) << "the band keeps the state";
    EXPECT_TRUE(shortHang.process(loud.data(), loud.size()));
    EXPECT_FALSE(shortHang.process(low.data(), low.size())) << "detection does not move the expiry";
    EXPECT_FALSE(shortHang.inAudio());
}

TEST(AudioGateTest, VoiceGateAt8000Hz)
{
    TempDir dir;
    std::vector<int16_t> talk = speech(dir, 8000, 1);
    const std::vector<int16_t> quiet(800, 0);

    AudioGate gate(true, 0, 0, 0);
    EXPECT_FALSE(gate.process(quiet.data(), 79)) << "under one frame is neither";
    EXPECT_FALSE(gate.process(quiet.data(), quiet.size()));
    bool opened = false;
    for (size_t at = 0; at + 160 <= talk.size() && !opened; at += 160)
    {
        opened = gate.process(talk.data() + at, 160);
    }
    EXPECT_TRUE(opened);
    // With a hang of 0 the first block the detector calls quiet closes the gate; the detector itself
    // holds voice for a few frames after speech.
    bool closed = false;
    for (int i = 0; i < 10 && !closed; i++)
    {
        closed = !gate.process(quiet.data(), quiet.size());
    }
    EXPECT_TRUE(closed);

    // A restart keeps the detector working at its rate.
    gate.restart();
    opened = false;
    for (size_t at = 0; at + 160 <= talk.size() && !opened; at += 160)
    {
        opened = gate.process(talk.data() + at, 160);
    }
    EXPECT_TRUE(opened);
}
