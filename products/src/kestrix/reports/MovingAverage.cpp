/*
 * Folds a count's increase since the last update into a running average, ignoring calls whose time
 * has not advanced.
 */
#include "MovingAverage.h"

void MovingAverage::update(double count, uint64_t nowMs)
{
    if (nowMs <= _lastTs)
    {
        return;
    }
    const double dt = static_cast<double>(nowMs - _lastTs) / 1000.0;
    const double alpha = 2.0 / (dt + 1.0);
    _ema = (1.0 - alpha) * _ema + alpha * (count - _lastCount);
    _lastCount = count;
    _lastTs = nowMs;
}
