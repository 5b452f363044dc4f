// Group payload events through the API's subscriber, notification queue and gate to a C callback,
// beside the bare queue doing the same copy-and-hand-over: events per second, and the time from
// raising one event to its callback.

#include "ApiSubscribers.h"
#include "SonvekApiGlobals.h"
#include "TaskExecutor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{
    // Shared between the callback, which runs on the queue's thread, and the benchmark thread,
    // hence atomic. Each measurement sets it back to zero before raising events.
    std::atomic<uint64_t> g_delivered{0};
    std::atomic<int64_t> g_lastCallbackNs{0};

    int64_t nowNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // The time is stored before the count goes up, so a thread that has seen the count can read
    // the matching time.
    void onRaw(const char*, const uint8_t*, size_t, const char*)
    {
        g_lastCallbackNs.store(nowNs());
        g_delivered.fetch_add(1);
    }

    // Puts the API's global state in place for one measurement: a running queue, both notification
    // flags open and onRaw registered as the callback.
    struct Setup
    {
        Setup()
        {
            q.setName("apiNotificationQ");
            q.start(TaskExecutor::DT_NORMAL);
            g_notificationTaskExecutor.store(&q);
            g_moduleAllowsNotifications.store(true);
            g_appAllowsNotifications.store(true);
            // Value initialisation leaves the other callbacks null, so the raw group event is the
            // one that gets a handler.
            SonvekEvents_t ev{};
            ev.PFN_SONVEK_GROUP_RAW_RECEIVED = onRaw;
            sonvekRegisterEventCallbacks(&ev);
        }
        ~Setup()
        {
            // The queue is stopped while the global pointer still refers to it, and the pointer is
            // cleared before the queue object is destroyed.
            q.stop();
            g_notificationTaskExecutor.store(nullptr);
        }
        TaskExecutor q;
    };

    // Spins without sleeping, so no wake-up delay enters the latency figure. There is no time
    // limit: it returns once n events have been delivered.
    void waitDelivered(uint64_t n)
    {
        while (g_delivered.load() < n)
        {
        }
    }

    // The two ways an event reaches the callback: through the API's subscriber and gate, or a bare
    // task on the same queue carrying its own copy of the payload.
    void raiseThroughApi(Setup&, const std::vector<uint8_t>& payload)
    {
        g_gn.onGroupRawReceived("group-1", payload.data(), payload.size(), "{}");
    }

    void raiseThroughBareQueue(Setup& s, const std::vector<uint8_t>& payload)
    {
        // The shared pointer lets the task be copied without copying the payload again, and keeps
        // the bytes alive until the callback has run.
        auto copy = std::make_shared<std::vector<uint8_t>>(payload);
        s.q.submit("bare", [copy]() { onRaw("group-1", copy->data(), copy->size(), "{}"); });
    }

    typedef void (*Raise)(Setup&, const std::vector<uint8_t>&);

    void countEvents(benchmark::State& state, Raise raise)
    {
        Setup s;
        std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
        g_delivered.store(0);
        uint64_t raised = 0;
        for (auto _ : state)
        {
            raise(s, payload);
            raised++;
        }
        // Waits until every raised event has reached the callback, so none is still pending when
        // the queue is torn down.
        waitDelivered(raised);
        state.SetItemsProcessed(static_cast<int64_t>(raised));
    }

    void timeRaiseToCallback(benchmark::State& state, Raise raise)
    {
        Setup s;
        std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
        g_delivered.store(0);
        uint64_t raised = 0;
        for (auto _ : state)
        {
            // The clock is read before raising and again inside the callback, so the wait loop's
            // own delay in noticing the delivery is left out. A difference of 250000 ns is
            // reported as 0.00025 s.
            int64_t t0 = nowNs();
            raise(s, payload);
            waitDelivered(++raised);
            state.SetIterationTime(static_cast<double>(g_lastCallbackNs.load() - t0) / 1e9);
        }
    }

    void BM_ApiRawEvents(benchmark::State& state) { countEvents(state, raiseThroughApi); }
    void BM_BareQueueEvents(benchmark::State& state) { countEvents(state, raiseThroughBareQueue); }
    void BM_ApiRaiseToCallbackLatency(benchmark::State& state) { timeRaiseToCallback(state, raiseThroughApi); }
    void BM_BareQueueRaiseToCallbackLatency(benchmark::State& state)
    {
        timeRaiseToCallback(state, raiseThroughBareQueue);
    }
}

// The arguments are payload sizes in bytes, read through state.range(0).
BENCHMARK(BM_ApiRawEvents)->Arg(160)->Arg(1024);
BENCHMARK(BM_BareQueueEvents)->Arg(160)->Arg(1024);
// Manual time makes the library use the value passed to SetIterationTime instead of timing the
// loop body.
BENCHMARK(BM_ApiRaiseToCallbackLatency)->Arg(160)->Arg(1024)->UseManualTime();
BENCHMARK(BM_BareQueueRaiseToCallbackLatency)->Arg(160)->Arg(1024)->UseManualTime();
