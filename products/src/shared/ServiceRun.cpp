/*
 * Both waits choose a mode in the same order: a positive time limit wins over the console, and the
 * console over waiting for the flag. They differ in when the signal handler is installed:
 * waitForStop() does it only for the flag wait, waitForStopOrSignal() before choosing a mode. The
 * handler and stopped() work as a pair, as the loops here end early only when stopped() turns
 * true.
 */
#include "ServiceRun.h"

#include "Log.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace
{
    // How often a timed wait looks at the stop flag: a stop is answered about as fast as the console's.
    constexpr auto TIMED_WAIT_LOOK = std::chrono::milliseconds(100);

    void installStopHandler(void (*onSignal)(int))
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = onSignal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    void waitForFlag(const char* tag, bool (*stopped)())
    {
        LOG_I(tag, "reached non-interactive running state");
        // A signal handler can only set a flag: the wait looks at it once a second.
        while (!stopped())
        {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
}

namespace ServiceRun
{
    void waitForStop(const char* tag, int maxRunSecs, bool interactive, void (*runConsole)(), void (*onSignal)(int),
                     bool (*stopped)())
    {
        if (maxRunSecs > 0)
        {
            LOG_I(tag, "running in non-interactive mode");
            // One uninterrupted sleep: stopped() is not consulted in this mode.
            std::this_thread::sleep_for(std::chrono::seconds(maxRunSecs));
            return;
        }
        if (interactive)
        {
            runConsole();
            return;
        }
        LOG_I(tag, "running in non-interactive mode");
        installStopHandler(onSignal);
        waitForFlag(tag, stopped);
    }

    void waitForStopOrSignal(const char* tag, int maxRunSecs, bool interactive, void (*runConsole)(),
                             void (*onSignal)(int), bool (*stopped)())
    {
        installStopHandler(onSignal);
        if (maxRunSecs > 0)
        {
            LOG_I(tag, "running in non-interactive mode");
            // The steady clock keeps the deadline in place when the system's wall clock is
            // changed.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(maxRunSecs);
            while (!stopped() && std::chrono::steady_clock::now() < until)
            {
                // The flag is checked before each sleep, so a stop already requested returns at
                // once and a later one within about 100 ms.
                std::this_thread::sleep_for(TIMED_WAIT_LOOK);
            }
            return;
        }
        if (interactive)
        {
            runConsole();
            return;
        }
        LOG_I(tag, "running in non-interactive mode");
        waitForFlag(tag, stopped);
    }
}
