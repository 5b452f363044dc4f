// The application's audio device calls through the engine: one 20 ms frame written to a microphone
// and delivered to a capture target, and the latency of one 20 ms read from a speaker while a talker
// plays (p50 and p99 as counters). Beside each, the same device driven directly on a queue of its
// own, without the engine's lookup.

#include "ApplicationMicrophone.h"
#include "ApplicationSpeaker.h"
#include "BufferPool.h"
#include "ConfigurationObjects.h"
#include "Engine.h"
#include "IAudioCapturedNotification.h"
#include "IAudioDeviceEngine.h"
#include "IAudioSource.h"
#include "IEngineAudioFormat.h"
#include "ReferencedBuffer.h"
#include "RefPtr.h"
#include "RtpPayloadManager.h"
#include "TaskExecutor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
    // Counts both channels, 320 per channel, so one frame is 1280 bytes wherever a size in bytes
    // is asked for.
    constexpr size_t FRAME_SAMPLES = 640;       // 20 ms at 16000 Hz stereo
    // Frames written before the writer waits for delivery. This bounds the backlog on the queue to
    // 50 frames, one second of audio.
    constexpr int BATCH = 50;

    // Stands in for the application's device control. Creation answers 1, the instance number the
    // benchmarks then pass with reads and writes; other operations answer 0.
    int adadCtl(int16_t, int16_t, SonvekAudioDeviceCtlOp_t op, uintptr_t)
    {
        return op == eadCreateInstance ? 1 : 0;
    }

    // Counts delivered samples so that a writer can tell when its frames have come through. The
    // count is atomic because delivery runs on the queue's thread while waitFor polls from the
    // benchmark's thread.
    class CountingTarget : public IAudioCapturedNotification
    {
    public:
        bool onAudioCapturePreEncode(const int16_t*, size_t n, AudioUtils::Vad::VadResult_t) override
        {
            samples.fetch_add(n);
            return false;
        }
        void onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) override {}
        uint32_t onAudioCaptureQueryEncoderKey() override { return 1; }
        int onAudioCaptureQueryEncoderFramingSize() override { return 20; }
        int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
        bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
        void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}
        // False when the samples did not all arrive within a bound that only a fault reaches.
        bool waitFor(uint64_t n)
        {
            // The deadline is fixed once, so slow progress does not extend it. The loop yields
            // instead of sleeping, which keeps a sleep's granularity out of the write timings.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (samples.load() < n)
            {
                if (std::chrono::steady_clock::now() > until)
                    return false;
                std::this_thread::yield();
            }
            return true;
        }
        std::atomic<uint64_t> samples{0};
    };

    // A source that never runs dry: it fills whatever length is asked for with a constant, so a
    // read costs the same on each pass and has audio to mix.
    class Talker : public IAudioSource
    {
    public:
        void getSourceAudioTraits(bool* m, int* l, int* r, int* g) override
        {
            *m = false;
            *l = 100;
            *r = 100;
            *g = 0;
        }
        size_t pollSourceAudio(int16_t* p, size_t n, bool) override
        {
            std::fill(p, p + n, static_cast<int16_t>(1000));
            return n;
        }
    };

    // The devices' engine reduced to a queue, a pool and the default codec map.
    class BareEngine : public IAudioDeviceEngine, public IEngineAudioFormat
    {
    public:
        // The map is declared last, so the queue, pool and policy already exist when it receives
        // this object. It is filled before the queue starts, so no task can see it half built.
        BareEngine() : _map(this)
        {
            std::vector<ConfigurationObjects::RtpMapEntry> list = RtpPayloadManager::defaultRtpMap();
            _map.updateMap(&list);
            _te.setName("bareQ");
            _te.start(TaskExecutor::DT_HIGHEST);
        }
        // Stopping here, before the members are destroyed, keeps a running task from touching the
        // pool or the map while they go away.
        ~BareEngine() override { _te.stop(); }
        TaskExecutor* getEngineTaskExecutor() override { return &_te; }
        ConfigurationObjects::EnginePolicy* getEnginePolicy() override { return &_policy; }
        RtpPayloadManager* getRtpPayloadManager() override { return &_map; }
        int getInternalRate() const override { return 16000; }
        int getInternalChannels() const override { return 2; }
        ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* s, size_t n) override
        {
            // The pool counts bytes and the caller counts samples: 640 samples become 1280 bytes.
            return _pool.allocate(reinterpret_cast<const uint8_t*>(s), n * 2);
        }
        // The target is registered before the start so that the first captured frame already has a
        // receiver. The answer is that of the start alone.
        bool subscribeToAudioInput(AudioInput* in, IAudioCapturedNotification* t) override
        {
            bool isNew = false;
            bool error = false;
            in->registerNotificationTarget(t, &isNew, &error);
            return in->start();
        }
        // Undoes the subscription in the same order, target first, so nothing is delivered to it
        // once the input stops.
        void unsubscribeFromAudioInput(AudioInput* in, IAudioCapturedNotification* t) override
        {
            bool existed = false;
            in->unregisterNotificationTarget(t, &existed);
            in->stop();
        }
        // Devices on this engine get no timer ticks; the benchmarks drive them by direct calls.
        void registerForCoreTimer(IHighResTimerNotification*, uint64_t) override {}
        void unregisterFromHigResTimer(IHighResTimerNotification*, uint64_t) override {}
        void onEngineAudioDeviceEvent(const char*) override {}

        // Public because the bare benchmarks submit to this queue and allocate from the pool
        // themselves.
        TaskExecutor _te;
        BufferPool _pool;
        ConfigurationObjects::EnginePolicy _policy;
        RtpPayloadManager _map;
    };

    // Starts an engine with hardware audio disabled, leaving the devices the benchmark registers.
    // The policy has to be set between initialization and start. The caller hands the engine to
    // endEngine.
    Engine* startedEngine()
    {
        Engine* e = new Engine();
        e->performInitialization();
        e->setPolicy(R"({"security":{"certificate":{"certificate":"c","key":"k"}},"audio":{"hardwareEnabled":false}})");
        e->start();
        return e;
    }

    void endEngine(Engine* e)
    {
        e->stop();
        e->performCleanup();
        delete e;
    }

    // A template, so the microphone and the speaker share one setup. Device and engine formats are
    // equal, 16000 Hz and two channels, so the two sides need no rate or channel conversion. Call
    // it before the device is subscribed to or read.
    template <typename T>
    void configure(T* d, IAudioDeviceEngine* engine)
    {
        d->setEngine(engine);
        d->setDeviceId(1);
        d->setInstanceId(1);
        d->setEngineSamplingRate(16000);
        d->setEngineChannels(2);
        d->setSamplingRate(16000);
        d->setChannels(2);
        d->setDeviceCtlFunc(&adadCtl);
    }

    // Sorts the caller's samples in place and picks by index: of 1000 samples, p50 is element 500
    // and p99 element 990. With no samples there is nothing to index, so no counters are set.
    void reportPercentiles(benchmark::State& state, std::vector<double>& us)
    {
        if (us.empty())
            return;
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}

