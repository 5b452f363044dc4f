#include "HighResolutionTimer.h"

#include "ILogger.h"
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
}

void HighResolutionTimer::start(CALLBACK_FN fn, uint64_t intervalNanos, const void* ctx)
{
    stop();
    _fn = fn;
    _ctx = ctx;
    _desiredInterval = intervalNanos;
    _running = true;
    _enabled = true;
    _threadHandle = std::thread(&HighResolutionTimer::timerThread, this);
}

void HighResolutionTimer::stop()
{
    _running = false;
    _enabled = false;
    // Also reaps a thread that ended because its callback returned false.
    if (_threadHandle.joinable() && _threadHandle.get_id() != std::this_thread::get_id())
    {
        _threadHandle.join();
    }
}

void HighResolutionTimer::timerThread()
{
    PlatformSetThreadName("HRT");
    if (g_logger)
    {
        g_logger->d(TAG, "using unoptimized sleep loop");
    }

    if (!_running)
    {
        return;
    }

    uint64_t n = 0;
    uint64_t base = 0;
    while (_enabled)
    {
        uint64_t now = Utils::getTickNanos();
        if (n == 0)
        {
            base = now;
        }

        uint64_t target = base + n * _desiredInterval;
        if (now < target)
        {
            sleepUntil(target);
        }

        if (!_running)
        {
            return;
        }
        if (_enabled)
        {
            _enabled = _fn != nullptr && _fn(_ctx, _desiredInterval);
            if (!_running)
            {
                return;
            }
        }
        n++;
    }
}
