// The housekeeper: one task a period on "engineMainQ" that drives the engine's periodic work, and
// the watchdogs over the engine's two queues.

#include "Engine.h"

#include "AudioOutput.h"
#include "DiscoveryManager.h"
#include "ILogger.h"
#include "Leaf.h"
#include "TimelineManager.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr uint64_t TIMELINE_HOUSEKEEPING_MS = 5000;
    constexpr uint64_t DISCOVERY_HOUSEKEEPING_MS = 10000;
    constexpr uint64_t DATABASE_CLEANING_CHECK_MS = 60000;

    // A period has passed when the unsigned distance from the stamp reaches it.
    bool hasPassed(uint64_t now, uint64_t stamp, uint64_t period)
    {
        // With now at 12000 and the stamp at 7000, the distance of 5000 meets a period of 5000. A
        // stamp of 0 makes the whole tick count the distance, and a stamp later than now would
        // wrap to a huge distance and count as passed.
        return (now - stamp) >= period;
    }
}

// The zeroed stamps make the queue statistics and the database check due as soon as the tick count
// itself exceeds their periods, not one period after the start. The timeline, discovery and leaf
// stamps are not reset here and carry on from their earlier values.
void Engine::startHouseKeeper()
{
    _houseKeeperRunning = true;
    _lastQueueCheck = 0;
    _lastHouseKeeperTs.store(0);
    _lastDatabaseCleanup = 0;
    _databaseNeedsCleaning.exchange(true);
    _houseKeeperTimer = _timerManager.setTimer(
        houseKeeperTimerCallbackHook, this,
        static_cast<uint64_t>(static_cast<int64_t>(_policy.internals.housekeeperIntervalMs)), true);
}

void Engine::stopHouseKeeper()
{
    _houseKeeperRunning = false;
    if (_houseKeeperTimer != 0)
    {
        _timerManager.cancelTimer(_houseKeeperTimer);
        // A zero handle means no timer is set, so a repeated stop skips the cancel.
        _houseKeeperTimer = 0;
    }
}

bool Engine::houseKeeperTimerCallbackHook(uint64_t, const void* ctx)
{
    static_cast<Engine*>(const_cast<void*>(ctx))->performHousekeeping();
    return true;
}

void Engine::performHousekeeping()
{
    // Each tick submits its own task without looking for one still waiting, so rounds slower than
    // the interval queue up behind each other.
    _te->submit("performHousekeeping", [this]() { runHousekeepingTask(); }, 0, 0, -1);
}

uint64_t Engine::getNextHouseKeeperTs()
{
    uint64_t last = _lastHouseKeeperTs.load();
    if (last == 0)
    {
        last = Utils::getTickMs();
    }
    // The sum is not compared with the clock: a stamp of 40000 and an interval of 1000 give 41000
    // even when a late round means it is already 43000.
    return last + static_cast<uint64_t>(static_cast<int64_t>(_policy.internals.housekeeperIntervalMs));
}

