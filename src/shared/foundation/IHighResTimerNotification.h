#pragma once

#include <cstdint>

// A subscriber to the engine's high-resolution core timers. Each tick calls the three tick
// operations in order with the core timer's period in nanoseconds and the subscriber's tick count.
class IHighResTimerNotification
{
public:
    virtual ~IHighResTimerNotification() = default;

    virtual void onHighResTimerPreTick(uint64_t intervalNanos, uint64_t tickCount) = 0;
    virtual void onHighResTimerTick(uint64_t intervalNanos, uint64_t tickCount) = 0;
    virtual void onHighResTimerPostTick(uint64_t intervalNanos, uint64_t tickCount) = 0;
    virtual void onAddHighResTimerReference() = 0;
    virtual void onReleaseHighResTimerReference() = 0;
};
