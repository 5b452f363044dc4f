/*
 * Limits how often each kind of refusal is reported, while the totals count them all, under one
 * mutex.
 */
#include "DiscoveryRefusals.h"

bool DiscoveryRefusals::note(Kind_t kind, uint64_t nowMs, uint64_t& suppressed)
{
    std::lock_guard<std::mutex> g(_lock);
    Tally& t = _tallies[kind];
    t.total++;
    // A clock that steps back lets the refusal be said; the order test also keeps the unsigned
    // subtraction from wrapping.
    if (t.said && nowMs >= t.lastSaidMs && nowMs - t.lastSaidMs < _intervalMs)
    {
        t.unsaid++;
        return false;
    }
    suppressed = t.unsaid;
    t.unsaid = 0;
    t.lastSaidMs = nowMs;
    t.said = true;
    return true;
}

uint64_t DiscoveryRefusals::count(Kind_t kind) const
{
    std::lock_guard<std::mutex> g(_lock);
    return _tallies[kind].total;
}

void DiscoveryRefusals::setIntervalMs(uint64_t ms)
{
    std::lock_guard<std::mutex> g(_lock);
    _intervalMs = ms;
}
