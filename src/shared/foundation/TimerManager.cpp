/*
 * Keeps timers in a map and serves them from one thread that sleeps on a semaphore until the
 * nearest expiry. Setting, cancelling or restarting a timer recomputes the sleep time under the
 * lock and wakes the thread, which then waits anew with the fresh value. A pass collects the due
 * records under the lock, runs their callbacks without it and re-arms the repeating ones. Removed
 * records go to the trash rather than being deleted at once, because the pass may still hold
 * pointers to them.
 */
#include "TimerManager.h"

#include "Platform.h"
#include "TaskBatch.h"
#include "UtilsClock.h"

#include <algorithm>

TimerManager::~TimerManager()
{
    stop();
}

uint64_t TimerManager::getNowMs()
{
    return Utils::getTickMs();
}

void TimerManager::start()
{
    if (_running)
    {
        return;
    }
    // A thread that ended because a callback called stop is still joinable, and assigning over a
    // joinable std::thread terminates the program.
    if (_threadHandle.joinable())
    {
        _threadHandle.join();
    }

    {
        std::lock_guard<std::mutex> g(_lock);
        determineCurrentSleepTime();
    }
    // Set before the thread exists, because its loop tests the flag on entry and would otherwise
    // end at once.
    _running = true;
    _threadHandle = std::thread(&TimerManager::timerThread, this);
}

void TimerManager::stop()
{
    // Only the call that flips the flag wakes the thread. The join below is tried regardless, so a
    // stop from outside can finish one begun in a callback.
    if (_running.exchange(false))
    {
        _wakeUpSem.notify();
    }
    if (_threadHandle.joinable())
    {
        // From a callback the pass in progress still holds records: leave them to the owner's stop.
        if (_threadHandle.get_id() == std::this_thread::get_id())
        {
            return;
        }
        _threadHandle.join();
    }

    std::lock_guard<std::mutex> g(_lock);
    clearTimers();
    clearTrash();
    _currentSleepTime = IDLE_SLEEP_MS;
}

uint64_t TimerManager::setTimer(CALLBACK_FN fn, const void* ctx, uint64_t ms, bool repeat)
{
    std::lock_guard<std::mutex> g(_lock);
    // Incremented before use, so the first id is 1.
    _id++;
    _timers[_id] = new TimerEvent{_id, fn, ctx, ms, getNowMs() + ms, repeat, false};
    determineCurrentSleepTime();
    _wakeUpSem.notify();
    return _id;
}

// Steps to the next multiple strictly after now: with ms at 500, 1234 gives 1500 and 1500 gives
// 2000. ms is a divisor and must not be zero.
uint64_t TimerManager::nextAlignedExpiry(uint64_t now, uint64_t ms)
{
    return (now / ms + 1) * ms;
}

uint64_t TimerManager::setAlignedTimer(CALLBACK_FN fn, const void* ctx, uint64_t ms)
{
    ms = std::max<uint64_t>(ms, 1);
    std::lock_guard<std::mutex> g(_lock);
    _id++;
    _timers[_id] = new TimerEvent{_id, fn, ctx, ms, nextAlignedExpiry(getNowMs(), ms), true, true};
    determineCurrentSleepTime();
    _wakeUpSem.notify();
    return _id;
}

void TimerManager::cancelTimer(uint64_t id)
{
    std::lock_guard<std::mutex> g(_lock);
    auto it = _timers.find(id);
    if (it != _timers.end())
    {
        // If the pass in progress has already collected this record, its callback can still run
        // after this call returns.
        _trash.push_back(it->second);
        _timers.erase(it);
    }
    determineCurrentSleepTime();
    _wakeUpSem.notify();
}

// The new period counts from this call. An unknown id, or that of a one-shot already collected,
// changes no timer.
void TimerManager::restartTimer(uint64_t id)
{
    std::lock_guard<std::mutex> g(_lock);
    auto it = _timers.find(id);
    if (it != _timers.end())
    {
        TimerEvent* t = it->second;
        t->expiresAt = t->aligned ? nextAlignedExpiry(getNowMs(), t->ms) : getNowMs() + t->ms;
    }
    determineCurrentSleepTime();
    _wakeUpSem.notify();
}

