#pragma once

// The part of the Android stream library that the Android audio devices use, for a machine that has
// no such library: a stream builder, streams that start, stop, close and report their available
// frames, and the data and error callbacks. A started stream is driven by a thread of its own at the
// pace of real audio, over a fake device backed by files (OboeFakeDevice.h).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace oboe
{
    constexpr int32_t kUnspecified = 0;

    enum class Result : int32_t
    {
        OK = 0,
        ErrorDisconnected = -1,
        ErrorIllegalArgument = -2,
        ErrorInvalidState = -3,
        ErrorUnavailable = -4,
        ErrorClosed = -5
    };

    enum class Direction : int32_t
    {
        Output = 0,
        Input = 1
    };

    enum class AudioFormat : int32_t
    {
        Invalid = -1,
        Unspecified = 0,
        I16 = 1
    };

    enum class DataCallbackResult : int32_t
    {
        Continue = 0,
        Stop = 1
    };

    enum class ChannelCount : int32_t
    {
        Unspecified = 0,
        Mono = 1,
        Stereo = 2
    };

    enum class AudioApi : int32_t
    {
        Unspecified = 0,
        OpenSLES = 1,
        AAudio = 2
    };

    enum class SampleRateConversionQuality : int32_t
    {
        None = 0,
        Fastest = 1,
        Low = 2,
        Medium = 3,
        High = 4,
        Best = 5
    };

    enum class SessionId : int32_t
    {
        None = -1,
        Allocate = 0
    };

    // Values the policy holds are passed through as they are.
    enum class SharingMode : int32_t
    {
    };
    enum class PerformanceMode : int32_t
    {
    };
    enum class Usage : int32_t
    {
    };
    enum class ContentType : int32_t
    {
    };
    enum class InputPreset : int32_t
    {
    };

    enum class StreamState : int32_t
    {
        Open = 0,
        Started = 1,
        Stopped = 2,
        Disconnected = 3,
        Closed = 4
    };

    const char* convertToText(Result result);
    const char* convertToText(Direction direction);

    template <typename T>
    class ResultWithValue
    {
    public:
        explicit ResultWithValue(T value) : _value(value), _error(Result::OK) {}
        explicit ResultWithValue(Result error) : _value(), _error(error) {}
        explicit operator bool() const { return _error == Result::OK; }
        T value() const { return _value; }
        Result error() const { return _error; }

    private:
        T _value;
        Result _error;
    };

    class AudioStream;

    class AudioStreamCallback
    {
    public:
        virtual ~AudioStreamCallback() = default;
        // On the stream's audio thread: fill (output) or take (input) numFrames frames.
        virtual DataCallbackResult onAudioReady(AudioStream* stream, void* audioData, int32_t numFrames) = 0;
        virtual void onErrorBeforeClose(AudioStream*, Result) {}
        virtual void onErrorAfterClose(AudioStream*, Result) {}
    };

    // What a stream is opened with.
    struct StreamSettings_t
    {
        Direction direction = Direction::Output;
        AudioStreamCallback* callback = nullptr;
        int32_t deviceId = kUnspecified;
        int32_t sampleRate = kUnspecified;
        int32_t channelCount = kUnspecified;
        AudioFormat format = AudioFormat::Unspecified;
        AudioApi audioApi = AudioApi::Unspecified;
        SharingMode sharingMode = SharingMode(0);
        PerformanceMode performanceMode = PerformanceMode(0);
        Usage usage = Usage(0);
        ContentType contentType = ContentType(0);
        InputPreset inputPreset = InputPreset(0);
        SessionId sessionId = SessionId::None;
        bool channelConversionAllowed = true;
        bool formatConversionAllowed = true;
        SampleRateConversionQuality sampleRateConversionQuality = SampleRateConversionQuality::None;
    };

    class AudioStreamBuilder
    {
    public:
        AudioStreamBuilder* setDirection(Direction v) { _s.direction = v; return this; }
        AudioStreamBuilder* setCallback(AudioStreamCallback* v) { _s.callback = v; return this; }
        AudioStreamBuilder* setDeviceId(int32_t v) { _s.deviceId = v; return this; }
        AudioStreamBuilder* setSampleRate(int32_t v) { _s.sampleRate = v; return this; }
        AudioStreamBuilder* setChannelCount(int32_t v) { _s.channelCount = v; return this; }
        AudioStreamBuilder* setChannelCount(ChannelCount v) { _s.channelCount = static_cast<int32_t>(v); return this; }
        AudioStreamBuilder* setFormat(AudioFormat v) { _s.format = v; return this; }
        AudioStreamBuilder* setAudioApi(AudioApi v) { _s.audioApi = v; return this; }
        AudioStreamBuilder* setSharingMode(SharingMode v) { _s.sharingMode = v; return this; }
        AudioStreamBuilder* setPerformanceMode(PerformanceMode v) { _s.performanceMode = v; return this; }
        AudioStreamBuilder* setUsage(Usage v) { _s.usage = v; return this; }
        AudioStreamBuilder* setContentType(ContentType v) { _s.contentType = v; return this; }
        AudioStreamBuilder* setInputPreset(InputPreset v) { _s.inputPreset = v; return this; }
        AudioStreamBuilder* setSessionId(SessionId v) { _s.sessionId = v; return this; }
        AudioStreamBuilder* setChannelConversionAllowed(bool v) { _s.channelConversionAllowed = v; return this; }
        AudioStreamBuilder* setFormatConversionAllowed(bool v) { _s.formatConversionAllowed = v; return this; }
        AudioStreamBuilder* setSampleRateConversionQuality(SampleRateConversionQuality v)
        {
            _s.sampleRateConversionQuality = v;
            return this;
        }

        const StreamSettings_t& getSettings() const { return _s; }

        // A stream in state Open, or an error (the fake device may be told to refuse).
        Result openStream(std::shared_ptr<AudioStream>& stream);

    private:
        StreamSettings_t _s;
    };

    class AudioStream
    {
    public:
        explicit AudioStream(const StreamSettings_t& settings);
        ~AudioStream();
        AudioStream(const AudioStream&) = delete;
        AudioStream& operator=(const AudioStream&) = delete;

        Result requestStart();
        Result requestStop();
        // Stops and waits for the audio thread; the timeout is not used.
        Result stop(int64_t timeoutNanoseconds);
        Result close();
        // Frames queued in the device (one burst while running).
        ResultWithValue<int32_t> getAvailableFrames();

        Direction getDirection() const { return _s.direction; }
        int32_t getChannelCount() const { return _s.channelCount; }
        int32_t getSampleRate() const { return _s.sampleRate; }
        int32_t getDeviceId() const { return _s.deviceId; }
        AudioApi getAudioApi() const { return _s.audioApi; }
        int32_t getSessionId() const { return static_cast<int32_t>(_s.sessionId); }
        AudioFormat getFormat() const { return _s.format; }
        int32_t getFramesPerBurst() const { return _framesPerBurst; }
        StreamState getState();

        // Called by the fake device: the stream loses its device on its audio thread.
        void injectDisconnect();

    private:
        void audioThread();
        void joinAudioThread();

        StreamSettings_t _s;
        int32_t _framesPerBurst = 0;
        std::mutex _lock;                       // guards _state and _disconnectRequested
        std::condition_variable _wake;
        StreamState _state = StreamState::Open;
        bool _disconnectRequested = false;
        std::thread _thread;
        std::mutex _joinLock;                   // serialises joins of _thread
    };
}
