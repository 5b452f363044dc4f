/*
 * Shares one high-resolution timer among all subscribers of the same period. The first
 * registration for a period creates and starts its timer, and the last one to leave removes it. A
 * tick only posts a task that names the period; on the main queue that task looks the period up
 * again and calls the subscribers from a copy of the list. The map and its trackers are shared
 * under one lock, which is not held while subscribers are called or a timer is stopped.
 */
#include "EngineTimers.h"

#include "IHighResTimerNotification.h"
#include "Log.h"
#include "TaskExecutor.h"

#include <algorithm>

namespace
{
    constexpr const char* TAG = "Engine";
}

EngineTimers::EngineTimers(TaskExecutor& mainQueue) : _te(mainQueue)
{
}

EngineTimers::~EngineTimers() = default;

void EngineTimers::enable()
{
    _enabled.store(true);
}

void EngineTimers::disable()
{
    // Ticks that arrive from now on are not posted, but a cycle already queued is still delivered,
    // since delivery does not look at this flag.
    _enabled.store(false);
}

void EngineTimers::registerForCoreTimer(IHighResTimerNotification* fn, uint64_t durationNanos)
{
    if (!_enabled.load() || fn == nullptr)
    {
        return;
    }

    std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
    // Indexing creates an empty slot for a new period, which is why the tracker may be null here.
    std::unique_ptr<_TimerTracker_t>& tracker = _timersWithALock[durationNanos];
    if (!tracker)
    {
        tracker.reset(new _TimerTracker_t());
    }

    // Registering the same subscriber twice for a period changes nothing and takes no second
    // reference, so one unregistration is enough to undo it.
    for (const _TimerRegistrantTracker_t& r : tracker->_registrants)
    {
        if (r._notificationFn == fn)
        {
            return;
        }
    }

    // The reference is taken before the entry becomes visible in the list, so a listed subscriber
    // is always a referenced one.
    fn->onAddHighResTimerReference();
    _TimerRegistrantTracker_t r;
    r._notificationFn = fn;
    r._ticksSoFar = 0;
    tracker->_registrants.push_back(r);

    // Only the first subscriber of a period starts the timer; later ones join the one that exists.
    if (tracker->_registrants.size() == 1)
    {
        startTimer(durationNanos);
    }
}

void EngineTimers::unregisterFromHigResTimer(IHighResTimerNotification* fn, uint64_t durationNanos)
{
    bool removed = false;
    std::unique_ptr<_TimerTracker_t> emptied;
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
            emptied = std::move(it->second);
            _timersWithALock.erase(it);
        }
    }

    // Released outside the lock, because this runs the subscriber's own code. An unknown
    // subscriber was never referenced here and is not released.
    if (removed)
    {
        fn->onReleaseHighResTimerReference();
    }
    if (emptied)
    {
        deleteTracker(std::move(emptied), durationNanos);
    }
}

void EngineTimers::startTimer(uint64_t durationNanos)
{
    if (!_enabled.load())
    {
        LOG_D(TAG, "not starting core timer for %llu nanos - engine is not started",
              static_cast<unsigned long long>(durationNanos));
        return;
    }

    // Registration already holds this mutex when it calls here, so the mutex has to be recursive.
    std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
    auto it = _timersWithALock.find(durationNanos);
    if (it == _timersWithALock.end() || it->second->_running)
    {
        return;
    }

    _TimerTracker_t* tracker = it->second.get();
    for (_TimerRegistrantTracker_t& r : tracker->_registrants)
    {
        r._ticksSoFar = 0;
    }
    tracker->_running = true;
    LOG_D(TAG, "starting core timer for %llu nanos", static_cast<unsigned long long>(durationNanos));
    // The timer hands this object back to the static hook as its context, together with the period
    // that identifies the tracker.
    tracker->_timer.start(highResTimerCallbackHook, durationNanos, this);
}

