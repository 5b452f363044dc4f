#pragma once

// How a service spends the time between its start and its stop. Runs on the thread of the service's
// entry.
namespace ServiceRun
{
    // Returns after maxRunSecs when that is positive; otherwise runs the console when interactive;
    // otherwise lets SIGINT and SIGTERM reach onSignal and returns once stopped() says so.
    void waitForStop(const char* tag, int maxRunSecs, bool interactive, void (*runConsole)(), void (*onSignal)(int),
                     bool (*stopped)());

    // The same three modes with SIGINT and SIGTERM reaching onSignal in each of them, so that no signal
    // ends the process before it has stopped: the timed wait also ends once stopped() says so, and the
    // console must watch stopped() itself.
    void waitForStopOrSignal(const char* tag, int maxRunSecs, bool interactive, void (*runConsole)(),
                             void (*onSignal)(int), bool (*stopped)());
}
