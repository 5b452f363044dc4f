// What a group made from a discovered talkgroup costs while no host has joined it: an engine makes
// 512 groups from descriptors shaped as a CISTECH channel's, with the policy's audio off as a
// gateway-facing engine runs it, and the heap it holds afterwards (and its resident memory) is
// divided by their number. Under the address sanitizer the heap is its allocator's count of live
// bytes, and resident memory also holds what its quarantine keeps of freed blocks.

#include "Engine.h"
#include "TaskExecutor.h"
#include "UtilsFiles.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

// Present when the library runs under the address sanitizer, whose allocator then holds the whole heap;
// the C library's own count leaves out the large blocks it maps on their own.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace
{
    constexpr int GROUPS = 512;      // one sender's share of the assets by default

    size_t heapInUse()
    {
        if (__sanitizer_get_current_allocated_bytes != nullptr)
            return __sanitizer_get_current_allocated_bytes();
        return mallinfo2().uordblks;
    }

    size_t residentBytes()
    {
        std::ifstream in("/proc/self/statm");
        size_t pages = 0;
        size_t resident = 0;
        in >> pages >> resident;
        return resident * 4096;
    }

    std::string channelGroup(int i)
    {
        char id[40];
        snprintf(id, sizeof(id), "%032X", i);
        const int a = 1 + (i % 250);
        const int b = 1 + (i / 250);
        return std::string(R"({"type":1,"id":")") + id + R"(","name":"Channel )" + std::to_string(i) +
               R"(","source":"com.quilmar.sonvek.corvane.cistech","rx":{"address":"239.77.)" + std::to_string(b) + "." +
               std::to_string(a) + R"(","port":5000},"tx":{"address":"239.77.)" + std::to_string(b) + "." +
               std::to_string(a) + R"(","port":5000},"rtcpPresenceRx":{"address":"239.77.)" + std::to_string(b) +
               "." + std::to_string(a) + R"(","port":5001},"txAudio":{"encoder":1,"framingMs":20}})";
    }

    size_t groupCount(Engine* engine)
    {
        size_t n = 0;
        engine->getTaskExecutor()->submitAndWait("count", [&] {
            for (int i = 0; i < GROUPS; i++)
            {
                char id[40];
                snprintf(id, sizeof(id), "%032X", i);
                n += engine->getGroup(id) != nullptr ? 1 : 0;
            }
        });
        return n;
    }

    void BM_IdleDiscoveredGroupMemory(benchmark::State& state)
    {
        const std::string dir = Utils::getTempDirectory() + "/sv-discovered-group-bench";
        Engine* engine = new Engine();
        engine->performInitialization();
        const std::string policy = R"({"security":{"certificate":{"certificate":"c","key":"k"}},"dataDirectory":")" +
                                   dir +
                                   R"(","audio":{"enabled":false},"timelines":{"enabled":false},)"
                                   R"("database":{"enabled":false}})";
        engine->setPolicy(policy.c_str());
        engine->start();

        for (auto _ : state)
        {
            engine->getTaskExecutor()->submitAndWait("settle", [] {});
            const size_t heap0 = heapInUse();
            const size_t rss0 = residentBytes();
            for (int i = 0; i < GROUPS; i++)
                engine->createGroup(channelGroup(i).c_str());
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            size_t made = 0;
            while ((made = groupCount(engine)) < GROUPS && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            engine->getTaskExecutor()->submitAndWait("settle", [] {});
            const size_t heap1 = heapInUse();
            const size_t rss1 = residentBytes();
            if (made < GROUPS)
            {
                state.SkipWithError("the groups were not all made");
                break;
            }
            state.counters["heapBytesPerGroup"] = static_cast<double>(heap1 - heap0) / GROUPS;
            state.counters["rssBytesPerGroup"] = static_cast<double>(rss1 > rss0 ? rss1 - rss0 : 0) / GROUPS;

            state.PauseTiming();
            for (int i = 0; i < GROUPS; i++)
            {
                char id[40];
                snprintf(id, sizeof(id), "%032X", i);
                engine->deleteGroup(id);
            }
            engine->getTaskExecutor()->submitAndWait("settle", [] {});
            state.ResumeTiming();
        }

        engine->stop();
        engine->performCleanup();
        delete engine;
    }
    BENCHMARK(BM_IdleDiscoveredGroupMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
}
