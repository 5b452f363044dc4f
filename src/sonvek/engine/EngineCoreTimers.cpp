/*
 * Shares one high-resolution timer among all subscribers to the same period. The timer thread only
 * posts a task; the subscribers are called later, on the queue that runs it, from a copy of the
 * period's list. The map from period to tracker is guarded by a recursive lock, and a tracker is
 * taken out of the map before it is freed, so a late cycle finds nothing. Each registration holds
 * a reference on its subscriber until it is unregistered or all timers are cleared.
 */
#include "Engine.h"

#include "ILogger.h"

#include <algorithm>

namespace
{
    constexpr const char* TAG = "Engine";
}

// Does nothing when the engine is not started, and the caller is not told. One subscriber may
// register for several periods, each with its own entry and reference.
void Engine::registerForCoreTimer(IHighResTimerNotification* fn, uint64_t durationNanos)
{
    if (!_started.load() || fn == nullptr)
    {
        return;
    }

    std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
    // The lookup creates a null entry for a new period, and the reference to the pointer lets the
    // new tracker be stored straight into the map. Two subscribers asking for 20000000 nanoseconds
    // share one tracker, while 10000000 gets another.
    _TimerTracker_t*& tracker = _timersWithALock[durationNanos];
    if (tracker == nullptr)
    {
        tracker = new _TimerTracker_t();
    }

    // A repeated registration for the same period is ignored before a reference is taken, so a
    // single unregister balances it.
    for (const _TimerRegistrantTracker_t& r : tracker->_registrants)
    {
        if (r._notificationFn == fn)
        {
            return;
        }
    }

    fn->onAddHighResTimerReference();
    _TimerRegistrantTracker_t r;
    r._notificationFn = fn;
    r._ticksSoFar = 0;
    tracker->_registrants.push_back(r);

    // Only the first subscriber starts the timer; later ones join it while it runs. startTimer()
    // takes the same lock again, which works because the lock is recursive.
    if (tracker->_registrants.size() == 1)
    {
        startTimer(durationNanos);
    }
}

void Engine::unregisterFromHigResTimer(IHighResTimerNotification* fn, uint64_t durationNanos)
{
    bool removed = false;
    _TimerTracker_t* emptied = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
        auto it = _timersWithALock.find(durationNanos);
        if (it == _timersWithALock.end())
        {
            return;
        }

        std::vector<_TimerRegistrantTracker_t>& list = it->second->_registrants;
        auto pos = std::find_if(list.begin(), list.end(),
                                [fn](const _TimerRegistrantTracker_t& r) { return r._notificationFn == fn; });
        if (pos != list.end())
        {
            list.erase(pos);
            removed = true;
        }

        // Out of the map at once, so cycles posted before now find nothing; the timer is stopped
        // and freed below, without the lock, since stopping waits for the tick thread.
        if (list.empty())
        {
            emptied = it->second;
            _timersWithALock.erase(it);
        }
    }

    // The reference is released outside the lock, since that may run the subscriber's own code. A
    // subscriber that was not found held none here, so none is released.
    if (removed)
    {
        fn->onReleaseHighResTimerReference();
    }
    if (emptied != nullptr)
    {
        deleteTracker(emptied, durationNanos);
    }
}

void Engine::startTimer(uint64_t durationNanos)
{
    if (!_started.load())
    {
        if (g_logger) g_logger->d(TAG, "not starting core timer for %llu nanos - engine is not started",
                                  static_cast<unsigned long long>(durationNanos));
        return;
    }

    std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
    auto it = _timersWithALock.find(durationNanos);
    if (it == _timersWithALock.end() || it->second->_running)
    {
        return;
    }

    _TimerTracker_t* tracker = it->second;
    // Counts begin again at 0 with each start of the timer, including a restart after stopTimer().
    for (_TimerRegistrantTracker_t& r : tracker->_registrants)
    {
        r._ticksSoFar = 0;
    }
    tracker->_running = true;
    if (g_logger) g_logger->d(TAG, "starting core timer for %llu nanos", static_cast<unsigned long long>(durationNanos));
    tracker->_timer.start(highResTimerCallbackHook, durationNanos, this);
}

// The tracker and its subscribers stay in the map, so startTimer() can run the same period again.
void Engine::stopTimer(uint64_t durationNanos)
{
    std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
    auto it = _timersWithALock.find(durationNanos);
    if (it == _timersWithALock.end() || !it->second->_running)
    {
        return;
    }
    it->second->_running = false;
    if (g_logger) g_logger->d(TAG, "stopping core timer for %llu nanos", static_cast<unsigned long long>(durationNanos));
    it->second->_timer.stop();
}

// The tracker must already be out of the map, because it is freed here and nobody may find it
// afterwards.
void Engine::deleteTracker(_TimerTracker_t* tracker, uint64_t durationNanos)
{
    if (tracker->_running)
    {
        tracker->_running = false;
        if (g_logger) g_logger->d(TAG, "stopping core timer for %llu nanos", static_cast<unsigned long long>(durationNanos));
    }
    tracker->_timer.stop();
    delete tracker;
}

