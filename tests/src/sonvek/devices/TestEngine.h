/*
 * Gives device tests a working engine whose timer callbacks and recorded events run on one queue.
 * A timer's hook only posts a task; cycle() then finds the registrants for that period, calls them
 * in three passes and counts the tick last. Tests hand their own work to the same queue with
 * onQueue() and wait for ticks or events through condition variables. Timers, ticks and events
 * each have their own lock, and stopTimers() must run before the queue stops because the hooks
 * post to it.
 */
#pragma once

// The engine as the devices see it, made of real parts: the queue "engineMainQ", core timers driven
// by HighResolutionTimer that post their cycles to that queue, an input-audio buffer pool and the
// codec map. It answers the engine operations that are not built yet (subscriptions, events) the
// way the engine will.

#include "AudioInput.h"
#include "BufferPool.h"
#include "ConfigurationObjects.h"
#include "HighResolutionTimer.h"
#include "IAudioDeviceEngine.h"
#include "IEngineAudioFormat.h"
#include "IHighResTimerNotification.h"
#include "ReferencedBuffer.h"
#include "RtpPayloadManager.h"
#include "TaskExecutor.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TestEngine : public IAudioDeviceEngine, public IEngineAudioFormat
{
public:
    explicit TestEngine(int internalRate = 16000, int internalChannels = 2)
    {
        // The format is set before the codec map is built, because the map gets this object as its
        // source of rate and channels.
        _policy.audio.internalRate = internalRate;
        _policy.audio.internalChannels = internalChannels;
        _te.setName("engineMainQ");
        _te.start(TaskExecutor::DT_HIGHEST);
        _rtp.reset(new RtpPayloadManager(this));
        std::vector<ConfigurationObjects::RtpMapEntry> map = RtpPayloadManager::defaultRtpMap();
        _rtp->updateMap(&map);
    }

    ~TestEngine() override
    {
        // Timers go first, since their hooks submit to _te. A cycle still waiting in the queue
        // then finds no tracker and returns.
        stopTimers();
        _te.stop();
    }

    // --- IAudioDeviceEngine
    TaskExecutor* getEngineTaskExecutor() override { return &_te; }
    ConfigurationObjects::EnginePolicy* getEnginePolicy() override { return &_policy; }
    RtpPayloadManager* getRtpPayloadManager() override { return _rtp.get(); }

    ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t sampleCount) override
    {
        // Takes one unit from the budget without a lock. With allowAllocations(2) the count goes
        // 2, 1, 0 and the third call gets null; a negative count skips the loop.
        int left = _allocationsLeft.load();
        while (left >= 0)
        {
            if (left == 0)
            {
                return nullptr;
            }
            // A failed exchange reloads left, so the loop tests the new value again and cannot
            // take the budget below 0.
            if (_allocationsLeft.compare_exchange_weak(left, left - 1))
            {
                break;
            }
        }
        // The pool counts in bytes: 320 samples ask for 640.
        return _inputAudioPool.allocate(reinterpret_cast<const uint8_t*>(samples), sampleCount * 2);
    }

    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) override
    {
        // Refused before registration, so there is nothing to undo.
        if (target->onAudioCaptureQueryEncoderKey() == 0)
        {
            return false;
        }
        bool isNew = false;
        bool error = false;
        size_t count = input->registerNotificationTarget(target, &isNew, &error);
        if (error)
        {
            return false;
        }
        // Only the first target starts the input. The isNew test keeps a repeated registration of
        // a sole target from starting it again.
        if (count == 1 && isNew)
        {
            input->start();
        }
        return true;
    }

    void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) override
    {
        bool existed = false;
        if (input->unregisterNotificationTarget(target, &existed) == 0)
        {
            input->stop();
        }
    }

    void registerForCoreTimer(IHighResTimerNotification* subscriber, uint64_t periodNanos) override
    {
        std::lock_guard<std::recursive_mutex> g(_timersLock);
        std::unique_ptr<Tracker>& t = _timers[periodNanos];
        if (!t)
        {
            t.reset(new Tracker());
            t->engine = this;
            t->period = periodNanos;
        }
        // A subscriber is listed once per period, so a repeated call takes no second reference
        // that nobody would release.
        for (const Registrant& r : t->registrants)
        {
            if (r.subscriber == subscriber)
            {
                return;
            }
        }
        // One reference belongs to each list entry; unregisterFromHigResTimer() or stopTimers()
        // gives it back.
        subscriber->onAddHighResTimerReference();
        t->registrants.push_back(Registrant{subscriber, 0});
        if (t->registrants.size() == 1)
        {
            // The timer keeps the raw Tracker pointer as its context. The map owns trackers
            // through unique_ptr, so their addresses hold while other periods come and go.
            t->timer.start(&TestEngine::timerHook, periodNanos, t.get());
        }
    }

    void unregisterFromHigResTimer(IHighResTimerNotification* subscriber, uint64_t periodNanos) override
    {
        // Carries the last registrant's tracker out of the lock, so the timer is stopped without
        // blocking other timer calls. The tracker is destroyed on return, after stop(), which
        // keeps the hook's context alive until then.
        std::unique_ptr<Tracker> gone;
        {
            std::lock_guard<std::recursive_mutex> g(_timersLock);
            auto it = _timers.find(periodNanos);
            if (it == _timers.end())
            {
                return;
            }
            std::vector<Registrant>& list = it->second->registrants;
            for (auto r = list.begin(); r != list.end(); ++r)
            {
                if (r->subscriber == subscriber)
                {
                    list.erase(r);
                    subscriber->onReleaseHighResTimerReference();
                    break;
                }
            }
            if (list.empty())
            {
                gone = std::move(it->second);
                _timers.erase(it);
            }
        }
        if (gone)
        {
            gone->timer.stop();
        }
    }

    void onEngineAudioDeviceEvent(const char* json) override
    {
        // The text is copied because the task may run after the caller's buffer has gone; null is
        // stored as an empty string.
        std::string text = json != nullptr ? json : "";
        _te.submit("onEngineAudioDeviceEvent", [this, text]() {
            std::lock_guard<std::mutex> g(_eventsLock);
            _events.push_back(text);
            _eventsCv.notify_all();
        });
    }

    // --- IEngineAudioFormat, for the codec map
    int getInternalRate() const override { return _policy.audio.internalRate; }
    int getInternalChannels() const override { return _policy.audio.internalChannels; }

    // --- test helpers
    // Runs fn on the engine queue and waits for it.
    bool onQueue(const std::function<void()>& fn) { return _te.submitAndWait("test", fn); }

    uint64_t tickCount(uint64_t periodNanos)
    {
        std::lock_guard<std::mutex> g(_ticksLock);
        // A period that has never ticked gets an entry of 0 here.
        return _ticks[periodNanos];
    }

    // True once the period has delivered at least `count` cycles.
    bool waitForTicks(uint64_t periodNanos, uint64_t count, int timeoutMs)
    {
        std::unique_lock<std::mutex> g(_ticksLock);
        // The count is a total for the engine's lifetime, not from this call. To wait for three
        // more cycles, pass tickCount() + 3.
        return _ticksCv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                 [&] { return _ticks[periodNanos] >= count; });
    }

    bool isRegistered(IHighResTimerNotification* subscriber, uint64_t periodNanos)
    {
        std::lock_guard<std::recursive_mutex> g(_timersLock);
        auto it = _timers.find(periodNanos);
        if (it == _timers.end())
        {
            return false;
        }
        for (const Registrant& r : it->second->registrants)
        {
            if (r.subscriber == subscriber)
            {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> g(_eventsLock);
        return _events;
    }

    bool waitForEvents(size_t count, int timeoutMs)
    {
        std::unique_lock<std::mutex> g(_eventsLock);
        // Events are never removed, so count is the total since construction.
        return _eventsCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return _events.size() >= count; });
    }

    // The pool gives only `count` more buffers (-1: no limit).
    void allowAllocations(int count) { _allocationsLeft.store(count); }
    BufferPool& inputAudioPool() { return _inputAudioPool; }

    void stopTimers()
    {
        // Emptying _timers under the lock makes queued cycles find nothing. Each timer is then
        // stopped before its registrants' references are released.
        std::map<uint64_t, std::unique_ptr<Tracker>> all;
        {
            std::lock_guard<std::recursive_mutex> g(_timersLock);
            all.swap(_timers);
        }
        for (auto& t : all)
        {
            t.second->timer.stop();
            for (const Registrant& r : t.second->registrants)
            {
                r.subscriber->onReleaseHighResTimerReference();
            }
        }
    }