static void BM_EngineWriteBufferPerFrame(benchmark::State& state)
{
    Engine* engine = startedEngine();
    const int16_t id = engine->audioDeviceRegister(
        R"({"samplingRate":16000,"channels":2,"direction":1,"isDefault":true})", &adadCtl);
    CountingTarget target;
    AudioInput* mic = nullptr;
    // Inputs are created and subscribed on the engine's queue. The call blocks until the task has
    // run, so capturing locals by reference is sound.
    engine->getTaskExecutor()->submitAndWait("bench", [&] {
        mic = engine->createAudioInput(id);
        engine->subscribeToAudioInput(mic, &target);
    });
    std::vector<int16_t> frame(FRAME_SAMPLES, 100);
    uint64_t written = 0;
    for (auto _ : state)
    {
        engine->audioDeviceWriteBuffer(id, 1, frame.data(), frame.size());
        written += FRAME_SAMPLES;
        // True after each 50 frames, that is at 32000, 64000 and so on samples. The timing
        // therefore covers delivery as well as the handing over of a frame.
        if (written % (FRAME_SAMPLES * BATCH) == 0 && !target.waitFor(written))
        {
            state.SkipWithError("frames were lost");
            break;
        }
    }
    // Waits for the last, partly filled batch, since the target lives on this stack and is about
    // to be detached.
    target.waitFor(written);
    engine->getTaskExecutor()->submitAndWait("bench", [&] {
        engine->unsubscribeFromAudioInput(mic, &target);
        engine->destroyAudioInput(mic);
    });
    endEngine(engine);
}
BENCHMARK(BM_EngineWriteBufferPerFrame);

