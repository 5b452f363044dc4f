#pragma once

#include <cstdint>

namespace Utils
{
    // Measures on the monotonic clock. No lock: one stopwatch belongs to one thread at a time.
    class Stopwatch
    {
    public:
        Stopwatch() = default;
        virtual ~Stopwatch() = default;

        void start();
        void stop();
        bool isRunning() const;

        // Start to now while running, start to stop once stopped; 0 for a stopwatch never started.
        double getElapsedNanos() const;
        double getElapsedMs() const;

        // Start to now, running or not.
        double getNanosSinceStart() const;
        double getMsSinceStart() const;

        static double nanosAsMs(double n);

    private:
        uint64_t _startedTicks = 0;
        uint64_t _stoppedTicks = 0;
        bool _isRunning = false;
    };
}
