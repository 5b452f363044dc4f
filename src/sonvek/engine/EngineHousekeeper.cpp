/*
 * Turns a repeating timer into rounds on the main queue: the callback submits a task, which stamps
 * the time and calls the owner's work. Start, stop and the task share that queue, so the running
 * flag and the timer handle are plain fields; the stamp is atomic for readers elsewhere. A second
 * start needs a stop first, or it overwrites the handle needed to cancel the first timer.
 */
#include "EngineHousekeeper.h"

#include "QueueAssert.h"
#include "TimerManager.h"
#include "UtilsClock.h"

EngineHousekeeper::EngineHousekeeper(TaskExecutor& mainQueue, TimerManager& timers, Work_t work)
    : _te(mainQueue), _timers(timers), _work(std::move(work))
{
}

void EngineHousekeeper::resetForInitialization()
{
    _houseKeeperRunning = false;
    _houseKeeperTimer = 0;
    _lastHouseKeeperTs.store(0);
}

void EngineHousekeeper::startHouseKeeper(int intervalMs)
{
    SV_ASSERT_ON_QUEUE(&_te);
    _houseKeeperRunning = true;
    _lastHouseKeeperTs.store(0);
    _houseKeeperTimer = _timers.setTimer(houseKeeperTimerCallbackHook, this,
                                         static_cast<uint64_t>(static_cast<int64_t>(intervalMs)), true);
}

void EngineHousekeeper::stopHouseKeeper()
{
    SV_ASSERT_ON_QUEUE(&_te);
    _houseKeeperRunning = false;
    if (_houseKeeperTimer != 0)
    {
        _timers.cancelTimer(_houseKeeperTimer);
        _houseKeeperTimer = 0;
    }
}

bool EngineHousekeeper::houseKeeperTimerCallbackHook(uint64_t, const void* ctx)
{
    static_cast<EngineHousekeeper*>(const_cast<void*>(ctx))->performHousekeeping();
    return true;
}

void EngineHousekeeper::performHousekeeping()
{
    _te.submit("performHousekeeping", [this]() { runHousekeepingTask(); });
}

uint64_t EngineHousekeeper::getNextHouseKeeperTs(int intervalMs) const
{
    uint64_t last = _lastHouseKeeperTs.load();
    if (last == 0)
    {
        last = Utils::getTickMs();
    }
    return last + static_cast<uint64_t>(static_cast<int64_t>(intervalMs));
}

void EngineHousekeeper::runHousekeepingTask()
{
    // Cancelling the timer does not withdraw a task already queued, so one that runs after the
    // stop ends here.
    if (!_houseKeeperRunning)
    {
        return;
    }
    const uint64_t now = Utils::getTickMs();
    _lastHouseKeeperTs.store(now);
    _work(now);
}
