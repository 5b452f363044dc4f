/*
 * Owns the life of the engine's two task queues: the constructor names and starts them, and stop()
 * ends them. In between it switches submissions and watchdogs for both together, logs the main
 * queue's figures and can block until the slow queue has drained. Watchdogs do not come with the
 * queues; they need startWatchdogs() and the policy's settings.
 */
#include "EngineQueues.h"

#include "ConfigurationObjects.h"
#include "Log.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"

#include <chrono>
#include <thread>

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr uint64_t SLOW_IO_NOTICE_MS = 5000;
}

EngineQueues::EngineQueues()
{
    _main.setName("engineMainQ");
    _main.start(TaskExecutor::DT_HIGHEST);

    _slowIo.setName("slowIo");
    _slowIo.start(TaskExecutor::DT_NORMAL);
}

EngineQueues::~EngineQueues()
{
    // stop() may have run before, in the engine's clean-up, so its steps have to bear being
    // repeated.
    stop();
}

void EngineQueues::enableSubmissions()
{
    _main.enableSubmissions();
    _slowIo.enableSubmissions();
}

void EngineQueues::disableSubmissions()
{
    _main.disableSubmissions();
    _slowIo.disableSubmissions();
}

void EngineQueues::startWatchdogs(const ConfigurationObjects::WatchdogSettings& wd)
{
    // A process halted at a breakpoint would look like a hang, so neither queue is watched under a
    // debugger.
    if (Utils::isDebuggerPresent())
    {
        LOG_W(TAG, "watchdog has been disabled due to this process being debugged");
    }
    else if (wd.enabled)
    {
        _main.startWatchdog(&wd);

        // Copied field by field so that abortOnHang can be forced off here, while the main queue
        // takes the policy's settings as they are.
        TaskExecutor::WatchdogSettings_t slow;
        slow.enabled = wd.enabled;
        slow.intervalMs = wd.intervalMs;
        slow.hangDetectionMs = wd.hangDetectionMs;
        slow.abortOnHang = false;
        slow.slowExecutionThresholdMs = wd.slowExecutionThresholdMs;
        _slowIo.startWatchdog(&slow);
    }
    else
    {
        LOG_E(TAG, "watchdog has been disabled by policy");
    }

    // Set outside the branches, so the threshold applies even without a watchdog.
    _main.setSlowExecutionThresholdMs(static_cast<uint64_t>(static_cast<int64_t>(wd.slowExecutionThresholdMs)));
}

void EngineQueues::stopWatchdogs()
{
    _main.stopWatchdog();
    _slowIo.stopWatchdog();
}

void EngineQueues::enableWatchdogs(bool enable)
{
    _main.enableWatchdog(enable);
    _slowIo.enableWatchdog(enable);
}

void EngineQueues::logMainQueueStatsIfDue(uint64_t nowMs, int intervalMs)
{
    // With an interval of 1000 and a last line at 5000, a call at 6000 stays silent and one at
    // 6001 logs. Testing for zero or less first keeps a negative interval out of the unsigned
    // cast.
    if (intervalMs <= 0 || (nowMs - _lastQueueCheck) <= static_cast<uint64_t>(intervalMs))
    {
        return;
    }
    _lastQueueCheck = nowMs;
    TaskExecutor::Stats_t st;
    _main.getStats(&st);
    // maxDepth adds two peaks that may have come at different times: 10 and 5 show as 15. Times
    // are in nanoseconds, so 2500000 prints as 2.5 ms.
    LOG_I(TAG,
          "task queue depth=%llu, maxDepth=%llu, opsExecuted=%llu, wakeups=%llu, "
          "spuriousWakeups=%llu, minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
          static_cast<unsigned long long>(st.normalPriorityDepth + st.lowPriorityDepth),
          static_cast<unsigned long long>(st.normalPriorityMaxDepth + st.lowPriorityMaxDepth),
          static_cast<unsigned long long>(st.ops.opsExecuted), static_cast<unsigned long long>(st.wakeups),
          static_cast<unsigned long long>(st.spuriousWakeups),
          static_cast<double>(st.ops.minExecTimeNanos) / 1000000.0,
          static_cast<double>(st.ops.maxExecTimeNanos) / 1000000.0,
          static_cast<double>(st.ops.avgExecTimeNanos) / 1000000.0);
}

// Polls every 5 ms with no time limit. A task on "slowIo" must not call it, as it would wait for
// itself.
void EngineQueues::waitForSlowIoIdle()
{
    uint64_t nextNotice = Utils::getTickMs() + SLOW_IO_NOTICE_MS;
    while (!_slowIo.isIdle())
    {
        if (Utils::getTickMs() >= nextNotice)
        {
            LOG_W(TAG, "waiting for '%s' to finish its work (running '%s')", _slowIo.getName().c_str(),
                  _slowIo.getNameOfActiveLambda().c_str());
            nextNotice += SLOW_IO_NOTICE_MS;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void EngineQueues::stop()
{
    _slowIo.stop();
    _main.stop();
}
