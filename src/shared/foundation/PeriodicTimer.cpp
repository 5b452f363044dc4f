#include "PeriodicTimer.h"

#include "Platform.h"

#include <cerrno>
#include <ctime>

PeriodicTimer::~PeriodicTimer()
{
    stop();
}

void PeriodicTimer::start(const char* name, CALLBACK_FN cb, void* ctx, uint64_t msInterval)
{
    if (_running)
    {
        return;
    }
    if (_threadHandle.joinable())
    {
        _threadHandle.join();
    }

    _cb = cb;
    _ctx = ctx;
    _msInterval = msInterval;
    _running = true;
    _name = (name != nullptr ? name : "periodicTimer");
    _threadStarted.reset();
    _threadHandle = std::thread(&PeriodicTimer::timerThread, this);
    _threadStarted.wait();
}

void PeriodicTimer::stop()
{
    _running = false;
    // Also reaps a thread that ended by itself.
    if (_threadHandle.joinable() && _threadHandle.get_id() != std::this_thread::get_id())
    {
        _threadHandle.join();
    }
}

bool PeriodicTimer::isRunning() const
{
    return _running;
}

void PeriodicTimer::timerThread()
{
    PlatformSetThreadName(_name.c_str());

    timespec interval;
    interval.tv_sec = static_cast<time_t>(_msInterval / 1000);
    interval.tv_nsec = static_cast<long>((_msInterval % 1000) * 1000000);

    _threadStarted.notify();

    while (_running)
    {
        // A signal does not end the timer: the rest of the interval is slept.
        timespec left = interval;
        int rc;
        while ((rc = nanosleep(&left, &left)) != 0 && errno == EINTR)
        {
        }
        if (rc != 0 || !_running || _cb == nullptr || !_cb(_ctx))
        {
            break;
        }
    }
    _running = false;
}
