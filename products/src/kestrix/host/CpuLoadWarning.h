#pragma once

#include "LogThrottle.h"

#include <cstdint>

// The housekeeping pass's warning about a busy machine: a reading at or above the threshold warns,
// at most once per interval, and the warning that goes out says how many it stood for.
// Runs on: kxMainQ (each housekeeping pass hands it the process monitor's reading).
class CpuLoadWarning
{
public:
    static constexpr uint64_t INTERVAL_MS = 10000;

    CpuLoadWarning() : _throttle(INTERVAL_MS) {}

    // cpu and threshold in percent; nowMs on the monotonic clock.
    void check(double cpu, double threshold, uint64_t nowMs);

private:
    LogThrottle _throttle;
};
