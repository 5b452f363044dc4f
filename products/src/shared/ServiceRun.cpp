#include "ServiceRun.h"

#include "Log.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace ServiceRun
{
    void waitForStop(const char* tag, int maxRunSecs, bool interactive, void (*runConsole)(), void (*onSignal)(int),
                     bool (*stopped)())
    {
        if (maxRunSecs > 0)
        {
            LOG_I(tag, "running in non-interactive mode");
            std::this_thread::sleep_for(std::chrono::seconds(maxRunSecs));
            return;
        }
        if (interactive)
        {
            runConsole();
            return;
        }
        LOG_I(tag, "running in non-interactive mode");
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = onSignal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        LOG_I(tag, "reached non-interactive running state");
        // A signal handler can only set a flag: the wait looks at it once a second.
        while (!stopped())
        {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
}
