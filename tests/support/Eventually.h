#pragma once

#include <chrono>
#include <functional>
#include <thread>

// The one bounded polling wait of the tests. Waits on something specific (a payload, n calls) are
// thin callers of it, or wait on their own condition variable where the producer signals one.

// A generous bound on waits for events, that only catches hangs.
constexpr int EVENT_WAIT_MS = 10000;

// Polls a condition that another thread or process makes true; false when it is still false after
// timeoutMs.
inline bool eventually(const std::function<bool()>& pred, int timeoutMs = EVENT_WAIT_MS)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
