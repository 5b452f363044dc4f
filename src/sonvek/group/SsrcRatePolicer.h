#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Runs on: the receiving transports' threads (any of them; one lock). Drops the packets of an RTP
// source that sends far faster than any codec frames, before they are queued: one stream at
// thousands of packets a second would otherwise fill the engine queue that every talker and the
// speaker's mix share. Sources are tracked in a small table keyed by SSRC, so a flood of SSRCs costs
// nothing more than a steady one.
class SsrcRatePolicer
{
public:
    // The shortest frames a codec sends are 10 ms, 100 packets a second: a source may send four
    // times that, measured over windows of 100 ms.
    static constexpr uint32_t MAX_PACKETS_PER_SECOND = 400;
    static constexpr uint64_t WINDOW_MS = 100;

    // False when the datagram is RTP of a source over its rate: drop it (counted).
    bool admit(const uint8_t* data, size_t size, uint64_t nowMs);
    uint64_t drops() const { return _drops.load(); }

private:
    static constexpr size_t SLOTS = 64;
    struct Slot
    {
        uint32_t ssrc = 0;
        uint64_t windowStartMs = 0;
        uint32_t packets = 0;
    };

    std::mutex _lock;                   // guards _slots only
    Slot _slots[SLOTS];
    std::atomic<uint64_t> _drops{0};
};