private:
    struct Registrant
    {
        IHighResTimerNotification* subscriber;
        // Cycles this registrant has taken part in, starting from 0 at registration and raised by
        // cycle() before the callbacks.
        uint64_t ticks;
    };

    struct Tracker
    {
        TestEngine* engine = nullptr;
        uint64_t period = 0;
        HighResolutionTimer timer;
        std::vector<Registrant> registrants;
    };

    static bool timerHook(const void* ctx, uint64_t)
    {
        const Tracker* t = static_cast<const Tracker*>(ctx);
        TestEngine* engine = t->engine;
        uint64_t period = t->period;
        // The task carries the period and not the tracker, which may be destroyed before the task
        // runs; cycle() looks it up again.
        engine->_te.submit("notifyHighResTimerRegistrants", [engine, period]() { engine->cycle(period); });
        return true;
    }

    // One cycle on the engine queue over a snapshot, so a subscriber that leaves during the cycle
    // does not change the list being walked; each one is held by a reference of its own meanwhile.
    void cycle(uint64_t period)
    {
        std::vector<Registrant> snapshot;
        {
            std::lock_guard<std::recursive_mutex> g(_timersLock);
            auto it = _timers.find(period);
            if (it == _timers.end() || it->second->registrants.empty())
            {
                return;
            }
            for (Registrant& r : it->second->registrants)
            {
                r.ticks++;
                // This extra reference keeps the subscriber alive if a callback unregisters it. It
                // still gets the remaining passes of this cycle.
                r.subscriber->onAddHighResTimerReference();
            }
            // Copied after the increment, so in a registrant's first cycle the pre-tick and
            // post-tick get 1 and the tick itself gets 0.
            snapshot = it->second->registrants;
        }
        // Separate passes let every subscriber finish its pre-tick before one gets its tick, and
        // every tick end before the post-ticks begin.
        for (const Registrant& r : snapshot)
        {
            r.subscriber->onHighResTimerPreTick(period, r.ticks);
        }
        for (const Registrant& r : snapshot)
        {
            r.subscriber->onHighResTimerTick(period, r.ticks - 1);
        }
        for (const Registrant& r : snapshot)
        {
            r.subscriber->onHighResTimerPostTick(period, r.ticks);
        }
        for (const Registrant& r : snapshot)
        {
            r.subscriber->onReleaseHighResTimerReference();
        }
        std::lock_guard<std::mutex> g(_ticksLock);
        // Counted after all callbacks and releases, so a test that sees n ticks knows n cycles are
        // complete. A cycle without registrants returned earlier and is not counted.
        _ticks[period]++;
        _ticksCv.notify_all();
    }

    ConfigurationObjects::EnginePolicy _policy;
    TaskExecutor _te;
    BufferPool _inputAudioPool;
    std::unique_ptr<RtpPayloadManager> _rtp;
    std::atomic<int> _allocationsLeft{-1};
    // Recursive because reference callbacks run while it is held, and one of them may call back
    // into the timer methods on the same thread.
    std::recursive_mutex _timersLock;                           // guards _timers
    std::map<uint64_t, std::unique_ptr<Tracker>> _timers;
    std::mutex _ticksLock;                                      // guards _ticks
    std::condition_variable _ticksCv;
    std::map<uint64_t, uint64_t> _ticks;
    std::mutex _eventsLock;                                     // guards _events
    std::condition_variable _eventsCv;
    std::vector<std::string> _events;
};