// Takes ownership, so the tracker is freed on return, after its timer has been stopped. Callers
// take it out of the map first and call without the lock: a tick thread waiting for that lock
// could otherwise never finish, and the stop would wait for it.
void EngineTimers::deleteTracker(std::unique_ptr<_TimerTracker_t> tracker, uint64_t durationNanos)
{
    if (tracker->_running)
    {
        tracker->_running = false;
        LOG_D(TAG, "stopping core timer for %llu nanos", static_cast<unsigned long long>(durationNanos));
    }
    tracker->_timer.stop();
}

bool EngineTimers::highResTimerCallbackHook(const void* ctx, uint64_t durationNanos)
{
    static_cast<EngineTimers*>(const_cast<void*>(ctx))->notifyHighResTimerRegistrants(durationNanos);
    return true;
}

void EngineTimers::notifyHighResTimerRegistrants(uint64_t durationNanos)
{
    if (!_enabled.load())
    {
        return;
    }
    // The task carries the period and not the tracker, which may be freed before the task runs.
    _te.submit("notifyHighResTimerRegistrants", [this, durationNanos]() { deliverCoreTimerCycle(durationNanos); });
}

// Asked before each callback of a cycle, because an earlier callback or another thread may have
// removed the subscriber or the whole period in the meantime.
bool EngineTimers::isRegisteredForCoreTimer(const _TimerTracker_t* tracker, uint64_t durationNanos,
                                            IHighResTimerNotification* fn)
{
    std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
    auto it = _timersWithALock.find(durationNanos);
    // The caller's pointer may be stale, so it is only compared here and is not followed until the
    // map is seen to own that tracker.
    if (it == _timersWithALock.end() || it->second.get() != tracker)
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
void EngineTimers::deliverCoreTimerCycle(uint64_t durationNanos)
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
        tracker = it->second.get();
        snapshot = tracker->_registrants;
        // These references belong to the cycle and are taken under the lock, so a subscriber that
        // unregisters during the cycle still exists until the last loop has passed it.
        for (const _TimerRegistrantTracker_t& r : snapshot)
        {
            r._notificationFn->onAddHighResTimerReference();
        }
    }

    // Three separate passes keep the phases apart across subscribers: with A and B the calls run
    // pre A, pre B, tick A, tick B, post A, post B.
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
        if (it != _timersWithALock.end() && it->second.get() == tracker)
        {
            // Only subscribers that were in the snapshot are counted on. If A stands at 4 and
            // registers B from its tick, A ends the cycle at 5 and B stays at 0, so B's count
            // begins with its own first cycle.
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

    // Every reference taken for the snapshot is returned, also for subscribers that left midway
    // and were no longer called.
    for (const _TimerRegistrantTracker_t& r : snapshot)
    {
        r._notificationFn->onReleaseHighResTimerReference();
    }
}

void EngineTimers::clearAll()
{
    std::unordered_map<uint64_t, std::unique_ptr<_TimerTracker_t>> trackers;
    {
        std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
        // Emptying the map in one step makes cycles still queued find no period, and lets the
        // timers be stopped without the lock.
        trackers.swap(_timersWithALock);
    }

    for (auto& e : trackers)
    {
        std::vector<_TimerRegistrantTracker_t> registrants;
        // The list is taken out first, since the tracker is gone after the next call, and the
        // references are released only once the timer has stopped.
        registrants.swap(e.second->_registrants);
        deleteTracker(std::move(e.second), e.first);
        // The registry's reference on each subscriber goes with it, so a counted subscriber
        // (the application's timer) is not kept alive by a stopped engine.
        for (const _TimerRegistrantTracker_t& r : registrants)
        {
            r._notificationFn->onReleaseHighResTimerReference();
        }
    }
}

size_t EngineTimers::coreTimerCount()
{
    std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
    return _timersWithALock.size();
}

size_t EngineTimers::coreTimerSubscribers(uint64_t durationNanos)
{
    std::lock_guard<std::recursive_mutex> g(_timersWithALockMutex);
    // Looked up with find, since indexing would add an empty entry for a period nobody uses.
    auto it = _timersWithALock.find(durationNanos);
    return (it == _timersWithALock.end()) ? 0 : it->second->_registrants.size();
}
