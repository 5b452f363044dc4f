#pragma once

#include "SonvekSemaphore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

// Calls a callback after every sleep of a fixed number of milliseconds on a thread of its own name
// ("periodicTimer" by default). The period is the sleep plus the callback's run time, so it drifts.
// The callback returning false ends the timer. The callback may stop or destroy the timer: the
// thread then ends by itself once the callback returns.
class PeriodicTimer
{
public:
    typedef bool (*CALLBACK_FN)(void* ctx);

    PeriodicTimer() = default;
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    virtual ~PeriodicTimer();

    // Ignored while running; returns once the thread runs.
    void start(const char* name, CALLBACK_FN cb, void* ctx, uint64_t msInterval);
    // Ends the current sleep at once; returns when a callback under way has returned.
    void stop();
    bool isRunning() const;

private:
    // What the thread works on. The thread holds it too, so it outlives a timer destroyed from
    // its own callback.
    struct State
    {
        CALLBACK_FN _cb = nullptr;
        void* _ctx = nullptr;
        uint64_t _msInterval = 0;
        std::atomic<bool> _running{false};
        SonvekSemaphore _threadStarted;
        // Given once the owner holds the thread's handle, so a callback that uses the timer finds
        // start() done with it.
        SonvekSemaphore _handleStored;
        SonvekSemaphore _wake;          // given by stop: the sleep ends early
        std::string _name;
    };

    static void timerThread(std::shared_ptr<State> st);
    bool onTimerThread() const;

    std::shared_ptr<State> _state;
    std::thread _threadHandle;
};
