#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// Ticks at a fixed period without drift: tick n is due at start + n x period on the monotonic clock.
// A late tick is followed by back-to-back ticks until the schedule is met again; none is skipped.
// The callback runs on the timer's thread "HRT"; returning false ends the ticking.
class HighResolutionTimer
{
public:
    typedef bool (*CALLBACK_FN)(const void* ctx, uint64_t intervalNanos);

    HighResolutionTimer() = default;
    HighResolutionTimer(const HighResolutionTimer&) = delete;
    HighResolutionTimer& operator=(const HighResolutionTimer&) = delete;
    virtual ~HighResolutionTimer();

    // Restarts a running timer with a new base time; the first call is immediate.
    void start(CALLBACK_FN fn, uint64_t intervalNanos, const void* ctx);
    // Waits for the current sleep to end, so it can take up to one period.
    void stop();

private:
    void timerThread();

    CALLBACK_FN _fn = nullptr;
    const void* _ctx = nullptr;
    uint64_t _desiredInterval = 0;
    std::atomic<bool> _running{false};
    std::atomic<bool> _enabled{false};
    std::thread _threadHandle;
};
