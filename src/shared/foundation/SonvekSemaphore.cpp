#include "SonvekSemaphore.h"

#include <chrono>

void SonvekSemaphore::notify()
{
    std::lock_guard<std::mutex> g(mutex_);
    sig = true;
    condVar.notify_one();
}

void SonvekSemaphore::wait()
{
    std::unique_lock<std::mutex> g(mutex_);
    condVar.wait(g, [this] { return sig; });
    sig = false;
}

bool SonvekSemaphore::waitFor(int ms)
{
    std::unique_lock<std::mutex> g(mutex_);
    bool seen = sig;
    if (!seen && ms > 0)
    {
        seen = condVar.wait_until(g, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                                  [this] { return sig; });
    }
    sig = false;
    return seen;
}

void SonvekSemaphore::reset()
{
    std::lock_guard<std::mutex> g(mutex_);
    sig = false;
}
