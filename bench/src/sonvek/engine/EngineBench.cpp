// Core timer delivery: how late the last subscriber's post-tick comes after its tick was due, for 1,
// 10 and 50 subscribers of a 20 ms period, beside a bare high-resolution timer whose own callback
// reads the clock. Pool traffic: allocate and release of a 20 ms block of samples from four threads,
// through the engine and through a bare buffer pool.

#include "BufferPool.h"
#include "Engine.h"
#include "HighResolutionTimer.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "UtilsFiles.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace
{
    constexpr uint64_t PERIOD_NANOS = 20000000;
    constexpr int CYCLES = 50;
    constexpr size_t BLOCK_SAMPLES = 640;      // 20 ms at 16000 Hz stereo

    using Clock = std::chrono::steady_clock;

    // Where cycles are reported: the tick count and how late the report came after the tick was due.
    struct Arrivals
    {
        std::mutex m;
        std::condition_variable cv;
        uint64_t lastCount = 0;
        double lastLateSeconds = 0;
        Clock::time_point start;

        void arrived(uint64_t count)
        {
            const auto due = start + std::chrono::nanoseconds(PERIOD_NANOS * (count - 1));
            std::lock_guard<std::mutex> g(m);
            lastCount = count;
            lastLateSeconds = std::chrono::duration<double>(Clock::now() - due).count();
            cv.notify_all();
        }

        // The lateness of cycle `count`, waiting for it.
        double waitFor(uint64_t count)
        {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return lastCount >= count; });
            return lastLateSeconds;
        }
    };

    class Subscriber : public IHighResTimerNotification
    {
    public:
        explicit Subscriber(Arrivals* report) : _report(report) {}
        void onHighResTimerPreTick(uint64_t, uint64_t) override {}
        void onHighResTimerTick(uint64_t, uint64_t) override {}
        void onHighResTimerPostTick(uint64_t, uint64_t count) override
        {
            if (_report != nullptr)
                _report->arrived(count);
        }
        void onAddHighResTimerReference() override {}
        void onReleaseHighResTimerReference() override {}

    private:
        Arrivals* _report;
    };

    // One started engine for the whole program.
    struct EngineHolder
    {
        Engine* engine = nullptr;
        std::string dir;

        EngineHolder()
        {
            dir = Utils::getTempDirectory() + "/sv-engine-bench";
            engine = new Engine();
            engine->performInitialization();
            const std::string policy = R"({"security":{"certificate":{"certificate":"c","key":"k"}},"dataDirectory":")" +
                                       dir + R"(","internals":{"tuning":{"maxActiveBufferObjects":100000}}})";
            engine->setPolicy(policy.c_str());
            engine->start();
        }
        ~EngineHolder()
        {
            engine->stop();
            engine->performCleanup();
            delete engine;
        }
    };

    Engine* theEngine()
    {
        static EngineHolder holder;
        return holder.engine;
    }

    void BM_CoreTimerTickToLastCallback(benchmark::State& state)
    {
        Engine* engine = theEngine();
        const int subscriberCount = static_cast<int>(state.range(0));
        Arrivals arrivals;
        std::vector<std::unique_ptr<Subscriber>> subscribers;
        for (int i = 0; i < subscriberCount; i++)
            subscribers.emplace_back(new Subscriber(i == subscriberCount - 1 ? &arrivals : nullptr));

        // All in one queue task, so the first cycle already has every subscriber; the timer starts
        // with the first registration, which is when its schedule begins.
        engine->getTaskExecutor()->submitAndWait("bench", [&] {
            arrivals.start = Clock::now();
            for (auto& s : subscribers)
                engine->registerForCoreTimer(s.get(), PERIOD_NANOS);
        });

        uint64_t cycle = 0;
        for (auto _ : state)
            state.SetIterationTime(arrivals.waitFor(++cycle));

        engine->getTaskExecutor()->submitAndWait("bench", [&] {
            for (auto& s : subscribers)
                engine->unregisterFromHigResTimer(s.get(), PERIOD_NANOS);
        });
    }
    BENCHMARK(BM_CoreTimerTickToLastCallback)->Arg(1)->Arg(10)->Arg(50)->Iterations(CYCLES)->UseManualTime()
        ->Unit(benchmark::kMicrosecond);

    struct BareTicks
    {
        Arrivals arrivals;
        uint64_t ticks = 0;         // the timer's thread only
    };

    bool bareTick(const void* ctx, uint64_t)
    {
        BareTicks* b = static_cast<BareTicks*>(const_cast<void*>(ctx));
        b->arrivals.arrived(++b->ticks);
        return true;
    }

    void BM_BareTimerTickToCallback(benchmark::State& state)
    {
        BareTicks bare;
        HighResolutionTimer timer;
        bare.arrivals.start = Clock::now();
        timer.start(bareTick, PERIOD_NANOS, &bare);

        uint64_t cycle = 0;
        for (auto _ : state)
            state.SetIterationTime(bare.arrivals.waitFor(++cycle));
        timer.stop();
    }
    BENCHMARK(BM_BareTimerTickToCallback)->Iterations(CYCLES)->UseManualTime()->Unit(benchmark::kMicrosecond);

    void BM_EngineInputAudioBufferAllocateRelease(benchmark::State& state)
    {
        Engine* engine = theEngine();
        std::vector<int16_t> samples(BLOCK_SAMPLES, 1000);
        for (auto _ : state)
        {
            RefPtr<ReferencedBuffer> rb =
                RefPtr<ReferencedBuffer>::adopt(engine->allocateInputAudioReferencedBuffer(samples.data(), samples.size()));
            benchmark::DoNotOptimize(rb.get());
        }
        state.SetItemsProcessed(state.iterations());
    }
    BENCHMARK(BM_EngineInputAudioBufferAllocateRelease)->Threads(4)->UseRealTime();

    BufferPool& barePool()
    {
        static BufferPool pool;
        return pool;
    }

    void BM_BareBufferPoolAllocateRelease(benchmark::State& state)
    {
        std::vector<int16_t> samples(BLOCK_SAMPLES, 1000);
        BufferPool& pool = barePool();
        for (auto _ : state)
        {
            RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(
                pool.allocate(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(int16_t)));
            benchmark::DoNotOptimize(rb.get());
        }
        state.SetItemsProcessed(state.iterations());
    }
    BENCHMARK(BM_BareBufferPoolAllocateRelease)->Threads(4)->UseRealTime();
}

BENCHMARK_MAIN();
