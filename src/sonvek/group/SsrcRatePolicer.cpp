#include "SsrcRatePolicer.h"

#include <algorithm>

namespace
{
    constexpr size_t RTP_HEADER_SIZE = 12;
    constexpr uint64_t PACKET_MILLI = 1000;
    constexpr uint64_t FULL_MILLI = uint64_t{SsrcRatePolicer::BURST_PACKETS} * PACKET_MILLI;
    // A millisecond earns MAX_PACKETS_PER_SECOND thousandths of a packet.
    constexpr uint64_t MILLI_PER_MS = SsrcRatePolicer::MAX_PACKETS_PER_SECOND;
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
    if (!s.used || s.ssrc != ssrc)
    {
        s.used = true;
        s.ssrc = ssrc;
        s.creditMilli = FULL_MILLI;
    }
    else if (nowMs > s.lastMs)
    {
        // A pause earns at most one full burst.
        s.creditMilli = std::min(FULL_MILLI, s.creditMilli + (nowMs - s.lastMs) * MILLI_PER_MS);
    }
    s.lastMs = nowMs;
    if (s.creditMilli < PACKET_MILLI)
    {
        _drops.fetch_add(1);
        return false;
    }
    s.creditMilli -= PACKET_MILLI;
    return true;
}

bool SsrcRatePolicer::warningDue(uint64_t nowMs, uint64_t& heldBack)
{
    std::lock_guard<std::mutex> g(_lock);
    return _warning.admit(nowMs, heldBack);
}