bool Engine::highResTimerCallbackHook(const void* ctx, uint64_t durationNanos)
{
    static_cast<Engine*>(const_cast<void*>(ctx))->notifyHighResTimerRegistrants(durationNanos);
    return true;
}

// Runs on the timer's thread and takes no lock, so a thread that holds the timer lock while
// stopping the timer does not block it. The subscribers' work is left to the queue.
void Engine::notifyHighResTimerRegistrants(uint64_t durationNanos)
{
    if (!_started.load())
    {
        return;
    }
    _te->submit(
        "notifyHighResTimerRegistrants", [this, durationNanos]() { deliverCoreTimerCycle(durationNanos); }, 0, 0, -1);
}

// Tells whether a subscriber from a cycle's snapshot may still be called. The tracker may have
// been freed since, so its address is first compared with the map's entry and is dereferenced only
// when they match, under the lock. If the period was emptied and registered anew, the new tracker
// normally has another address and the old cycle ends.
bool Engine::isRegisteredForCoreTimer(const _TimerTracker_t* tracker, uint64_t durationNanos,
                                      IHighResTimerNotification* fn)
{
    std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
    auto it = _timersWithALock.find(durationNanos);
    if (it == _timersWithALock.end() || it->second != tracker)
    {
        return false;
    }
    for (const _TimerRegistrantTracker_t& r : tracker->_registrants)
    {
        if (r._notificationFn == fn)
        {
            return true;
        }
    }
    return false;
}

// The subscribers are called from a snapshot, without the lock, each holding a reference for the
// cycle: a callback may register or unregister (itself or others) and may take its own locks. One
// that has left the period since the snapshot is not called again.
void Engine::deliverCoreTimerCycle(uint64_t durationNanos)
{
    const _TimerTracker_t* tracker = nullptr;
    std::vector<_TimerRegistrantTracker_t> snapshot;
    {
        std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
        auto it = _timersWithALock.find(durationNanos);
        if (it == _timersWithALock.end() || it->second->_registrants.empty())
        {
            return;
        }
        tracker = it->second;
        snapshot = tracker->_registrants;
        for (const _TimerRegistrantTracker_t& r : snapshot)
        {
            r._notificationFn->onAddHighResTimerReference();
        }
    }

    // Three separate passes make sure that every subscriber has had its pre-tick before the first
    // tick, and its tick before the first post-tick. Registration is checked again before each
    // call, because an earlier callback may have removed the next subscriber.
    for (const _TimerRegistrantTracker_t& r : snapshot)
    {
        if (isRegisteredForCoreTimer(tracker, durationNanos, r._notificationFn))
        {
            r._notificationFn->onHighResTimerPreTick(durationNanos, r._ticksSoFar + 1);
        }
    }
    for (const _TimerRegistrantTracker_t& r : snapshot)
    {
        if (isRegisteredForCoreTimer(tracker, durationNanos, r._notificationFn))
        {
            r._notificationFn->onHighResTimerTick(durationNanos, r._ticksSoFar);
        }
    }
    for (const _TimerRegistrantTracker_t& r : snapshot)
    {
        if (isRegisteredForCoreTimer(tracker, durationNanos, r._notificationFn))
        {
            r._notificationFn->onHighResTimerPostTick(durationNanos, r._ticksSoFar + 1);
        }
    }

    {
        std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
        auto it = _timersWithALock.find(durationNanos);
        if (it != _timersWithALock.end() && it->second == tracker)
        {
            // The live list is advanced, not the snapshot, and only for subscribers that were in
            // this cycle. If one stood at 7 and another joined during the callbacks, the first
            // goes to 8 and the newcomer stays at 0.
            for (_TimerRegistrantTracker_t& r : it->second->_registrants)
            {
                bool inCycle = std::any_of(snapshot.begin(), snapshot.end(), [&r](const _TimerRegistrantTracker_t& s) {
                    return s._notificationFn == r._notificationFn;
                });
                if (inCycle)
                {
                    r._ticksSoFar++;
                }
            }
        }
    }

    // Releases every reference taken for the snapshot, including those of subscribers that left
    // during the cycle.
    for (const _TimerRegistrantTracker_t& r : snapshot)
    {
        r._notificationFn->onReleaseHighResTimerReference();
    }
}

void Engine::clearAllTimers()
{
    std::unordered_map<uint64_t, _TimerTracker_t*> trackers;
    {
        std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
        // Emptying the map first makes cycles already posted find no tracker, and lets the timers
        // be stopped without the lock.
        trackers.swap(_timersWithALock);
    }

    for (auto& e : trackers)
    {
        std::vector<_TimerRegistrantTracker_t> registrants;
        // The list is moved out because deleteTracker() frees the tracker, while the subscribers
        // are released only after its timer has stopped.
        registrants.swap(e.second->_registrants);
        deleteTracker(e.second, e.first);
        // The registry's reference on each subscriber goes with it, so a counted subscriber
        // (the application's timer) is not kept alive by a stopped engine.
        for (const _TimerRegistrantTracker_t& r : registrants)
        {
            r._notificationFn->onReleaseHighResTimerReference();
        }
    }
}
