#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "LogThrottle.h"

// Runs on: the receiving transports' threads (any of them; one lock). Drops the packets of an RTP
// source that sends far faster than any codec frames, before they are queued: one stream at
// thousands of packets a second would otherwise fill the engine queue that every talker and the
// speaker's mix share. Sources are tracked in a small table keyed by SSRC, so a flood of SSRCs costs
// nothing more than a steady one.
//
// The allowance is a bucket that fills at the highest rate and holds two seconds of 20 ms frames: a
// genuine talker whose machine held its sender up sends its backlog in one burst, and loses none of
// it, while a flood is cut to the rate after its first hundred packets. A burst of a second's worth
// (400 packets, eight seconds of 20 ms audio at once) cost a talker beside the flood most of a
// second of its speech.
class SsrcRatePolicer
{
public:
    // The shortest frames a codec sends are 10 ms, 100 packets a second: a source may send four
    // times that, and a burst of two seconds of 20 ms frames (one of 10 ms frames).
    static constexpr uint32_t MAX_PACKETS_PER_SECOND = 400;
    static constexpr uint32_t BURST_PACKETS = 100;
    static constexpr uint64_t WARNING_INTERVAL_MS = 30000;

    // False when the datagram is RTP of a source over its rate: drop it (counted).
    bool admit(const uint8_t* data, size_t size, uint64_t nowMs);
    uint64_t drops() const { return _drops.load(); }
    // After a refusal: whether its warning may go out now, once per interval; heldBack receives the
    // refusals since the last one that went out.
    bool warningDue(uint64_t nowMs, uint64_t& heldBack);

private:
    static constexpr size_t SLOTS = 64;
    struct Slot
    {
        bool used = false;
        uint32_t ssrc = 0;
        uint64_t lastMs = 0;
        uint64_t creditMilli = 0;       // thousandths of a packet
    };

    std::mutex _lock;                   // guards _slots and _warning
    Slot _slots[SLOTS];
    LogThrottle _warning{WARNING_INTERVAL_MS};
    std::atomic<uint64_t> _drops{0};
};
