// Per-block cost of the capture and playback conversions, gain control and voice detection, each
// beside the bare library call doing the same work.

#include "Agc.h"
#include "Resampler.h"
#include "Vad.h"
#include "WebRtcLegacy.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <vector>

namespace
{
    // A 20 ms block of a 440 Hz tone at rate, mono or interleaved stereo.
    std::vector<int16_t> toneBlock(int rate, int channels, int blockIndex = 0)
    {
        // A rate of 8000 gives 160 frames and 16000 gives 320. The division is exact for both
        // rates used here.
        size_t frames = static_cast<size_t>(rate / 50);
        std::vector<int16_t> v(frames * static_cast<size_t>(channels));
        for (size_t i = 0; i < frames; i++)
        {
            // blockIndex moves the start time on by whole blocks, so successive indices join into
            // one unbroken tone: block 1 at 8000 Hz begins at frame 160, which is t = 0.02 s.
            double t = static_cast<double>(i + frames * static_cast<size_t>(blockIndex)) / rate;
            int16_t s = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * t));
            for (int c = 0; c < channels; c++)
            {
                // The channels carry identical samples, so mixing a stereo block down gives the
                // same tone as the mono block that the bare runs use.
                v[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = s;
            }
        }
        return v;
    }

    void runResampler(benchmark::State& state, int inRate, int inCh, int outRate, int outCh)
    {
        AudioUtils::Resampler r(inRate, inCh, outRate, outCh);
        std::vector<int16_t> in = toneBlock(inRate, inCh);
        // Holds twice the nominal output, so a block that yields a little more than its share
        // still fits: 16000 Hz stereo gives 320 * 2 * 2 = 1280 samples.
        std::vector<int16_t> out(static_cast<size_t>(outRate / 50 * outCh) * 2);
        for (auto _ : state)
        {
            // The sizes count samples over all channels, not frames. The resampler lives outside
            // the loop, so its setup is not timed and its history carries from one block to the
            // next.
            benchmark::DoNotOptimize(r.process(in.data(), in.size(), out.data(), out.size()));
        }
    }

    // The converter alone on the same mono frames, without the sample format and layout work.
    void runBareConverter(benchmark::State& state, int inRate, int outRate)
    {
        int error = 0;
        SRC_STATE* st = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
        std::vector<int16_t> pcm = toneBlock(inRate, 1);
        std::vector<float> in(pcm.size()), out(static_cast<size_t>(outRate / 50) * 16 + 1);
        // Turns the samples into floats scaled to the range -1 to 1, once and before the loop, so
        // this work stays out of the bare figure.
        src_short_to_float_array(pcm.data(), in.data(), static_cast<int>(pcm.size()));
        SRC_DATA d{};
        double ratio = static_cast<double>(outRate) / inRate;
        for (auto _ : state)
        {
            d.data_in = in.data();
            d.input_frames = static_cast<long>(in.size());
            d.data_out = out.data();
            d.output_frames = static_cast<long>(out.size());
            // The library takes output rate over input rate: 8000 to 16000 is 2.0, and the way
            // back is 0.5.
            d.src_ratio = ratio;
            // Zero tells the converter that more input follows, so it keeps the end of the block
            // as filter history instead of flushing it.
            d.end_of_input = 0;
            benchmark::DoNotOptimize(src_process(st, &d));
        }
        src_delete(st);
    }

    void BM_Resampler_8000Mono_To_16000Stereo(benchmark::State& state)
    {
        runResampler(state, 8000, 1, 16000, 2);
    }
    BENCHMARK(BM_Resampler_8000Mono_To_16000Stereo);

    void BM_BareSrcProcess_8000_To_16000(benchmark::State& state)
    {
        runBareConverter(state, 8000, 16000);
    }
    BENCHMARK(BM_BareSrcProcess_8000_To_16000);

    void BM_Resampler_16000Stereo_To_8000Mono(benchmark::State& state)
    {
        runResampler(state, 16000, 2, 8000, 1);
    }
    BENCHMARK(BM_Resampler_16000Stereo_To_8000Mono);

    void BM_BareSrcProcess_16000_To_8000(benchmark::State& state)
    {
        runBareConverter(state, 16000, 8000);
    }
    BENCHMARK(BM_BareSrcProcess_16000_To_8000);

    // Gain control of one 20 ms block in the engine's format (16000 Hz stereo): feed and extract.
    void BM_Agc_16000Stereo_Block(benchmark::State& state)
    {
        AudioUtils::Agc agc;
        // The last four arguments match the bare run below: 25 dB of gain, limiter off and a
        // target of 3 dB below full scale. Change both together or the pair stops being
        // comparable.
        agc.initialize(16000, 2, AudioUtils::Agc::adaptiveDigital, 0, 255, 25, false, 3);
        std::vector<int16_t> in = toneBlock(16000, 2);
        std::vector<int16_t> out(in.size());
        for (auto _ : state)
        {
            agc.feed(in.data(), in.size());
            benchmark::DoNotOptimize(agc.extract(out.data(), out.size()));
        }
    }
    BENCHMARK(BM_Agc_16000Stereo_Block);

    // The same block as two instances each processing two 10 ms frames of one channel.
    void BM_BareWebRtcAgc_16000Stereo_Block(benchmark::State& state)
    {
        // Gain control adapts to the history of its signal, so each channel needs an instance of
        // its own.
        void* inst[2] = {WebRtcAgc_Create(), WebRtcAgc_Create()};
        for (void* a : inst)
        {
            WebRtcAgc_Init(a, 0, 255, 2, 16000);
            // Must follow the init call, which loads the library's default configuration and would
            // overwrite these values.
            WebRtcAgc_set_config(a, WebRtcAgcConfig{3, 25, 0});
        }
        // One mono block can serve both instances because the two channels of the stereo block are
        // equal.
        std::vector<int16_t> mono = toneBlock(16000, 1);
        std::vector<int16_t> out(160);
        for (auto _ : state)
        {
            for (void* a : inst)
            {
                for (size_t f = 0; f < 2; f++)
                {
                    // The library works on 10 ms frames, 160 samples at 16000 Hz: pass 0 reads
                    // samples 0 to 159 and pass 1 reads 160 to 319.
                    const int16_t* ip = mono.data() + f * 160;
                    int16_t* op = out.data();
                    int32_t level = 0;
                    uint8_t sat = 0;
                    benchmark::DoNotOptimize(WebRtcAgc_Process(a, &ip, 1, 160, &op, 0, &level, 0, &sat));
                }
            }
        }
        for (void* a : inst)
        {
            WebRtcAgc_Free(a);
        }
    }
    BENCHMARK(BM_BareWebRtcAgc_16000Stereo_Block);

    // Voice detection of one 20 ms block in the engine's format: mixed to mono, two 10 ms frames.
    void BM_Vad_16000Stereo_Block(benchmark::State& state)
    {
        AudioUtils::Vad* vad = new AudioUtils::Vad();
        // Pairs with the release after the loop; the detector must not be touched once that
        // release has run.
        vad->__add_a_reference();
        vad->initialize(16000, AudioUtils::Vad::vamDefault, 2);
        std::vector<int16_t> in = toneBlock(16000, 2);
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(vad->process(in.data(), in.size()));
        }
        vad->__release_a_reference();
    }
    BENCHMARK(BM_Vad_16000Stereo_Block);

    void BM_BareWebRtcVad_16000Mono_TwoFrames(benchmark::State& state)
    {
        VadInst* v = WebRtcVad_Create();
        WebRtcVad_Init(v);
        // Set after the init call, since the library refuses a mode on an instance that is not
        // initialised. Mode 0 is its least aggressive setting.
        WebRtcVad_set_mode(v, 0);
        std::vector<int16_t> mono = toneBlock(16000, 1);
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(WebRtcVad_Process(v, 16000, mono.data(), 160));
            benchmark::DoNotOptimize(WebRtcVad_Process(v, 16000, mono.data() + 160, 160));
        }
        WebRtcVad_Free(v);
    }
    BENCHMARK(BM_BareWebRtcVad_16000Mono_TwoFrames);
}
