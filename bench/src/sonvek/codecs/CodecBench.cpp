// Encode and decode cost per 20 ms block of every codec at both engine formats; the converter's share
// on its own; and Opus through the codec interfaces beside the bare library doing the same work.

#include "G711.h"
#include "IDecoder.h"
#include "IEncoder.h"
#include "IEngineAudioFormat.h"
#include "Resampler.h"
#include "RtpPayloadManager.h"

#include <benchmark/benchmark.h>
#include <opus.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{
    constexpr size_t BLOCKS = 50;       // one second of audio, cycled

    // Voice-like audio: a few harmonics of a gliding pitch, their level varying, and a little noise.
    std::vector<int16_t> voiceLike(int rate, int channels)
    {
        // Tied to BLOCKS so that the total divides evenly into 20 ms blocks: 8000 Hz gives 8000
        // frames, or 160 a block. Callers rely on this when they divide the size by BLOCKS.
        size_t frames = static_cast<size_t>(rate) * BLOCKS / 50;
        std::vector<int16_t> out(frames * static_cast<size_t>(channels));
        // A fixed seed makes the audio the same on every run, so figures from different runs can
        // be compared.
        uint32_t noise = 12345;
        double phase = 0.0;
        for (size_t i = 0; i < frames; i++)
        {
            double t = static_cast<double>(i) / rate;
            // The phase is summed step by step because the pitch moves between 100 and 180 Hz
            // three times a second; computing it as pitch times t would make the waveform drift
            // away from the intended pitch.
            phase += 2.0 * M_PI * (140.0 + 40.0 * std::sin(2.0 * M_PI * 3.0 * t)) / rate;
            double v = 0.0;
            for (int h = 1; h <= 6; h++)
            {
                // Harmonic h has amplitude 1/h, so the sum stays within 1 + 1/2 + ... + 1/6 =
                // 2.45.
                v += std::sin(h * phase) / h;
            }
            // A linear congruential step that relies on unsigned wraparound. The upper 16 bits are
            // used below because the low bits of such a generator repeat quickly.
            noise = noise * 1664525u + 1013904223u;
            double level = 5000.0 * (1.2 + std::sin(2.0 * M_PI * 2.0 * t));
            // The level runs from 1000 to 11000 and the noise stays within 1024, so the peak is
            // below 11000 * 2.45 + 1024, about 27974, and the cast to 16 bits cannot overflow.
            double s = level * v + static_cast<double>(static_cast<int32_t>(noise >> 16) - 32768) / 32.0;
            for (int c = 0; c < channels; c++)
            {
                out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(s));
            }
        }
        return out;
    }

    struct Engine
    {
        // Declared before the map because the map's constructor takes its address; members are
        // built in this order and destroyed in reverse.
        FixedEngineAudioFormat format;
        RtpPayloadManager map;
        Engine(int rate, int channels) : format(rate, channels), map(&format)
        {
            g711_tableinit();
            std::vector<ConfigurationObjects::RtpMapEntry> list = RtpPayloadManager::defaultRtpMap();
            // The map has to be filled before the lookups by name that the helpers below make.
            map.updateMap(&list);
        }
    };

    std::unique_ptr<IEncoder> startedEncoder(Engine& e, const std::string& name)
    {
        std::unique_ptr<IEncoder> enc(e.map.getEncoderByName(name, false));
        // Framing and block count are set before start, so the encoder starts with one 20 ms block
        // per payload. The caller owns the result.
        enc->setFramingMs(20);
        enc->setBlockCount(1);
        enc->start();
        return enc;
    }

    void encodeBlocks(benchmark::State& state, const std::string& name, int rate, int channels)
    {
        Engine e(rate, channels);
        std::unique_ptr<IEncoder> enc = startedEncoder(e, name);
        std::vector<int16_t> pcm = voiceLike(rate, channels);
        size_t block = pcm.size() / BLOCKS;
        uint8_t out[IEncoder::MAX_PAYLOAD_BYTES];
        size_t i = 0;
        for (auto _ : state)
        {
            // The index wraps after 50 blocks, so the encoder keeps its state while the same
            // second repeats. A block is 160 samples at 8000 Hz mono and 640 at 16000 Hz stereo.
            enc->feed(pcm.data() + (i++ % BLOCKS) * block, block, AudioUtils::Vad::vrUnknown);
            size_t samples = 0;
            // Drains until nothing is left, which works whether a feed completes no payload, one
            // or several, and leaves no finished payload to pile up for later passes.
            while (enc->extract(out, &samples) > 0)
            {
                benchmark::DoNotOptimize(out[0]);
            }
        }
    }

    // The payloads of one second, made once outside the timing.
    std::vector<std::vector<uint8_t>> payloadsOf(Engine& e, const std::string& name, int rate, int channels)
    {
        std::unique_ptr<IEncoder> enc = startedEncoder(e, name);
        std::vector<int16_t> pcm = voiceLike(rate, channels);
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[IEncoder::MAX_PAYLOAD_BYTES];
        // The whole second goes in with one feed, and the loop then takes the payloads out one at
        // a time in coding order.
        enc->feed(pcm.data(), pcm.size(), AudioUtils::Vad::vrUnknown);
        size_t samples = 0;
        while (size_t len = enc->extract(buf, &samples))
        {
            // Copies the bytes, because the next extract overwrites buf.
            out.emplace_back(buf, buf + len);
        }
        return out;
    }

    void decodeBlocks(benchmark::State& state, const std::string& name, int rate, int channels)
    {
        Engine e(rate, channels);
        // Codec2 sends only from an 8 kHz mono engine; its payloads decode at any format.
        Engine narrow(8000, 1);
        // rfind with position 0 is a prefix test: ctC23200 and ctC21300 match, while ctCvsd does
        // not. A match switches engine, rate and channels together, since the audio fed must have
        // the format of the engine that encodes it.
        std::vector<std::vector<uint8_t>> payloads =
            payloadsOf(name.rfind("ctC2", 0) == 0 ? narrow : e, name, name.rfind("ctC2", 0) == 0 ? 8000 : rate,
                       name.rfind("ctC2", 0) == 0 ? 1 : channels);
        // Taken from the engine under test even when the narrow one made the payloads, so the
        // decoder's output is in the measured format.
        std::unique_ptr<IDecoder> dec(e.map.getDecoderByName(name));
        dec->start();
        std::vector<int16_t> out(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
        size_t i = 0;
        for (auto _ : state)
        {
            // Wraps by the number of payloads, which need not equal BLOCKS. The list must not be
            // empty, as a remainder by zero is undefined.
            const std::vector<uint8_t>& p = payloads[i++ % payloads.size()];
            benchmark::DoNotOptimize(dec->decode(p.data(), p.size(), out.data(), out.size()));
        }
    }

    // The converter's share of a converting codec: one 20 ms block each way.
    void convertBlocks(benchmark::State& state, int inRate, int inChannels, int outRate, int outChannels)
    {
        AudioUtils::Resampler r(inRate, inChannels, outRate, outChannels);
        std::vector<int16_t> pcm = voiceLike(inRate, inChannels);
        size_t block = pcm.size() / BLOCKS;
        // Twice the nominal output and a margin of 64 samples: 16000 Hz stereo gives 640 * 2 + 64
        // = 1344.
        std::vector<int16_t> out(static_cast<size_t>(outRate / 50 * outChannels) * 2 + 64);
        size_t i = 0;
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(r.process(pcm.data() + (i++ % BLOCKS) * block, block, out.data(), out.size()));
        }
    }

    // The bare library, set up as the codec sets it up, on the mono frames the codec encodes.
    OpusEncoder* bareOpusEncoder(int rate)
    {
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
        opus_encoder_ctl(enc, OPUS_SET_APPLICATION(OPUS_APPLICATION_RESTRICTED_LOWDELAY));
        // At 12000 bits a second a 20 ms packet averages 12000 / 50 / 8 = 30 bytes. The rate
        // matches the ctOpus12000 runs that this is compared with.
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(12000));
        opus_encoder_ctl(enc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        return enc;
    }

    std::vector<int16_t> monoOf(const std::vector<int16_t>& stereo)
    {
        std::vector<int16_t> mono(stereo.size() / 2);
        for (size_t i = 0; i < mono.size(); i++)
        {
            // The sum is formed as int, so two samples of 30000 add to 60000 without overflow
            // before the halving.
            mono[i] = static_cast<int16_t>((stereo[2 * i] + stereo[2 * i + 1]) / 2);
        }
        return mono;
    }

    void BM_OpusBareEncode(benchmark::State& state)
    {
        OpusEncoder* enc = bareOpusEncoder(16000);
        std::vector<int16_t> mono = monoOf(voiceLike(16000, 2));
        size_t frame = mono.size() / BLOCKS;
        uint8_t out[2048];
        size_t i = 0;
        for (auto _ : state)
        {
            // The frame length is 16000 / 50 = 320 samples, and Opus accepts only lengths that
            // match one of its frame durations.
            benchmark::DoNotOptimize(opus_encode(enc, mono.data() + (i++ % BLOCKS) * frame, static_cast<int>(frame), out, sizeof(out)));
        }
        opus_encoder_destroy(enc);
    }

    void BM_OpusBareDecode(benchmark::State& state)
    {
        OpusEncoder* enc = bareOpusEncoder(16000);
        std::vector<int16_t> mono = monoOf(voiceLike(16000, 2));
        size_t frame = mono.size() / BLOCKS;
        std::vector<std::vector<uint8_t>> payloads;
        uint8_t buf[2048];
        // Encoded in time order, because Opus carries state from one frame to the next and the
        // decoder will follow the same sequence.
        for (size_t b = 0; b < BLOCKS; b++)
        {
            int n = opus_encode(enc, mono.data() + b * frame, static_cast<int>(frame), buf, sizeof(buf));
            payloads.emplace_back(buf, buf + n);
        }
        opus_encoder_destroy(enc);
        int err = 0;
        OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
        std::vector<int16_t> out(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
        size_t i = 0;
        for (auto _ : state)
        {
            const std::vector<uint8_t>& p = payloads[i++ % payloads.size()];
            // 20000 is the output room in samples per channel, not the frame length: a 20 ms
            // packet decodes to 320 samples here. The last argument, 0, asks for normal decoding
            // without forward error correction.
            benchmark::DoNotOptimize(opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), out.data(), 20000, 0));
        }
        opus_decoder_destroy(dec);
    }

    void BM_OpusCodecEncode(benchmark::State& state)
    {
        encodeBlocks(state, "ctOpus12000", 16000, 2);
    }

    void BM_OpusCodecDecode(benchmark::State& state)
    {
        decodeBlocks(state, "ctOpus12000", 16000, 2);
    }

    int registerAll()
    {
        const char* codecs[] = {"ctPcm",       "ctG711ulaw",  "ctGsm610", "ctG729a", "ctAmrNb12200",
                                "ctSpxNb8000", "ctOpus12000", "ctC23200", "ctC21300", "ctCvsd"};
        const std::pair<int, int> formats[] = {{8000, 1}, {16000, 2}};
        for (const char* c : codecs)
        {
            for (const auto& f : formats)
            {
                // Builds names such as Encode/ctPcm/16000_2, so a filter can pick a direction, a
                // codec or a format.
                std::string at = std::string(c) + "/" + std::to_string(f.first) + "_" + std::to_string(f.second);
                // Codec2 encodes nothing at a converting engine format: no encode figure there.
                if (!(std::string(c).rfind("ctC2", 0) == 0 && f.first != 8000))
                {
                    benchmark::RegisterBenchmark(("Encode/" + at).c_str(), encodeBlocks, std::string(c), f.first, f.second);
                }
                // Ten codecs at two formats make 20 decode runs; encoding has 18, as the two
                // Codec2 modes are skipped at 16000 Hz.
                benchmark::RegisterBenchmark(("Decode/" + at).c_str(), decodeBlocks, std::string(c), f.first, f.second);
            }
        }
        benchmark::RegisterBenchmark("Convert/16000_2_to_8000_1", convertBlocks, 16000, 2, 8000, 1);
        benchmark::RegisterBenchmark("Convert/8000_1_to_16000_2", convertBlocks, 8000, 1, 16000, 2);
        benchmark::RegisterBenchmark("Convert/16000_2_to_16000_1", convertBlocks, 16000, 2, 16000, 1);
        benchmark::RegisterBenchmark("Convert/16000_1_to_16000_2", convertBlocks, 16000, 1, 16000, 2);
        return 0;
    }

    // Initialising this constant runs the registration before main, so the runs exist when the
    // library looks for them. The value itself carries nothing.
    const int registered = registerAll();
}

// The four Opus runs are registered bare then codec for each direction, which puts the figures to
// compare next to each other.
BENCHMARK(BM_OpusBareEncode);
BENCHMARK(BM_OpusCodecEncode);
BENCHMARK(BM_OpusBareDecode);
BENCHMARK(BM_OpusCodecDecode);
