#include "SonvekSemaphore.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace
{
    // Time from submit() to the first instruction of the task on the dispatcher thread, with an
    // idle queue (the dispatcher has to be woken for every task).
    void BM_SubmitToRunLatency(benchmark::State& state)
    {
        TaskExecutor te;
        te.setName("benchQ");
        te.start(TaskExecutor::DT_NORMAL);
        SonvekSemaphore ran;
        uint64_t startedAt = 0;
        for (auto _ : state)
        {
            uint64_t submittedAt = Utils::getTickNanos();
            te.submit("latency", [&] {
                startedAt = Utils::getTickNanos();
                ran.notify();
            });
            ran.wait();
            state.SetIterationTime(static_cast<double>(startedAt - submittedAt) / 1e9);
        }
        te.stop();
    }
    BENCHMARK(BM_SubmitToRunLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

    // Cost per task while the dispatcher is kept busy: submission, record reuse and dispatch.
    void BM_SubmitThroughput(benchmark::State& state)
    {
        TaskExecutor te;
        te.setName("benchQ");
        te.start(TaskExecutor::DT_NORMAL);
        std::atomic<uint64_t> done{0};
        const int64_t batch = state.range(0);
        for (auto _ : state)
        {
            for (int64_t i = 0; i < batch; i++)
            {
                te.submit("work", [&done] { done.fetch_add(1, std::memory_order_relaxed); });
            }
            te.submitAndWait("flush", [] {});
        }
        state.SetItemsProcessed(state.iterations() * batch);
        te.stop();
    }
    BENCHMARK(BM_SubmitThroughput)->Arg(64)->Arg(512);
}
