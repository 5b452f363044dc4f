#pragma once

#include <cstdint>

// Lets one line through per interval while the same condition keeps repeating, and counts the lines
// it holds back so that the next one to go out can say how many there were. No lock: it belongs to
// the one queue that meets the condition.
class LogThrottle
{
public:
    explicit LogThrottle(uint64_t intervalMs) : _intervalMs(intervalMs) {}

    // True when a line may go out at nowMs (monotonic milliseconds); heldBack then receives how many
    // were held back since the last line that went out. False counts one more held back.
    bool admit(uint64_t nowMs, uint64_t& heldBack);

    uint64_t intervalMs() const { return _intervalMs; }

private:
    const uint64_t _intervalMs;
    bool _anyAdmitted = false;
    uint64_t _lastAdmittedMs = 0;
    uint64_t _heldBack = 0;
};
