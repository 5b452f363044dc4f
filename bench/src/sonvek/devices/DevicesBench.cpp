// The mixer's work per 100 ms tick with 1, 8 and 32 talkers, and one captured block through voice
// detection, gain control and two shared encoders, each beside the same work done with the bare
// parts.

#include "AudioInput.h"
#include "AudioOutput.h"
#include "AudioUtils.h"
#include "BufferPool.h"
#include "ConfigurationObjects.h"
#include "IAudioDeviceEngine.h"
#include "IEngineAudioFormat.h"
#include "RtpPayloadManager.h"
#include "TaskExecutor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
    constexpr size_t TICK_SAMPLES = 3200;      // 100 ms at 16000 Hz stereo
    // 960 frames of two channels. This is exactly one 60 ms Opus frame or three 20 ms G.711
    // frames, so a block leaves no partial frame at either framing.
    constexpr size_t BLOCK_SAMPLES = 1920;     // 60 ms at 16000 Hz stereo

    std::vector<int16_t> tone(size_t n, double hz)
    {
        std::vector<int16_t> v(n);
        for (size_t i = 0; i < n; i++)
        {
            // n counts samples, and i / 2 is an integer division that gives both samples of a
            // stereo pair the same time: i = 6 and i = 7 are both frame 3.
            v[i] = static_cast<int16_t>(3000.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i / 2) / 16000.0));
        }
        return v;
    }

    // What the devices need of an engine, without its queue running.
    class BenchEngine : public IAudioDeviceEngine, public IEngineAudioFormat
    {
    public:
        // The map receives this object as its audio format. The base classes are already built at
        // this point, so the pointer is valid although the constructor is still running.
        BenchEngine() : _map(this)
        {
            std::vector<ConfigurationObjects::RtpMapEntry> list = RtpPayloadManager::defaultRtpMap();
            _map.updateMap(&list);
        }
        // This and the next two getters return addresses of members, so the engine keeps ownership
        // and has to outlive the devices that use it. The benchmarks declare it first for that
        // reason.
        TaskExecutor* getEngineTaskExecutor() override { return &_te; }
        ConfigurationObjects::EnginePolicy* getEnginePolicy() override { return &_policy; }
        RtpPayloadManager* getRtpPayloadManager() override { return &_map; }
        ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* s, size_t n) override
        {
            // The pool counts bytes and n counts 16-bit samples: a block of 1920 samples takes
            // 3840 bytes.
            return _pool.allocate(reinterpret_cast<const uint8_t*>(s), n * 2);
        }
        // The benchmarks register their targets directly on the input, so the subscription and
        // timer calls here do nothing.
        bool subscribeToAudioInput(AudioInput*, IAudioCapturedNotification*) override { return false; }
        void unsubscribeFromAudioInput(AudioInput*, IAudioCapturedNotification*) override {}
        void registerForCoreTimer(IHighResTimerNotification*, uint64_t) override {}
        void unregisterFromHigResTimer(IHighResTimerNotification*, uint64_t) override {}
        void onEngineAudioDeviceEvent(const char*) override {}
        // Rate and channel count must agree with the 16000 and 2 that the benchmarks set on the
        // devices and with the layout tone produces.
        int getInternalRate() const override { return 16000; }
        int getInternalChannels() const override { return 2; }

    private:
        ConfigurationObjects::EnginePolicy _policy;
        TaskExecutor _te;
        BufferPool _pool;
        // Declared last, so it is destroyed before the other members.
        RtpPayloadManager _map;
    };

    class Talker : public IAudioSource
    {
    public:
        // The tone is computed once here, so a poll costs a copy or a mix and no signal
        // generation.
        explicit Talker(double hz) : _samples(tone(TICK_SAMPLES, hz)) {}
        void getSourceAudioTraits(bool* muted, int* left, int* right, int* gain) override
        {
            *muted = false;
            *left = 100;
            *right = 100;
            *gain = 0;
        }
        // With mix set the samples are added to what p already holds; without it they overwrite
        // it. A caller therefore passes false for the first source of a block and true for later
        // ones.
        size_t pollSourceAudio(int16_t* p, size_t n, bool mix) override
        {
            // A request is capped at the stored 3200 samples and the actual count is returned.
            // Every poll starts again at the first sample.
            n = std::min(n, _samples.size());
            if (mix)
                AudioUtils::mixAudio(_samples.data(), p, n);
            else
                std::memcpy(p, _samples.data(), n * 2);
            return n;
        }

    private:
        std::vector<int16_t> _samples;
    };

    // Has no real device behind it: start and stop do nothing, and the benchmark pulls the blocks
    // itself.
    class TickSpeaker : public AudioOutput
    {
    public:
        bool startDevice() override { return true; }
        void stopDevice() override {}
        void onAudioPolled(ssize_t, void*, void*) override {}
    };

    void Mixer(benchmark::State& state)
    {
        BenchEngine engine;
        TickSpeaker speaker;
        speaker.setEngine(&engine);
        speaker.setEngineSamplingRate(16000);
        speaker.setEngineChannels(2);
        std::vector<std::unique_ptr<Talker>> talkers;
        for (int i = 0; i < state.range(0); i++)
        {
            // Each talker gets its own pitch, from 200 Hz up to 200 + 37 * 31 = 1347 Hz for the
            // last of 32. At a peak of 3000 each, 8 talkers reach at most 24000, while 32 can pass
            // the 16-bit limit and so bring in saturation.
            talkers.emplace_back(new Talker(200.0 + 37.0 * i));
            speaker.registerSource(talkers.back().get());
        }
        std::vector<int16_t> block(TICK_SAMPLES);
        for (auto _ : state)
        {
            benchmark::DoNotOptimize(speaker.direct_pollIntoV2(block.data(), block.size(), nullptr, nullptr));
        }
        // The speaker was given raw pointers, and the talkers, declared after it, are destroyed
        // before it. Unregistering first leaves it no pointer to a destroyed talker.
        speaker.unregisterAllSources();
    }
    BENCHMARK(Mixer)->Arg(1)->Arg(8)->Arg(32);

    // The bare mix: every talker added into one block with saturation.
    void BareMix(benchmark::State& state)
    {
        std::vector<std::unique_ptr<Talker>> talkers;
        for (int i = 0; i < state.range(0); i++)
        {
            talkers.emplace_back(new Talker(200.0 + 37.0 * i));
        }
        std::vector<int16_t> block(TICK_SAMPLES);
        for (auto _ : state)
        {
            std::memset(block.data(), 0, block.size() * 2);
            for (size_t i = 0; i < talkers.size(); i++)
            {
                // The first talker overwrites the block and the others are added to it, so one
                // talker costs a copy and 32 cost a copy and 31 mixes.
                talkers[i]->pollSourceAudio(block.data(), block.size(), i > 0);
            }
            benchmark::DoNotOptimize(block.data());
        }
    }
    BENCHMARK(BareMix)->Arg(1)->Arg(8)->Arg(32);

    class Subscriber : public IAudioCapturedNotification
    {
    public:
        Subscriber(uint32_t key, int framing) : _key(key), _framing(framing) {}
        bool onAudioCapturePreEncode(const int16_t*, size_t, AudioUtils::Vad::VadResult_t) override { return true; }
        void onEncodedAudioCaptured(const uint8_t*, size_t size, size_t, AudioUtils::Vad::VadResult_t) override
        {
            // Adds up the payload sizes and keeps no pointer to the payload, which may not outlive
            // the call.
            bytes += size;
        }
        // The key and the framing size say which encoding this target wants; two targets that
        // return the same pair ask for identical payloads.
        uint32_t onAudioCaptureQueryEncoderKey() override { return _key; }
        int onAudioCaptureQueryEncoderFramingSize() override { return _framing; }
        int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
        bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
        void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}
        size_t bytes = 0;

    private:
        uint32_t _key;
        int _framing;
    };

    class BenchInput : public AudioInput
    {
    public:
        using AudioInput::processCapturedBuffer;
    };

    void CaptureBlock(benchmark::State& state)
    {
        BenchEngine engine;
        BenchInput* input = new BenchInput();
        input->__add_a_reference();
        input->setEngine(&engine);
        input->setEngineSamplingRate(16000);
        input->setEngineChannels(2);
        AudioUtils::Vad* vad = new AudioUtils::Vad();
        vad->__add_a_reference();
        vad->initialize(16000, AudioUtils::Vad::vamDefault, 2);
        input->setVad(vad);
        // These settings, like the detector's above, are repeated in BareCaptureBlock; the two
        // must stay equal for the comparison to hold.
        input->createAgc(16000, 2, AudioUtils::Agc::adaptiveDigital, 0, 255, 25, false, 3);
        RtpPayloadManager* map = engine.getRtpPayloadManager();
        Subscriber opus(map->keyOfName("ctOpus16000"), 60);
        // Same key and framing as the first target, so three targets stand for two distinct
        // encodings, the number of encoders the bare run drives.
        Subscriber opus2(map->keyOfName("ctOpus16000"), 60);
        Subscriber g711(map->keyOfName("ctG711ulaw"), 20);
        bool isNew = false;
        bool error = false;
        for (Subscriber* s : {&opus, &opus2, &g711})
        {
            input->registerNotificationTarget(s, &isNew, &error);
        }
        std::vector<int16_t> block = tone(BLOCK_SAMPLES, 440.0);
        for (auto _ : state)
        {
            // A new buffer is taken from the pool for each pass, so its allocation is part of the
            // measured time. Adopting passes on the reference that came with the buffer.
            input->processCapturedBuffer(RefPtr<ReferencedBuffer>::adopt(
                engine.allocateInputAudioReferencedBuffer(block.data(), block.size())));
        }
        // The targets live on this function's stack, so they are removed before it returns. The
        // detector is then detached from the input before its reference is dropped.
        input->unregisterAllNotificationTargets();
        input->setVad(nullptr);
        vad->__release_a_reference();
        input->__release_a_reference();
    }
    BENCHMARK(CaptureBlock);

    // The same parts called directly: detector, gain control and the two encoders.
    void BareCaptureBlock(benchmark::State& state)
    {
        // Needed here for its payload map, which makes the encoders; the audio does not pass
        // through it.
        BenchEngine engine;
        AudioUtils::Vad vad;
        vad.initialize(16000, AudioUtils::Vad::vamDefault, 2);
        AudioUtils::Agc agc;
        agc.initialize(16000, 2, AudioUtils::Agc::adaptiveDigital, 0, 255, 25, false, 3);
        RtpPayloadManager* map = engine.getRtpPayloadManager();
        std::unique_ptr<IEncoder> opus(map->getEncoderByKey(map->keyOfName("ctOpus16000"), false));
        std::unique_ptr<IEncoder> g711(map->getEncoderByKey(map->keyOfName("ctG711ulaw"), false));
        // Framing is set before start, with the same 60 and 20 ms that the subscribers ask for.
        opus->setFramingMs(60);
        g711->setFramingMs(20);
        opus->start();
        g711->start();
        std::vector<int16_t> block = tone(BLOCK_SAMPLES, 440.0);
        std::vector<int16_t> work(BLOCK_SAMPLES);
        uint8_t payload[IEncoder::MAX_PAYLOAD_BYTES];
        for (auto _ : state)
        {
            // Gain control writes its result back into work, so each pass starts from a new copy;
            // otherwise the gain would be applied again to audio already raised.
            std::memcpy(work.data(), block.data(), block.size() * 2);
            // The detector runs before gain control, so its verdict rests on the level as
            // captured.
            AudioUtils::Vad::VadResult_t v = vad.process(work.data(), work.size());
            agc.feed(work.data(), work.size());
            size_t n = agc.extract(work.data(), work.size());
            for (IEncoder* e : {opus.get(), g711.get()})
            {
                // Both encoders get the same processed samples and the verdict. n is what gain
                // control actually returned, so nothing beyond its output is encoded.
                e->feed(work.data(), n, v);
                size_t samples = 0;
                // One block covers one 60 ms Opus payload and three 20 ms G.711 payloads, so a
                // single extract would not be enough.
                while (e->extract(payload, &samples) > 0)
                {
                    benchmark::DoNotOptimize(payload);
                }
            }
        }
        opus->stop();
        g711->stop();
    }
    BENCHMARK(BareCaptureBlock);
}

