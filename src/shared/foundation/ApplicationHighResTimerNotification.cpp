/*
 * Forwards three timer callbacks to one function pointer, with a code for the phase and both
 * arguments unchanged. The timer's references go into the count of the base class, so they keep
 * the object alive like those of other holders. The duration and the northbound function are only
 * stored for others to read.
 */
#include "ApplicationHighResTimerNotification.h"

void ApplicationHighResTimerNotification::notifyApp(int code, uint64_t a, uint64_t b)
{
    // A subscriber can tick before the host has set its callback.
    if (_pfnAppNotification != nullptr)
    {
        _pfnAppNotification(code, a, b);
    }
}

void ApplicationHighResTimerNotification::onHighResTimerPreTick(uint64_t a, uint64_t b)
{
    notifyApp(1, a, b);
}

void ApplicationHighResTimerNotification::onHighResTimerTick(uint64_t a, uint64_t b)
{
    notifyApp(2, a, b);
}

void ApplicationHighResTimerNotification::onHighResTimerPostTick(uint64_t a, uint64_t b)
{
    notifyApp(3, a, b);
}

void ApplicationHighResTimerNotification::onAddHighResTimerReference()
{
    __add_a_reference();
}

void ApplicationHighResTimerNotification::onReleaseHighResTimerReference()
{
    __release_a_reference();
}

void ApplicationHighResTimerNotification::setDurationNanos(uint64_t nanos)
{
    // Ticks do not depend on this value; setting it here changes no timer.
    _durationNanos = nanos;
}

uint64_t ApplicationHighResTimerNotification::getDurationNanos() const
{
    return _durationNanos;
}

void ApplicationHighResTimerNotification::setAppNotificationCallback(PFN_APP_NOITIFICATION fn)
{
    // Null turns forwarding off again.
    _pfnAppNotification = fn;
}

ApplicationHighResTimerNotification::PFN_APP_NOITIFICATION
ApplicationHighResTimerNotification::getAppNotificationCallback() const
{
    return _pfnAppNotification;
}

void ApplicationHighResTimerNotification::setNorthboundFn(uintptr_t fn)
{
    _pfnNorthboundFn = fn;
}

uintptr_t ApplicationHighResTimerNotification::getNorthboundFn() const
{
    return _pfnNorthboundFn;
}
