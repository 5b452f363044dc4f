#pragma once

#include "SonvekSemaphore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Ticks at a fixed period without drift: tick n is due at start + n x period on the monotonic clock.
// A late tick is followed by back-to-back ticks until the schedule is met again; none is skipped.
// The callback runs on the timer's thread "HRT"; returning false ends the ticking.
//
// The callback may use the timer itself: start() from the callback schedules the restart, which
// takes effect when the callback returns; stop() ends the ticking after it; destroying the timer
// from the callback lets its thread finish on its own after the callback returns.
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
    // What the thread works on. The thread holds it too, so it outlives a timer destroyed from
    // its own callback.
    struct State
    {
        CALLBACK_FN _fn = nullptr;
        const void* _ctx = nullptr;
        uint64_t _desiredInterval = 0;
        std::atomic<bool> _running{false};
        std::atomic<bool> _enabled{false};
        // Given once the owner holds the thread's handle, so a callback that uses the timer finds
        // start() done with it.
        SonvekSemaphore _handleStored;

        std::mutex _restartLock;                // guards the three below
        bool _restartPending = false;
        CALLBACK_FN _nextFn = nullptr;
        const void* _nextCtx = nullptr;
        uint64_t _nextInterval = 0;
    };

    static void timerThread(std::shared_ptr<State> st);
    bool onTimerThread() const;

    std::shared_ptr<State> _state;
    std::thread _threadHandle;
};
