#include "PeriodicTimer.h"

#include "Platform.h"
#include "UtilsClock.h"

#include <algorithm>
#include <climits>

PeriodicTimer::~PeriodicTimer()
{
    stop();
    // Destroyed from its own callback: the thread cannot be joined from itself. It holds the state
    // and ends by itself once the callback returns.
    if (_threadHandle.joinable())
    {
        _threadHandle.detach();
    }
}

bool PeriodicTimer::onTimerThread() const
{
    return _threadHandle.joinable() && _threadHandle.get_id() == std::this_thread::get_id();
}

void PeriodicTimer::start(const char* name, CALLBACK_FN cb, void* ctx, uint64_t msInterval)
{
    if (isRunning() || onTimerThread())
    {
        return;
    }
    if (_threadHandle.joinable())
    {
        _threadHandle.join();
    }

    // Once the handle is stored a callback may destroy this object: the rest uses the local copy.
    std::shared_ptr<State> st = std::make_shared<State>();
    st->_cb = cb;
    st->_ctx = ctx;
    st->_msInterval = msInterval;
    st->_running = true;
    st->_name = (name != nullptr ? name : "periodicTimer");
    _state = st;
    _threadHandle = std::thread(&PeriodicTimer::timerThread, st);
    st->_handleStored.notify();
    st->_threadStarted.wait();
}

void PeriodicTimer::stop()
{
    if (_state)
    {
        _state->_running = false;
        _state->_wake.notify();
    }
    // Also reaps a thread that ended by itself.
    if (_threadHandle.joinable() && !onTimerThread())
    {
        _threadHandle.join();
    }
}

bool PeriodicTimer::isRunning() const
{
    return _state && _state->_running;
}

void PeriodicTimer::timerThread(std::shared_ptr<State> st)
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName(st->_name.c_str());

    st->_threadStarted.notify();
    st->_handleStored.wait();

    while (st->_running)
    {
        // Only a stop ends the sleep early (an owner that stops does not wait out the interval); a
        // signal or a spurious wake-up sleeps on to the end of the interval.
        const uint64_t until = Utils::getTickMs() + st->_msInterval;
        for (uint64_t now = Utils::getTickMs(); st->_running && now < until; now = Utils::getTickMs())
        {
            st->_wake.waitFor(static_cast<int>(std::min<uint64_t>(until - now, INT_MAX)));
        }
        // The callback may destroy the timer: only the state is used after it.
        if (!st->_running || st->_cb == nullptr || !st->_cb(st->_ctx))
        {
            break;
        }
    }
    st->_running = false;
}
