// What a talker's decoder costs to build and to keep, in time and resident memory, beside the bare
// rate-converter library building the same converter state: a flood of new talkers builds one per
// talker, up to the ceiling of live processors.

#include "G711.h"
#include "IDecoder.h"
#include "IEngineAudioFormat.h"
#include "RtpPayloadManager.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace
{
    constexpr size_t HELD = 256;        // the default ceiling of live processors

    // Heap bytes in use, in kB: the converters write their whole state when built, so it is
    // resident too (a resident-set reading would miss freed pages the allocator hands out again).
    long allocatedKb()
    {
        struct mallinfo2 m = mallinfo2();
        return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
    }

    // Builds, starts and decodes one 20 ms PCMU packet with HELD decoders at once, the way a talker's
    // first packet does; reports the resident memory they hold.
    void buildDecoders(benchmark::State& state, int engineRate, int engineChannels)
    {
        FixedEngineAudioFormat format(engineRate, engineChannels);
        RtpPayloadManager map(&format);
        g711_tableinit();
        std::vector<ConfigurationObjects::RtpMapEntry> list = RtpPayloadManager::defaultRtpMap();
        map.updateMap(&list);
        std::vector<uint8_t> payload(160, 0xFF);
        std::vector<int16_t> out(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
        long heldKb = 0;
        for (auto _ : state)
        {
            std::vector<std::unique_ptr<IDecoder>> held;
            held.reserve(HELD);
            const long before = allocatedKb();
            for (size_t i = 0; i < HELD; i++)
            {
                held.emplace_back(map.getDecoderByPayloadType(0));
                held.back()->start();
                benchmark::DoNotOptimize(held.back()->decode(payload.data(), payload.size(), out.data(), out.size()));
            }
            heldKb = allocatedKb() - before;
        }
        state.counters["kB_per_decoder"] = static_cast<double>(heldKb) / HELD;
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * HELD));
    }

    // Baseline: the bare library's converter state, HELD at once, each fed one 20 ms block.
    void buildBareConverters(benchmark::State& state, int converterType)
    {
        std::vector<float> in(160, 0.25f), out(2 * 320 + 64);
        long heldKb = 0;
        for (auto _ : state)
        {
            std::vector<SRC_STATE*> held;
            held.reserve(HELD);
            const long before = allocatedKb();
            for (size_t i = 0; i < HELD; i++)
            {
                int error = 0;
                held.push_back(src_new(converterType, 1, &error));
                SRC_DATA d{};
                d.data_in = in.data();
                d.input_frames = static_cast<long>(in.size());
                d.data_out = out.data();
                d.output_frames = static_cast<long>(out.size());
                d.src_ratio = 2.0;
                benchmark::DoNotOptimize(src_process(held.back(), &d));
            }
            heldKb = allocatedKb() - before;
            for (SRC_STATE* s : held)
                src_delete(s);
        }
        state.counters["kB_per_decoder"] = static_cast<double>(heldKb) / HELD;
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * HELD));
    }
}

BENCHMARK_CAPTURE(buildDecoders, pcmu_to_16k_mono, 16000, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(buildDecoders, pcmu_to_16k_stereo, 16000, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(buildDecoders, pcmu_to_8k_mono, 8000, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(buildBareConverters, sinc_best, SRC_SINC_BEST_QUALITY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(buildBareConverters, sinc_medium, SRC_SINC_MEDIUM_QUALITY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(buildBareConverters, sinc_fastest, SRC_SINC_FASTEST)->Unit(benchmark::kMillisecond);
