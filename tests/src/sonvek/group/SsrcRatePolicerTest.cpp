// The receiving thread's rate check: a source far over any codec's packet rate is cut to its
// allowance and counted; other sources, other datagrams and the next window pass.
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

    constexpr uint32_t PER_WINDOW = SsrcRatePolicer::MAX_PACKETS_PER_SECOND * SsrcRatePolicer::WINDOW_MS / 1000;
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
    EXPECT_EQ(10 * PER_WINDOW, floodAdmitted);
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
