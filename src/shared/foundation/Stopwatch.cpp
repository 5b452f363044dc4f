/*
 * Measures the span between two nanosecond tick readings. Starting again discards the previous
 * span; the elapsed time follows the clock while running and stays fixed once stopped.
 */
#include "Stopwatch.h"

#include "UtilsClock.h"

namespace Utils
{
    void Stopwatch::start()
    {
        _startedTicks = getTickNanos();
        _stoppedTicks = 0;
        _isRunning = true;
    }

    void Stopwatch::stop()
    {
        _isRunning = false;
        _stoppedTicks = getTickNanos();
    }

    bool Stopwatch::isRunning() const
    {
        return _isRunning;
    }

    double Stopwatch::getElapsedNanos() const
    {
        uint64_t end = _isRunning ? getTickNanos() : _stoppedTicks;
        return static_cast<double>(end - _startedTicks);
    }

    double Stopwatch::getElapsedMs() const
    {
        return nanosAsMs(getElapsedNanos());
    }

    // Ignores stop: stopped 5 ms after the start and asked at 8 ms, this returns 8 ms in
    // nanoseconds where getElapsedNanos returns 5.
    double Stopwatch::getNanosSinceStart() const
    {
        return static_cast<double>(getTickNanos() - _startedTicks);
    }

    double Stopwatch::getMsSinceStart() const
    {
        return nanosAsMs(getNanosSinceStart());
    }

    double Stopwatch::nanosAsMs(double n)
    {
        return n / 1000000.0;
    }
}
