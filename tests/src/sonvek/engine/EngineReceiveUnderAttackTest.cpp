// A legitimate talker's tone, read by the application from its own speaker in real time, while a
// hostile sender on the same group address sends empty datagrams, invents a new SSRC for every
// packet, switches payload types on every packet or floods one valid stream. Each attack may cost at
// most a second of the tone and a few tens of MB of memory.

#include "EngineDeviceTestSupport.h"
#include "EngineGroupDocuments.h"
#include "EngineVethFixture.h"
#include "InboundProcessorAdmission.h"
#include "NetTestSupport.h"
#include "RecordingGroupSubscriber.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

using nlohmann::json;
using namespace EngineDeviceTest;

namespace
{
    constexpr int OUT = 2;
    constexpr size_t BLOCK = 640;           // 20 ms of the engine's 16 kHz stereo mix
    constexpr int TONE_PACKETS = 150;       // three seconds of 20 ms packets, unattacked
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory in quarantine (256 MB at most) before reusing it.
    constexpr long MEMORY_GROWTH_LIMIT_KB = 320 * 1024;
#elif defined(__SANITIZE_THREAD__)
    // The race detector shadows every byte the engine touches several times over.
    constexpr long MEMORY_GROWTH_LIMIT_KB = 320 * 1024;
#else
    // A flood of new talkers fills the ceiling of 256 live processors, each with its decoder and
    // converter state (about 200 kB together).
    constexpr long MEMORY_GROWTH_LIMIT_KB = 64 * 1024;
#endif

    // Resident memory of this process in kB.
    long residentKb()
    {
        FILE* f = fopen("/proc/self/statm", "r");
        long pages = 0, resident = 0;
        if (f != nullptr)
        {
            if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            fclose(f);
        }
        return resident * (sysconf(_SC_PAGESIZE) / 1024);
    }
}

class EngineReceiveUnderAttackTest : public EngineTest::VethEngineFixture<RecordingGroupSubscriber>
{
protected:
    EngineReceiveUnderAttackTest() : VethEngineFixture("10.79.0.1/24", "10.79.0.2/24") {}

    void SetUp() override
    {
        VethEngineFixture::SetUp();
        AdadHost::get().reset(1);
    }

    void python(const std::string& script, const std::string& args)
    {
        const std::string cmd = "python3 " + std::string(SV_TEST_SOURCE_DIR) + "/" + script + " 239.7.11.1 31101 10.79.0.1 " + args;
        EXPECT_EQ(EngineTest::run(cmd), 0) << cmd;
    }

    // Reads the speaker every 20 ms for as long as the talker and the attack run, and counts the
    // blocks that carry the tone; notes the largest resident memory seen meanwhile.
    size_t toneBlocksDuring(uint32_t talkerSsrc, const std::string& attack, int tonePackets = TONE_PACKETS)
    {
        std::atomic<bool> talking{true};
        std::atomic<size_t> toneBlocks{0};
        peakKb = 0;
        std::thread reader([&] {
            int16_t block[BLOCK];
            auto due = std::chrono::steady_clock::now();
            // A second past the talker's end lets the last of its queue play out.
            auto end = std::chrono::steady_clock::time_point::max();
            for (;;)
            {
                if (!talking.load() && end == std::chrono::steady_clock::time_point::max())
                    end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                if (std::chrono::steady_clock::now() >= end)
                    break;
                // The speaker is made anew for each reception, under the next instance id.
                const int16_t instance = static_cast<int16_t>(std::max<size_t>(1, AdadHost::get().count(eadCreateInstance)));
                const int16_t n = engine->audioDeviceReadBuffer(speaker, instance, block, BLOCK);
                if (n > 0)
                {
                    long sum = 0;
                    for (int16_t i = 0; i < n; i++)
                        sum += std::abs(block[i]);
                    if (sum / n > 1000)
                        toneBlocks++;
                }
                peakKb = std::max(peakKb, residentKb());
                due += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(due);
            }
        });
        // The talker is already heard when the attack begins.
        std::thread attacker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (!attack.empty())
                python("attack_sender.py", attack);
        });
        python("rx_sender.py", "talk " + std::to_string(talkerSsrc) + " 1 100 " + std::to_string(tonePackets) + " --end");
        talking.store(false);
        attacker.join();
        reader.join();
        return toneBlocks.load();
    }

    int16_t speaker = 0;
    long peakKb = 0;        // written by the reader thread only while it runs
};