// The caller holds _lock. With now at 1000, expiries at 1040 and 1300 give a sleep of 40, and an
// expiry at exactly 1000 gives the minimum of 1.
void TimerManager::determineCurrentSleepTime()
{
    if (_timers.empty())
    {
        _currentSleepTime = IDLE_SLEEP_MS;
        return;
    }

    uint64_t now = getNowMs();
    bool anyAhead = false;
    uint64_t nearest = 0;
    for (const auto& entry : _timers)
    {
        uint64_t due = entry.second->expiresAt;
        if (due >= now && (!anyAhead || due - now < nearest))
        {
            nearest = due - now;
            anyAhead = true;
        }
    }

    // The wait ends on the monotonic clock, so sleeping the whole way fires within the scheduler's
    // delay of the expiry without waking on the way; nothing ahead means something is already due.
    _currentSleepTime = anyAhead ? std::max<uint64_t>(nearest, 1) : 0;
}

void TimerManager::timerThread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("timerManager");

    std::vector<TimerEvent*> due;
    while (_running)
    {
        uint64_t sleepMs;
        {
            std::lock_guard<std::mutex> g(_lock);
            sleepMs = _currentSleepTime;
        }
        // The cap also keeps the value within the range of the int that waitFor is given.
        _wakeUpSem.waitFor(static_cast<int>(std::min<uint64_t>(sleepMs, IDLE_SLEEP_MS)));
        // A stop ends the wait too, and that wake-up must not begin another pass.
        if (!_running)
        {
            break;
        }

        due.clear();
        {
            std::lock_guard<std::mutex> g(_lock);
            if (_timers.empty())
            {
                _currentSleepTime = IDLE_SLEEP_MS;
            }
            else
            {
                uint64_t now = getNowMs();
                for (auto it = _timers.begin(); it != _timers.end();)
                {
                    TimerEvent* t = it->second;
                    if (t->expiresAt > now)
                    {
                        ++it;
                        continue;
                    }
                    due.push_back(t);
                    if (t->repeat)
                    {
                        ++it;
                    }
                    else
                    {
                        // A one-shot leaves the map before its callback runs, but the record is
                        // still read below.
                        _trash.push_back(t);
                        it = _timers.erase(it);
                    }
                }
                determineCurrentSleepTime();
            }
        }

        // Records in the trash are freed only after the pass, so every collected record stays valid
        // even when a callback cancels it.
        TaskBatch batch;
        for (TimerEvent* t : due)
        {
            if (t->fn != nullptr)
            {
                t->fn(t->id, t->ctx);
            }
            if (t->repeat)
            {
                std::lock_guard<std::mutex> g(_lock);
                // The callback, or another thread, may have cancelled the timer meanwhile; a
                // record that is no longer in the map is not re-armed.
                auto it = _timers.find(t->id);
                if (it != _timers.end() && it->second == t)
                {
                    // Counted from after the callback: if a 100 ms timer's callback returns at
                    // 1030, the next expiry is 1130, or 1100 when aligned.
                    t->expiresAt = t->aligned ? nextAlignedExpiry(getNowMs(), t->ms) : getNowMs() + t->ms;
                    determineCurrentSleepTime();
                }
            }
        }

        batch.flush();
        std::lock_guard<std::mutex> g(_lock);
        clearTrash();
    }
}

// Runs under _lock when no timer thread is left, so no pass can hold these records.
void TimerManager::clearTimers()
{
    for (auto& entry : _timers)
    {
        delete entry.second;
    }
    _timers.clear();
}

void TimerManager::clearTrash()
{
    for (TimerEvent* t : _trash)
    {
        delete t;
    }
    _trash.clear();
}
