#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

// A binary signal: notifications before the wait are remembered once, several collapse into one.
//
// A notify signals the condition variable only when a waiter sleeps in it, and only after the lock
// is released: a waiter woken onto the notifier's CPU would otherwise run at once, find the lock
// still held by the notifier it just preempted, and sleep again, costing every hand-over two more
// thread switches. A waiter may destroy the semaphore as soon as it sees the signal; the destructor
// waits for a notify still inside its signal to leave it.
class SonvekSemaphore
{
public:
    SonvekSemaphore() = default;
    virtual ~SonvekSemaphore();

    SonvekSemaphore(const SonvekSemaphore&) = delete;
    SonvekSemaphore& operator=(const SonvekSemaphore&) = delete;

    void notify();
    void wait();
    // Gives up at now + ms on the monotonic clock; the signal is cleared on return either way.
    // Returns true when the signal was seen.
    bool waitFor(int ms);
    void reset();

private:
    std::mutex mutex_;                  // guards sig and sleepers
    std::condition_variable condVar;
    bool sig = false;
    int sleepers = 0;                   // waiters blocked in condVar
    std::atomic<int> signalling{0};     // notifies past their unlock whose signal has not returned
};