TEST_F(EngineReceiveUnderAttackTest, TheTalkersToneSurvivesEachAttack)
{
    json policy = vethPolicy();
    policy["audio"] = {{"hardwareEnabled", false}};
    policy["internals"]["rtpExpirationCheckIntervalMs"] = 50;
    ASSERT_NO_FATAL_FAILURE(startWith(policy));
    speaker = engine->audioDeviceRegister(adadJson(16000, 2, OUT, false).c_str(), &AdadHost::ctl);
    ASSERT_GT(speaker, 0);
    json g = EngineTest::audioGroup("g", "239.7.11.1", 31101, 20);
    g["audio"] = {{"enabled", true}, {"outputId", speaker}};
    g["rtpProfile"] = {{"inboundProcessorInactivityMs", 300}, {"signalledInboundProcessorInactivityMs", 600}};
    ASSERT_TRUE(create(g));
    ASSERT_TRUE(joinConnected("g"));

    // Unattacked, the reader hears most of the tone: the figure the attacks are held to. A loaded
    // machine (a suite starting beside many others) has lost over half a second of it here, so this
    // only rules out a receive path that does not work; the attacks are measured against it.
    const size_t clean = toneBlocksDuring(0x1000, "");
    ASSERT_GE(clean, static_cast<size_t>(TONE_PACKETS / 2));

    // Each attack starts half a second into the tone and ends before it does. The talker of every
    // row is new to the group, so the rows after the churn show a new talker still gets a place.
    struct Attack
    {
        const char* what;
        std::string args;
        int tonePackets;
    } attacks[] = {
        {"20 empty datagrams", "empty 20 3", TONE_PACKETS},
        // Each SSRC sends one packet: past the ceiling every new talker needs a retired one's place.
        {"10,000 new SSRCs in 10 s", "churn 10000 10", 550},
        {"payload type switching 2,000 times a second", "ptswitch 6000 3", TONE_PACKETS},
        {"one stream at 8,000 packets a second", "flood 24000 3", TONE_PACKETS},
    };
    uint32_t ssrc = 0x2000;
    for (const Attack& a : attacks)
    {
        SCOPED_TRACE(a.what);
        const long before = residentKb();
        const size_t heard = toneBlocksDuring(ssrc++, a.args, a.tonePackets);
        const long grownKb = residentKb() - before;
        const size_t lost = static_cast<size_t>(a.tonePackets) - std::min<size_t>(heard, a.tonePackets);
        printf("%s: %zu of %d blocks of the tone heard (%.2f s lost, %.2f s unattacked), resident memory %ld kB "
               "before, %+ld kB at the peak, %+ld kB after; load %s\n",
               a.what, heard, a.tonePackets, lost / 50.0, (TONE_PACKETS - clean) / 50.0, before, peakKb - before,
               grownKb, readFileText("/proc/loadavg").c_str());
        // At most a second (50 blocks) more lost than in the clean run.
        EXPECT_LE(lost, static_cast<size_t>(TONE_PACKETS) - clean + 50);
        EXPECT_LE(g_countOfInboundProcessors.load(), effectiveMaxActiveRtpProcessors());
        EXPECT_LT(peakKb - before, MEMORY_GROWTH_LIMIT_KB);
        EXPECT_LT(grownKb, MEMORY_GROWTH_LIMIT_KB);
        EXPECT_EQ(rec.count("GroupDisconnected", "g"), 0u);
    }
}
