#include "LogThrottle.h"

bool LogThrottle::admit(uint64_t nowMs, uint64_t& heldBack)
{
    // A clock that went backwards (it never should) lets the line out rather than muting it for good.
    if (_anyAdmitted && nowMs >= _lastAdmittedMs && nowMs - _lastAdmittedMs < _intervalMs)
    {
        _heldBack++;
        return false;
    }
    _anyAdmitted = true;
    _lastAdmittedMs = nowMs;
    heldBack = _heldBack;
    _heldBack = 0;
    return true;
}
