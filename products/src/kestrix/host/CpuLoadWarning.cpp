#include "CpuLoadWarning.h"

#include "Log.h"

#include <cstdio>

namespace
{
    const char* const TAG = "Kestrix";
}

void CpuLoadWarning::check(double cpu, double threshold, uint64_t nowMs)
{
    if (cpu < threshold)
    {
        return;
    }
    // A busy machine stays busy for minutes: a line every pass would bury every other line.
    uint64_t heldBack = 0;
    if (!_throttle.admit(nowMs, heldBack))
    {
        return;
    }
    char since[96] = "";
    if (heldBack > 0)
    {
        snprintf(since, sizeof(since), " (%llu more held back since the last one)",
                 static_cast<unsigned long long>(heldBack));
    }
    LOG_W(TAG, "system CPU utilization of %0.2f%% at or exceeds warning threshold of %0.2f%%%s", cpu, threshold, since);
}
