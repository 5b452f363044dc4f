// The receiving thread's rate check: a source far over any codec's packet rate is cut to its
// allowance and counted; other sources, other datagrams, genuine talkers and their catch-up bursts
// pass.
#include "SsrcRatePolicer.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    std::vector<uint8_t> rtp(uint32_t ssrc, uint8_t pt = 0)
    {
        std::vector<uint8_t> p(172, 0xFF);
        p[0] = 0x80;
        p[1] = pt;
        p[8] = static_cast<uint8_t>(ssrc >> 24);
        p[9] = static_cast<uint8_t>(ssrc >> 16);
        p[10] = static_cast<uint8_t>(ssrc >> 8);
        p[11] = static_cast<uint8_t>(ssrc);
        return p;
    }

    constexpr uint32_t RATE = SsrcRatePolicer::MAX_PACKETS_PER_SECOND;
    constexpr uint32_t BURST = SsrcRatePolicer::BURST_PACKETS;
}

TEST(SsrcRatePolicer, AFloodingSourceKeepsItsAllowanceAndOthersPass)
{
    SsrcRatePolicer p;
    const std::vector<uint8_t> flood = rtp(0xF100D);
    const std::vector<uint8_t> talker = rtp(0x7A1C);
    uint64_t now = 1000;
    size_t floodAdmitted = 0;
    size_t talkerAdmitted = 0;
    // One second at 8,000 packets a second, with a talker at 50 a second among them.
    for (int i = 0; i < 8000; i++)
    {
        if (i % 8 == 0)
            now++;
        floodAdmitted += p.admit(flood.data(), flood.size(), now);
        if (i % 160 == 0)
            talkerAdmitted += p.admit(talker.data(), talker.size(), now);
    }
    // Its burst, then the rate for the 999 ms that follow it.
    EXPECT_GE(floodAdmitted, BURST + RATE - 1);
    EXPECT_LE(floodAdmitted, BURST + RATE);
    EXPECT_EQ(50u, talkerAdmitted);
    EXPECT_EQ(8000u - floodAdmitted, p.drops());

    // Datagrams that are not RTP, and RTCP, are not counted against anyone.
    const std::vector<uint8_t> others[] = {std::vector<uint8_t>(11, 0x80), std::vector<uint8_t>(40, 0x00),
                                           rtp(0xF100D, 200 & 0x7F)};
    for (const auto& o : others)
        for (int i = 0; i < 100; i++)
            EXPECT_TRUE(p.admit(o.data(), o.size(), now));
    EXPECT_EQ(8000u - floodAdmitted, p.drops());
}

// A source at the highest codec rate never loses a packet.
TEST(SsrcRatePolicer, TenMillisecondFramesAlwaysPass)
{
    SsrcRatePolicer p;
    const std::vector<uint8_t> fast = rtp(42, 111);
    for (uint64_t ms = 0; ms < 5000; ms += 10)
        ASSERT_TRUE(p.admit(fast.data(), fast.size(), 7 + ms)) << ms;
    EXPECT_EQ(0u, p.drops());
}

// Whatever the pattern, a source gets the rate over time plus one burst, and a talker at a codec's
// rate, even one that sends a held-up backlog at once, loses nothing.
TEST(SsrcRatePolicer, AllowanceOverTimeIsTheRatePlusOneBurst)
{
    struct Case
    {
        const char* name;
        uint64_t spanMs;          // how long the source sends
        uint32_t everyMs;         // a packet (or a burst) each everyMs
        uint32_t perTick;         // packets sent at once each tick
        uint64_t stallAtMs;       // 0: none; else nothing is sent for stallMs, then the backlog at once
        uint64_t stallMs;
        bool losesNothing;
    };
    const Case cases[] = {
        {"20 ms frames", 10000, 20, 1, 0, 0, true},
        {"20 ms frames, held up 1.4 s, then the backlog at once", 10000, 20, 1, 3000, 1400, true},
        {"20 ms frames, held up 1.9 s, then the backlog at once", 10000, 20, 1, 3000, 1900, true},
        {"10 ms frames, held up 0.9 s, then the backlog at once", 10000, 10, 1, 3000, 900, true},
        {"a steady flood at 2,000 a second", 10000, 1, 2, 0, 0, false},
        {"bursts of 1,000 each second", 10000, 1000, 1000, 0, 0, false},
        {"a flood that pauses 5 s, then floods again", 10000, 1, 4, 2000, 5000, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SsrcRatePolicer p;
        const std::vector<uint8_t> pkt = rtp(0x5EED);
        uint64_t sent = 0;
        uint64_t admitted = 0;
        uint64_t backlog = 0;
        const uint64_t start = 5000;
        for (uint64_t t = 0; t < c.spanMs; t += c.everyMs)
        {
            if (c.stallMs != 0 && t >= c.stallAtMs && t < c.stallAtMs + c.stallMs)
            {
                backlog += c.perTick;
                continue;
            }
            for (uint64_t i = 0; i < c.perTick + backlog; i++)
                admitted += p.admit(pkt.data(), pkt.size(), start + t);
            sent += c.perTick + backlog;
            backlog = 0;
        }
        EXPECT_EQ(sent - admitted, p.drops());
        if (c.losesNothing)
        {
            EXPECT_EQ(sent, admitted);
        }
        else
        {
            EXPECT_GT(p.drops(), 0u);
        }
        // Never more than the rate over the time it had plus one burst (a pause earns at most one
        // burst again, never more).
        EXPECT_LE(admitted, BURST + RATE * c.spanMs / 1000);
    }
}
