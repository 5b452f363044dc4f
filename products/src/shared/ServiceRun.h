#pragma once

// How a service spends the time between its start and its stop. Runs on the thread of the service's
// entry.
namespace ServiceRun
{
    // Returns after maxRunSecs when that is positive; otherwise runs the console when interactive;
    // otherwise lets SIGINT and SIGTERM reach onSignal and returns once stopped() says so.
    void waitForStop(const char* tag, int maxRunSecs, bool interactive, void (*runConsole)(), void (*onSignal)(int),
                     bool (*stopped)());
}
