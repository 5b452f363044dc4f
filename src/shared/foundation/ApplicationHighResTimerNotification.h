#pragma once

#include "IHighResTimerNotification.h"
#include "ReferenceCountedObject.h"

#include <cstdint>

// Relays core-timer ticks to a host application callback as codes 1 (pre-tick), 2 (tick) and
// 3 (post-tick). Lives while references are held; the last release deletes it.
class ApplicationHighResTimerNotification : public IHighResTimerNotification, public ReferenceCountedObject
{
public:
    typedef void (*PFN_APP_NOITIFICATION)(int code, uint64_t a, uint64_t b);

    void onHighResTimerPreTick(uint64_t a, uint64_t b) override;
    void onHighResTimerTick(uint64_t a, uint64_t b) override;
    void onHighResTimerPostTick(uint64_t a, uint64_t b) override;
    void onAddHighResTimerReference() override;
    void onReleaseHighResTimerReference() override;

    void setDurationNanos(uint64_t nanos);
    uint64_t getDurationNanos() const;
    void setAppNotificationCallback(PFN_APP_NOITIFICATION fn);
    PFN_APP_NOITIFICATION getAppNotificationCallback() const;
    // The host's own callback, opaque here; the API layer interprets it.
    void setNorthboundFn(uintptr_t fn);
    uintptr_t getNorthboundFn() const;

private:
    void notifyApp(int code, uint64_t a, uint64_t b);

    uint64_t _durationNanos = 0;
    PFN_APP_NOITIFICATION _pfnAppNotification = nullptr;
    uintptr_t _pfnNorthboundFn = 0;
};
