#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "ConfigurationObjectsBridgingServer.h"

// The bridging document's reader on a large site's file, beside the bare parse of the same text: a
// file of 4 MB whose every group entry holds a value its reader cannot take (the refusal names eight
// and counts the rest), and one of the same size that reads whole. The entry bound is raised above
// the file's entries, as for a large site. peakMB is the most heap the reading held at once.
namespace
{
    std::atomic<size_t> g_live{0};
    std::atomic<size_t> g_peak{0};

    void counted(void* p)
    {
        const size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
        size_t peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now))
        {
        }
    }

    constexpr size_t FILE_BYTES = 4 * 1024 * 1024;
    constexpr size_t ENTRY_BOUND = 1000000;

    // Groups as a file lists them, each on a multicast address of its own; unreadable, each port
    // is given as text.
    std::string document(bool unreadable)
    {
        std::string text = "{\"bridges\":[],\"groups\":[";
        for (int i = 0; text.size() < FILE_BYTES; i++)
        {
            text += std::string(i ? "," : "") + "{\"id\":\"G" + std::to_string(i) + "\",\"type\":1,\"rx\":{\"address\":\"239.1." +
                    std::to_string((i / 256) % 256) + "." + std::to_string(i % 256) + "\",\"port\":" +
                    (unreadable ? "\"30000\"" : "30000") + "}}";
        }
        return text + "]}";
    }

    const std::string& unreadableText()
    {
        static const std::string t = document(true);
        return t;
    }

    const std::string& readableText()
    {
        static const std::string t = document(false);
        return t;
    }

    template <class F>
    void measure(benchmark::State& state, const std::string& text, F read)
    {
        size_t peak = 0;
        for (auto _ : state)
        {
            const size_t base = g_live.load();
            g_peak.store(base);
            read(text);
            peak = std::max(peak, g_peak.load() - base);
        }
        state.counters["peakMB"] = static_cast<double>(peak) / 1e6;
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    }

    void BM_PlainParseOfUnreadableFile(benchmark::State& state)
    {
        measure(state, unreadableText(), [](const std::string& t) {
            nlohmann::json j = nlohmann::json::parse(t, nullptr, false);
            benchmark::DoNotOptimize(j);
        });
    }

    void BM_BridgingDocumentOfUnreadableEntries(benchmark::State& state)
    {
        measure(state, unreadableText(), [](const std::string& t) {
            ConfigurationObjects::BridgingConfiguration doc;
            std::string fault;
            if (doc.deserialize(t.c_str(), &fault, "bench", ENTRY_BOUND) || fault.empty())
                abort();
        });
    }

    void BM_PlainParseOfReadableFile(benchmark::State& state)
    {
        measure(state, readableText(), [](const std::string& t) {
            nlohmann::json j = nlohmann::json::parse(t, nullptr, false);
            benchmark::DoNotOptimize(j);
        });
    }

    void BM_BridgingDocumentOfReadableEntries(benchmark::State& state)
    {
        measure(state, readableText(), [](const std::string& t) {
            ConfigurationObjects::BridgingConfiguration doc;
            if (!doc.deserialize(t.c_str(), nullptr, "bench", ENTRY_BOUND))
                abort();
        });
    }
}

BENCHMARK(BM_PlainParseOfUnreadableFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgingDocumentOfUnreadableEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseOfReadableFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgingDocumentOfReadableEntries)->Unit(benchmark::kMillisecond);

// Every heap block is counted, so the reading's peak can be told apart from what lives beside it.
void* operator new(size_t n)
{
    void* p = malloc(n == 0 ? 1 : n);
    if (p == nullptr)
        throw std::bad_alloc();
    counted(p);
    return p;
}

void operator delete(void* p) noexcept
{
    if (p != nullptr)
    {
        g_live.fetch_sub(malloc_usable_size(p));
        free(p);
    }
}

void operator delete(void* p, size_t) noexcept
{
    operator delete(p);
}