static void BM_BareWriteBufferPerFrame(benchmark::State& state)
{
    BareEngine bare;
    CountingTarget target;
    // Declared after the engine and the target, so the microphone is released before either of
    // them is destroyed.
    RefPtr<ApplicationMicrophone> mic(new ApplicationMicrophone());
    configure(mic.get(), &bare);
    bare._te.submitAndWait("bench", [&] { bare.subscribeToAudioInput(mic.get(), &target); });
    std::vector<int16_t> frame(FRAME_SAMPLES, 100);
    ApplicationMicrophone* m = mic.get();
    uint64_t written = 0;
    for (auto _ : state)
    {
        RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(
            bare._pool.allocate(reinterpret_cast<const uint8_t*>(frame.data()), frame.size() * 2));
        // The task holds its own reference to the buffer, which keeps the samples alive after this
        // pass drops its own. The microphone goes in as a plain pointer because it outlives the
        // final wait.
        bare._te.submit("write", [m, rb] {
            m->readFrom(reinterpret_cast<const int16_t*>(rb->getBuffer()), rb->getSize() / 2);
        });
        written += FRAME_SAMPLES;
        if (written % (FRAME_SAMPLES * BATCH) == 0 && !target.waitFor(written))
        {
            state.SkipWithError("frames were lost");
            break;
        }
    }
    target.waitFor(written);
    bare._te.submitAndWait("bench", [&] { bare.unsubscribeFromAudioInput(mic.get(), &target); });
}
BENCHMARK(BM_BareWriteBufferPerFrame);

static void BM_EngineReadBufferLatency(benchmark::State& state)
{
    Engine* engine = startedEngine();
    const int16_t id = engine->audioDeviceRegister(R"({"samplingRate":16000,"channels":2,"direction":2})", &adadCtl);
    Talker talker;
    AudioOutput* spk = nullptr;
    // The speaker and its source are joined on the engine's queue, and parted there again before
    // the talker leaves scope.
    engine->getTaskExecutor()->submitAndWait("bench", [&] {
        spk = engine->createAudioOutput(id);
        spk->registerSource(&talker);
    });
    std::vector<int16_t> buffer(FRAME_SAMPLES);
    std::vector<double> us;
    for (auto _ : state)
    {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(engine->audioDeviceReadBuffer(id, 1, buffer.data(), buffer.size()));
        // The clock is read before push_back runs, so growth of the vector does not enter the
        // recorded latency.
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    reportPercentiles(state, us);
    engine->getTaskExecutor()->submitAndWait("bench", [&] {
        spk->unregisterSource(&talker);
        engine->destroyAudioOutput(spk);
    });
    endEngine(engine);
}
BENCHMARK(BM_EngineReadBufferLatency);

static void BM_BareReadBufferLatency(benchmark::State& state)
{
    BareEngine bare;
    Talker talker;
    // Released before the engine it points to, being declared after it.
    RefPtr<ApplicationSpeaker> spk(new ApplicationSpeaker());
    configure(spk.get(), &bare);
    bare._te.submitAndWait("bench", [&] { spk->registerSource(&talker); });
    std::vector<int16_t> buffer(FRAME_SAMPLES);
    std::vector<double> us;
    for (auto _ : state)
    {
        const auto t0 = std::chrono::steady_clock::now();
        // Called from the benchmark's thread, as an application would, while the source was
        // registered on the queue.
        benchmark::DoNotOptimize(spk->readInto(buffer.data(), buffer.size()));
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    reportPercentiles(state, us);
    // Source and speaker are shut down on the queue while it still runs; the engine's destructor
    // stops it afterwards.
    bare._te.submitAndWait("bench", [&] {
        spk->unregisterSource(&talker);
        spk->stop();
    });
}
BENCHMARK(BM_BareReadBufferLatency);
