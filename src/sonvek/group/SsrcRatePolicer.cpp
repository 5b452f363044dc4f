#include "SsrcRatePolicer.h"

namespace
{
    constexpr size_t RTP_HEADER_SIZE = 12;
    constexpr uint32_t PACKETS_PER_WINDOW =
        SsrcRatePolicer::MAX_PACKETS_PER_SECOND * static_cast<uint32_t>(SsrcRatePolicer::WINDOW_MS) / 1000;
}

bool SsrcRatePolicer::admit(const uint8_t* data, size_t size, uint64_t nowMs)
{
    if (data == nullptr || size < RTP_HEADER_SIZE || (data[0] & 0xC0) != 0x80)
        return true;
    // RTCP (payload types 200 to 204 with the marker bit's place) carries another field where RTP
    // has its SSRC, and comes at a low rate anyway.
    const uint8_t pt = data[1] & 0x7F;
    if (pt >= 72 && pt <= 76)
        return true;
    const uint32_t ssrc = (static_cast<uint32_t>(data[8]) << 24) | (static_cast<uint32_t>(data[9]) << 16) |
                          (static_cast<uint32_t>(data[10]) << 8) | static_cast<uint32_t>(data[11]);
    Slot& s = _slots[(ssrc * 2654435761u) >> 26];
    std::lock_guard<std::mutex> g(_lock);
    if (s.ssrc != ssrc || nowMs - s.windowStartMs >= WINDOW_MS)
    {
        s.ssrc = ssrc;
        s.windowStartMs = nowMs;
        s.packets = 0;
    }
    if (s.packets >= PACKETS_PER_WINDOW)
    {
        _drops.fetch_add(1);
        return false;
    }
    s.packets++;
    return true;
}
