#include "SonvekSemaphore.h"

#include <chrono>
#include <thread>

SonvekSemaphore::~SonvekSemaphore()
{
    // The notifier counted itself under the lock before the signal could be seen, so a waiter that
    // saw it and now destroys the semaphore finds the count raised until the signal has returned.
    while (signalling.load(std::memory_order_acquire) != 0)
    {
        std::this_thread::yield();
    }
}

void SonvekSemaphore::notify()
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        sig = true;
        if (sleepers == 0)
        {
            return;
        }
        signalling.fetch_add(1, std::memory_order_relaxed);
    }
    condVar.notify_one();
    signalling.fetch_sub(1, std::memory_order_release);
}

void SonvekSemaphore::wait()
{
    std::unique_lock<std::mutex> g(mutex_);
    while (!sig)
    {
        ++sleepers;
        condVar.wait(g);
        --sleepers;
    }
    sig = false;
}

bool SonvekSemaphore::waitFor(int ms)
{
    std::unique_lock<std::mutex> g(mutex_);
    if (!sig && ms > 0)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        ++sleepers;
        while (!sig && condVar.wait_until(g, until) != std::cv_status::timeout)
        {
        }
        --sleepers;
    }
    const bool seen = sig;
    sig = false;
    return seen;
}

void SonvekSemaphore::reset()
{
    std::lock_guard<std::mutex> g(mutex_);
    sig = false;
}
