#pragma once

// An application as the engine's device calls see it: an audio device host answering the engine's
// control calls, capture targets, a test voice for speakers and the recording events.

#include "EngineTestSupport.h"

#include "AudioInput.h"
#include "AudioOutput.h"
#include "IAudioCapturedNotification.h"
#include "IAudioRecordingNotifications.h"
#include "IAudioSource.h"
#include "NetTestSupport.h"
#include "SonvekAudioDevice.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace EngineDeviceTest
{
    // The application's side of its audio devices: hands out instance ids, answers starts and
    // records every call. Process-wide, as the callback is a plain function.
    class AdadHost
    {
    public:
        struct Call
        {
            int16_t deviceId;
            int16_t instanceId;
            SonvekAudioDeviceCtlOp_t op;
        };

        static AdadHost& get()
        {
            static AdadHost h;
            return h;
        }

        static int ctl(int16_t deviceId, int16_t instanceId, SonvekAudioDeviceCtlOp_t op, uintptr_t)
        {
            AdadHost& h = get();
            std::lock_guard<std::mutex> g(h._m);
            h._calls.push_back(Call{deviceId, instanceId, op});
            switch (op)
            {
                case eadCreateInstance:
                    return h._nextInstance > 0 ? h._nextInstance++ : h._nextInstance;
                case eadStart:
                    return h._startResult;
                default:
                    return 0;
            }
        }

        void reset(int firstInstance = 1, int startResult = 0)
        {
            std::lock_guard<std::mutex> g(_m);
            _calls.clear();
            _nextInstance = firstInstance;
            _startResult = startResult;
        }

        void setNextInstance(int n)
        {
            std::lock_guard<std::mutex> g(_m);
            _nextInstance = n;
        }

        std::vector<Call> calls()
        {
            std::lock_guard<std::mutex> g(_m);
            return _calls;
        }

        size_t count(SonvekAudioDeviceCtlOp_t op)
        {
            std::lock_guard<std::mutex> g(_m);
            return static_cast<size_t>(std::count_if(_calls.begin(), _calls.end(), [op](const Call& c) { return c.op == op; }));
        }

    private:
        std::mutex _m;
        std::vector<Call> _calls;
        int _nextInstance = 1;
        int _startResult = 0;
    };

    inline std::string adadJson(int rate, int channels, int direction, bool isDefault, const char* name = "app")
    {
        return std::string("{\"samplingRate\":") + std::to_string(rate) + ",\"channels\":" + std::to_string(channels) +
               ",\"direction\":" + std::to_string(direction) + ",\"isDefault\":" + (isDefault ? "true" : "false") +
               ",\"name\":\"" + name + "\",\"deviceId\":999,\"isAdad\":false}";
    }

    // A capture target that counts what reaches it and keeps the samples.
    class Target : public IAudioCapturedNotification
    {
    public:
        explicit Target(uint32_t key = 1, int framingMs = 20) : _key(key), _framing(framingMs) {}

        bool onAudioCapturePreEncode(const int16_t* samples, size_t n, AudioUtils::Vad::VadResult_t) override
        {
            std::lock_guard<std::mutex> g(_m);
            blocks++;
            if (keepSamples)
                received.insert(received.end(), samples, samples + n);
            sampleCount += n;
            return true;
        }
        void onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) override
        {
            std::lock_guard<std::mutex> g(_m);
            payloads++;
        }
        uint32_t onAudioCaptureQueryEncoderKey() override { return _key; }
        int onAudioCaptureQueryEncoderFramingSize() override { return _framing; }
        int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
        bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
        void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}

        template <typename F>
        auto read(F f)
        {
            std::lock_guard<std::mutex> g(_m);
            return f();
        }

        bool keepSamples = false;
        size_t blocks = 0;
        size_t sampleCount = 0;
        size_t payloads = 0;
        std::vector<int16_t> received;

    private:
        std::mutex _m;
        uint32_t _key;
        int _framing;
    };

    // A talker whose samples count up from 1, so a reader can check order and continuity.
    class RampSource : public IAudioSource
    {
    public:
        void getSourceAudioTraits(bool* muted, int* left, int* right, int* gain) override
        {
            *muted = false;
            *left = 100;
            *right = 100;
            *gain = 0;
        }
        size_t pollSourceAudio(int16_t* p, size_t n, bool mix) override
        {
            for (size_t i = 0; i < n; i++)
            {
                int16_t v = static_cast<int16_t>((_next++ % 30000) + 1);
                p[i] = mix ? static_cast<int16_t>(p[i] + v) : v;
            }
            return n;
        }

    private:
        std::atomic<uint64_t> _next{0};
    };

    class RecordingEvents : public IAudioRecordingNotifications
    {
    public:
        void onAudioRecordingStarted(const char* id, const char*) override { add("started:" + std::string(id)); }
        void onAudioRecordingFailed(const char* id, const char*) override { add("failed:" + std::string(id)); }
        void onAudioRecordingEnded(const char* id, const char*) override { add("ended:" + std::string(id)); }

        std::vector<std::string> all()
        {
            std::lock_guard<std::mutex> g(_m);
            return _events;
        }
        bool waitFor(size_t n)
        {
            return EngineTest::eventually([&] { return all().size() >= n; });
        }

    private:
        void add(const std::string& e)
        {
            std::lock_guard<std::mutex> g(_m);
            _events.push_back(e);
        }
        std::mutex _m;
        std::vector<std::string> _events;
    };

    // An engine with a policy applied and started.
    class StartedEngineFixture : public EngineTest::EngineFixture
    {
    protected:
        void SetUp() override
        {
            EngineFixture::SetUp();
            AdadHost::get().reset();
        }

        void startWith(const std::string& members)
        {
            ASSERT_TRUE(engine->setPolicy(EngineTest::policyWith(members).c_str()));
            ASSERT_TRUE(engine->start());
        }

        // Lets every task queued so far, and what those tasks queue in turn, run.
        void drainEngineQueue()
        {
            onEngineQueue([] {});
            onEngineQueue([] {});
            onEngineQueue([] {});
        }

        AudioInput* createInput(int id)
        {
            AudioInput* ai = nullptr;
            onEngineQueue([&] { ai = engine->createAudioInput(id); });
            return ai;
        }
        AudioOutput* createOutput(int id)
        {
            AudioOutput* ao = nullptr;
            onEngineQueue([&] { ao = engine->createAudioOutput(id); });
            return ao;
        }
        void destroyInput(AudioInput* ai)
        {
            onEngineQueue([&] { engine->destroyAudioInput(ai); });
        }
        void destroyOutput(AudioOutput* ao)
        {
            onEngineQueue([&] { engine->destroyAudioOutput(ao); });
        }
        bool subscribe(AudioInput* ai, IAudioCapturedNotification* t)
        {
            bool ok = false;
            onEngineQueue([&] { ok = engine->subscribeToAudioInput(ai, t); });
            return ok;
        }
        void unsubscribe(AudioInput* ai, IAudioCapturedNotification* t)
        {
            onEngineQueue([&] { engine->unsubscribeFromAudioInput(ai, t); });
        }
    };
}