void Engine::runHousekeepingTask()
{
    if (!_houseKeeperRunning)
    {
        return;
    }

    const uint64_t now = Utils::getTickMs();
    // Stamped before the work, so the next due time counts from the start of this round, however
    // long it takes.
    _lastHouseKeeperTs.store(now);

    const int statsInterval = _policy.internals.logTaskQueueStatsIntervalMs;
    // Zero or a negative interval turns the statistics off. The comparison is strict: with an
    // interval of 1000 and rounds exactly 1000 apart, the first distance is not enough and the
    // line is logged every second round.
    if (statsInterval > 0 && (now - _lastQueueCheck) > static_cast<uint64_t>(statsInterval))
    {
        _lastQueueCheck = now;
        TaskExecutor::Stats_t st;
        _te->getStats(&st);
        // Both depths add the normal and low priority figures. The two maxima may come from
        // different moments, so peaks of 5 and 3 log 8 even if the queue never held 8 at once.
        // Times are divided down from nanoseconds: 2500000 logs as 2.5 ms.
        if (g_logger) g_logger->i(TAG,
                                  "task queue depth=%llu, maxDepth=%llu, opsExecuted=%llu, wakeups=%llu, "
                                  "spuriousWakeups=%llu, minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
                                  static_cast<unsigned long long>(st.normalPriorityDepth + st.lowPriorityDepth),
                                  static_cast<unsigned long long>(st.normalPriorityMaxDepth + st.lowPriorityMaxDepth),
                                  static_cast<unsigned long long>(st.ops.opsExecuted),
                                  static_cast<unsigned long long>(st.wakeups),
                                  static_cast<unsigned long long>(st.spuriousWakeups),
                                  static_cast<double>(st.ops.minExecTimeNanos) / 1000000.0,
                                  static_cast<double>(st.ops.maxExecTimeNanos) / 1000000.0,
                                  static_cast<double>(st.ops.avgExecTimeNanos) / 1000000.0);
    }

    // A copy: a speaker's housekeeping may close it, and the table is only changed on this queue.
    const std::map<uint64_t, AudioOutput*> speakers = _audioOutputs;
    for (auto& kv : speakers)
    {
        kv.second->performHousekeeping();
    }

    // Periods are only checked once a round, so they stretch to the next tick: with rounds 3000 ms
    // apart, the 5000 ms timeline work runs at a distance of 6000.
    if (_timelineManager != nullptr && hasPassed(now, _lastTimelineManagerHousekeeping, TIMELINE_HOUSEKEEPING_MS))
    {
        _lastTimelineManagerHousekeeping = now;
        _timelineManager->performHousekeeping();
    }

    if (_discoveryManager != nullptr &&
        hasPassed(now, _lastTDiscoveryManagerHousekeeping, DISCOVERY_HOUSEKEEPING_MS))
    {
        _lastTDiscoveryManagerHousekeeping = now;
        _discoveryManager->performHousekeeping();
    }

    groupsHousekeepingHook();

    bool probe = false;
    const int64_t rtInterval = _policy.networking.kestrixRtTestIntervalMs;
    // An interval of 0 probes on every round; a negative one becomes a huge unsigned value that
    // the distance does not reach, which turns probing off.
    if ((now - _lastLeafRtCheck) >= static_cast<uint64_t>(rtInterval))
    {
        _lastLeafRtCheck = now;
        probe = true;
    }

    for (Leaf* leaf : _leaves)
    {
        // A nonzero stamp is a pending stop time. Until it is reached the leaf is skipped, getting
        // neither housekeeping nor a round-trip request.
        if (leaf->timestampWhenToStop != 0)
        {
            if (now >= leaf->timestampWhenToStop)
            {
                if (g_logger) g_logger->d(TAG, "housekeeper stopping unicast link");
                // Cleared first, so the next round does not stop the same leaf again.
                leaf->timestampWhenToStop = 0;
                leaf->stop();
            }
            continue;
        }
        leaf->performHouseKeeping();
        if (probe)
        {
            leaf->sendRoundtripRequest();
        }
    }

    checkOnDelayedAudioInputs(now);

    if (hasPassed(now, _lastDatabaseCleanup, DATABASE_CLEANING_CHECK_MS))
    {
        _lastDatabaseCleanup = now;
        cleanDatabase();
    }

    _inputAudioBufferPool.performHousekeeping();
    _inboundPacketBufferPool.performHousekeeping();

    produceStatusReportIfNeeded();
}

void Engine::startWatchdog()
{
    const ConfigurationObjects::WatchdogSettings& wd = _policy.internals.watchdog;
    // A process halted at a breakpoint looks the same as a hung queue, so a debugger takes
    // precedence over the policy.
    if (Utils::isDebuggerPresent())
    {
        if (g_logger) g_logger->w(TAG, "watchdog has been disabled due to this process being debugged");
    }
    else if (wd.enabled)
    {
        _te->startWatchdog(&wd);

        // "slowIo" carries work that is slow by nature (VACUUM of a large database, the status
        // command): its watchdog reports a hang but never ends the process for it.
        TaskExecutor::WatchdogSettings_t slow;
        slow.enabled = wd.enabled;
        slow.intervalMs = wd.intervalMs;
        slow.hangDetectionMs = wd.hangDetectionMs;
        slow.abortOnHang = false;
        slow.slowExecutionThresholdMs = wd.slowExecutionThresholdMs;
        _slowIoTe->startWatchdog(&slow);
    }
    else
    {
        if (g_logger) g_logger->e(TAG, "watchdog has been disabled by policy");
    }

    // Applied in all three cases above, so the main queue has its slow-execution threshold even
    // when no watchdog was started.
    _te->setSlowExecutionThresholdMs(static_cast<uint64_t>(static_cast<int64_t>(wd.slowExecutionThresholdMs)));
}

void Engine::stopWatchdog()
{
    _te->stopWatchdog();
    _slowIoTe->stopWatchdog();
}

void Engine::enableWatchdog(bool enable)
{
    _te->enableWatchdog(enable);
    _slowIoTe->enableWatchdog(enable);
}
