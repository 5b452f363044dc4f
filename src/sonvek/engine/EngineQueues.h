#pragma once

#include "TaskExecutor.h"

#include <cstdint>

namespace ConfigurationObjects
{
    class WatchdogSettings;
}

// The engine's two queues: "engineMainQ", where nearly all of the engine runs, and "slowIo", where
// slow file and database work goes; their watchdogs and the main queue's statistics line.
// Runs on: any thread. Both queues take submissions from everywhere; they are made and started with
// the engine and stopped by its clean-up.
class EngineQueues
{
public:
    EngineQueues();
    ~EngineQueues();

    EngineQueues(const EngineQueues&) = delete;
    EngineQueues& operator=(const EngineQueues&) = delete;

    TaskExecutor& main() { return _main; }
    TaskExecutor& slowIo() { return _slowIo; }

    void enableSubmissions();
    void disableSubmissions();

    // "slowIo" carries work that is slow by nature: its watchdog reports a hang but never ends the
    // process for it.
    void startWatchdogs(const ConfigurationObjects::WatchdogSettings& wd);
    void stopWatchdogs();
    void enableWatchdogs(bool enable);

    // The "task queue depth=..." line of the main queue, once per interval (none for 0); the
    // housekeeper's call on "engineMainQ", whose start restarts the count.
    void logMainQueueStatsIfDue(uint64_t nowMs, int intervalMs);
    void restartStatsSchedule() { _lastQueueCheck = 0; }

    // Returns once "slowIo" has run everything queued on it.
    void waitForSlowIoIdle();

    // "slowIo" first: nothing on it may outlive the main queue that feeds it.
    void stop();

private:
    TaskExecutor _main;     // owned: "engineMainQ"
    TaskExecutor _slowIo;   // owned: "slowIo"
    uint64_t _lastQueueCheck = 0;
};
