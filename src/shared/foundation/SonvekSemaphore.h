#pragma once

#include <condition_variable>
#include <mutex>

// A binary signal: notifications before the wait are remembered once, several collapse into one.
class SonvekSemaphore
{
public:
    SonvekSemaphore() = default;
    virtual ~SonvekSemaphore() = default;

    void notify();
    void wait();
    // Gives up at now + ms on the monotonic clock; the signal is cleared on return either way.
    // Returns true when the signal was seen.
    bool waitFor(int ms);
    void reset();

private:
    std::mutex mutex_;                  // guards sig
    std::condition_variable condVar;
    bool sig = false;
};
