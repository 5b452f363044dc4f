#include "HighResolutionTimer.h"

#include "Log.h"
#include "Platform.h"
#include "UtilsClock.h"

#include <ctime>

namespace
{
    const char* TAG = "HRT";

    // A signal ends nanosleep early; the clock is read again so the tick never comes before its time.
    void sleepUntil(uint64_t targetNanos)
    {
        for (;;)
        {
            uint64_t now = Utils::getTickNanos();
            if (now >= targetNanos)
            {
                return;
            }
            uint64_t d = targetNanos - now;
            timespec ts;
            ts.tv_sec = static_cast<time_t>(d / 1000000000ULL);
            ts.tv_nsec = static_cast<long>(d % 1000000000ULL);
            nanosleep(&ts, nullptr);
        }
    }
}

HighResolutionTimer::~HighResolutionTimer()
{
    stop();
    // Destroyed from its own callback: the thread cannot be joined from itself. It holds the state
    // and ends by itself once the callback returns.
    if (_threadHandle.joinable())
    {
        _threadHandle.detach();
    }
}

bool HighResolutionTimer::onTimerThread() const
{
    return _threadHandle.joinable() && _threadHandle.get_id() == std::this_thread::get_id();
}

void HighResolutionTimer::start(CALLBACK_FN fn, uint64_t intervalNanos, const void* ctx)
{
    if (onTimerThread())
    {
        // From the callback: the thread takes the new schedule once the callback returns.
        std::lock_guard<std::mutex> g(_state->_restartLock);
        _state->_nextFn = fn;
        _state->_nextCtx = ctx;
        _state->_nextInterval = intervalNanos;
        _state->_restartPending = true;
        _state->_running = true;
        _state->_enabled = true;
        return;
    }

    stop();
    // Once the handle is stored a callback may destroy this object: the rest uses the local copy.
    std::shared_ptr<State> st = std::make_shared<State>();
    st->_fn = fn;
    st->_ctx = ctx;
    st->_desiredInterval = intervalNanos;
    st->_running = true;
    st->_enabled = true;
    _state = st;
    _threadHandle = std::thread(&HighResolutionTimer::timerThread, st);
    st->_handleStored.notify();
}

void HighResolutionTimer::stop()
{
    if (!_state)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> g(_state->_restartLock);
        _state->_restartPending = false;
    }
    _state->_running = false;
    _state->_enabled = false;
    // Also reaps a thread that ended because its callback returned false.
    if (_threadHandle.joinable() && !onTimerThread())
    {
        _threadHandle.join();
    }
}

void HighResolutionTimer::timerThread(std::shared_ptr<State> st)
{
    st->_handleStored.wait();
    PlatformMarkLibraryThread();
    PlatformSetThreadName("HRT");
    LOG_D(TAG, "using unoptimized sleep loop");

    if (!st->_running)
    {
        return;
    }

    uint64_t n = 0;
    uint64_t base = 0;
    while (st->_enabled)
    {
        uint64_t now = Utils::getTickNanos();
        if (n == 0)
        {
            base = now;
        }

        uint64_t target = base + n * st->_desiredInterval;
        if (now < target)
        {
            sleepUntil(target);
        }

        if (!st->_running)
        {
            return;
        }
        if (st->_enabled)
        {
            bool more = st->_fn != nullptr && st->_fn(st->_ctx, st->_desiredInterval);
            // Nothing of the timer object may be touched from here on: the callback may have
            // destroyed it. The state is this thread's own.
            std::lock_guard<std::mutex> g(st->_restartLock);
            if (st->_restartPending)
            {
                st->_restartPending = false;
                st->_fn = st->_nextFn;
                st->_ctx = st->_nextCtx;
                st->_desiredInterval = st->_nextInterval;
                n = 0;
                continue;
            }
            st->_enabled = more && st->_enabled;
            if (!st->_running)
            {
                return;
            }
        }
        n++;
    }
}
