#pragma once

#include <cstdint>

// A moving average of the increments of a count between two updates, weighted by the time between
// them (the status report's rates). Not thread-safe: the status report keeps it on "kxMainQ".
class MovingAverage
{
public:
    void update(double count, uint64_t nowMs);
    double get() const { return _ema; }
    void reset()
    {
        _ema = 0;
        _lastCount = 0;
        _lastTs = 0;
    }

private:
    double _ema = 0;
    double _lastCount = 0;
    uint64_t _lastTs = 0;
};
