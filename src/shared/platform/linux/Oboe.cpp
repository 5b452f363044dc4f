/*
 * Runs audio streams against a fake device whose speaker and microphone are files of raw 16-bit
 * samples. The builder checks the settings and makes a stream; a start gives it a thread that
 * calls the data callback once per 10 ms burst until the state changes, the callback ends the run
 * or a disconnect is injected. Streams report to one process-wide record, which also holds the
 * file paths, the failures to inject and the counters. Lock order is the record's lock first, then
 * a stream's _lock, so a stream reports only after releasing its own.
 */
#include "Oboe.h"

#include "OboeFakeDevice.h"
#include "Platform.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace
{
    // Both the thread's period and the size of a block follow from this, so frames pass at the
    // stream's sample rate.
    constexpr int BURST_MS = 10;

    struct FakeDevice
    {
        std::mutex lock;                        // guards every member
        std::string playbackFile;
        std::string captureFile;
        int openFailures = 0;
        int startFailures = 0;
        OboeFakeDevice::Stats_t stats;
        // Keyed by the Direction value; each successful open replaces the entry for its direction.
        std::map<int, oboe::StreamSettings_t> lastSettings;
        // Borrowed pointers: a stream's destructor removes its own entry before the object goes,
        // so those found here under the lock can be used.
        std::set<oboe::AudioStream*> running;
    };

    FakeDevice& device()
    {
        // Built on first use, which the language makes thread-safe.
        static FakeDevice d;
        return d;
    }

    struct FileCloser
    {
        void operator()(FILE* fp) const
        {
            if (fp != nullptr)
            {
                fclose(fp);
            }
        }
    };

    // Loads the whole capture file into memory. An empty path or a file that can't be opened gives
    // an empty vector, which the audio thread plays as silence.
    std::vector<int16_t> readCapture(const std::string& path)
    {
        std::vector<int16_t> samples;
        if (path.empty())
        {
            return samples;
        }
        std::unique_ptr<FILE, FileCloser> fp(fopen(path.c_str(), "rb"));
        if (!fp)
        {
            return samples;
        }
        int16_t chunk[4096];
        size_t n;
        // fread counts whole samples, so an odd byte at the end of the file is dropped.
        while ((n = fread(chunk, sizeof(int16_t), 4096, fp.get())) > 0)
        {
            samples.insert(samples.end(), chunk, chunk + n);
        }
        return samples;
    }
}

namespace oboe
{
    const char* convertToText(Result result)
    {
        switch (result)
        {
        case Result::OK:
            return "OK";
        case Result::ErrorDisconnected:
            return "ErrorDisconnected";
        case Result::ErrorIllegalArgument:
            return "ErrorIllegalArgument";
        case Result::ErrorInvalidState:
            return "ErrorInvalidState";
        case Result::ErrorUnavailable:
            return "ErrorUnavailable";
        case Result::ErrorClosed:
            return "ErrorClosed";
        }
        // Reached by a value cast from a number outside the enumerators; with no default case, a
        // compiler can warn of an enumerator left out above.
        return "Unrecognized result";
    }

    const char* convertToText(Direction direction)
    {
        return direction == Direction::Input ? "Input" : "Output";
    }

    Result AudioStreamBuilder::openStream(std::shared_ptr<AudioStream>& stream)
    {
        // Cleared first, so after any error the caller holds no stream from an earlier open.
        stream.reset();
        // Asked before the settings are checked, so an injected failure is used up even by an open
        // whose settings are invalid.
        if (OboeFakeDevice::takeOpenFailure())
        {
            return Result::ErrorUnavailable;
        }
        if (_s.sampleRate <= 0 || _s.channelCount <= 0 || _s.callback == nullptr ||
            (_s.format != AudioFormat::I16 && _s.format != AudioFormat::Unspecified))
        {
            return Result::ErrorIllegalArgument;
        }
        StreamSettings_t opened = _s;
        // An unspecified format becomes I16, so getFormat and the recorded settings show what the
        // callback will really get.
        opened.format = AudioFormat::I16;
        stream = std::make_shared<AudioStream>(opened);
        OboeFakeDevice::onOpened(opened);
        return Result::OK;
    }

    AudioStream::AudioStream(const StreamSettings_t& settings) : _s(settings)
    {
        // Integer division: 48000 Hz gives 480 frames and 44100 gives 441, while 22050 gives 220,
        // the half frame being dropped.
        _framesPerBurst = _s.sampleRate * BURST_MS / 1000;
    }

    AudioStream::~AudioStream()
    {
        {
            std::lock_guard<std::mutex> g(_lock);
            if (_state == StreamState::Started)
            {
                // Only a running stream needs changing: the other states already make the audio
                // thread leave its loop.
                _state = StreamState::Stopped;
            }
        }
        _wake.notify_all();
        joinAudioThread();
        OboeFakeDevice::onStopped(this);
    }

    StreamState AudioStream::getState()
    {
        std::lock_guard<std::mutex> g(_lock);
        return _state;
    }

    Result AudioStream::requestStart()
    {
        {
            std::lock_guard<std::mutex> g(_lock);
            if (_state != StreamState::Open && _state != StreamState::Stopped)
            {
                // Starting a running stream succeeds without a second thread; a closed or
                // disconnected one can't be started again.
                return _state == StreamState::Started ? Result::OK : Result::ErrorInvalidState;
            }
        }
        // The thread of an earlier run may still be finishing, and assigning to a joinable
        // std::thread would terminate the process.
        joinAudioThread();
        if (OboeFakeDevice::takeStartFailure())
        {
            return Result::ErrorUnavailable;
        }
        {
            std::lock_guard<std::mutex> g(_lock);
            // Set before the thread exists, as its first wait would otherwise find the stream not
            // started and return at once. Clearing the request keeps a disconnect injected before
            // this start from ending the new run.
            _state = StreamState::Started;
            _disconnectRequested = false;
        }
        OboeFakeDevice::onStarted(this);
        std::lock_guard<std::mutex> j(_joinLock);
        _thread = std::thread(&AudioStream::audioThread, this);
        return Result::OK;
    }

    // Doesn't wait for the audio thread, so a callback may still be in progress on return; stop()
    // adds the wait.
    Result AudioStream::requestStop()
    {
        {
            std::lock_guard<std::mutex> g(_lock);
            if (_state == StreamState::Closed || _state == StreamState::Disconnected)
            {
                return Result::ErrorClosed;
            }
            _state = StreamState::Stopped;
        }
        _wake.notify_all();
        OboeFakeDevice::onStopped(this);
        return Result::OK;
    }

    Result AudioStream::stop(int64_t)
    {
        Result r = requestStop();
        // Joined even when the request was refused, so a stop from another thread during a
        // disconnect returns after the error callbacks have finished.
        joinAudioThread();
        return r;
    }

    Result AudioStream::close()
    {
        {
            std::lock_guard<std::mutex> g(_lock);
            // A stream closed by a disconnect also answers ErrorClosed here, and onClosed isn't
            // called for it.
            if (_state == StreamState::Closed || _state == StreamState::Disconnected)
            {
                return Result::ErrorClosed;
            }
            _state = StreamState::Closed;
        }
        _wake.notify_all();
        joinAudioThread();
        OboeFakeDevice::onClosed(this);
        return Result::OK;
    }

    ResultWithValue<int32_t> AudioStream::getAvailableFrames()
    {
        std::lock_guard<std::mutex> g(_lock);
        if (_state != StreamState::Started)
        {
            return ResultWithValue<int32_t>(Result::ErrorInvalidState);
        }
        return ResultWithValue<int32_t>(_framesPerBurst);
    }

    void AudioStream::injectDisconnect()
    {
        {
            std::lock_guard<std::mutex> g(_lock);
            // Only leaves a request. The caller holds the fake device's lock, which the disconnect
            // handling takes itself, so that work belongs to the audio thread.
            _disconnectRequested = true;
        }
        _wake.notify_all();
    }

    // A stop that comes from the stream's own callbacks must not wait for itself.
    void AudioStream::joinAudioThread()
    {
        // Call without _lock held: the audio thread needs it to see the new state and leave.
        std::lock_guard<std::mutex> j(_joinLock);
        if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id())
        {
            _thread.join();
        }
        else if (_thread.joinable())
        {
            // Leaves _thread no longer joinable, so a later start can assign to it.
            _thread.detach();
        }
    }

    void AudioStream::audioThread()
    {
        PlatformMarkLibraryThread();
        // Samples across all channels: 480 frames in stereo are 960.
        const size_t frameSamples = static_cast<size_t>(_framesPerBurst) * static_cast<size_t>(_s.channelCount);
        std::vector<int16_t> block(frameSamples, 0);
        std::unique_ptr<FILE, FileCloser> playback;
        std::vector<int16_t> capture;
        size_t captureAt = 0;
        if (_s.direction == Direction::Output)
        {
            std::string path = OboeFakeDevice::getPlaybackFile();
            if (!path.empty())
            {
                // Appends, so successive runs add to one recording. The path is read once per run;
                // a change takes effect at the next start.
                playback.reset(fopen(path.c_str(), "ab"));
            }
        }
        else
        {
            capture = readCapture(OboeFakeDevice::getCaptureFile());
        }

        auto next = std::chrono::steady_clock::now();
        for (;;)
        {
            // The deadline advances from the previous one, not from now, so time spent in the
            // callback doesn't add up: after 4 ms of work the wait is 6 ms, and a late thread
            // catches up without waiting.
            next += std::chrono::milliseconds(BURST_MS);
            {
                std::unique_lock<std::mutex> g(_lock);
                // Running into the deadline is the normal case; the predicate is true only when
                // the loop has to end.
                _wake.wait_until(g, next, [this] { return _state != StreamState::Started || _disconnectRequested; });
                // A stop or close that came first wins: the stream then ends without error
                // callbacks.
                if (_disconnectRequested && _state == StreamState::Started)
                {
                    _state = StreamState::Disconnected;
                    break;
                }
                if (_state != StreamState::Started)
                {
                    return;
                }
            }

            if (_s.direction == Direction::Input)
            {
                for (size_t i = 0; i < frameSamples; i++)
                {
                    // The capture repeats end to end: with 1000 samples and blocks of 480, the
                    // third block takes samples 960 to 999 and then goes on from 0.
                    block[i] = capture.empty() ? 0 : capture[captureAt];
                    captureAt = capture.empty() ? 0 : (captureAt + 1) % capture.size();
                }
            }
            // Called with no lock held, so the callback may query or stop its own stream. The
            // block isn't cleared between bursts; an output callback has to fill it all.
            DataCallbackResult r = _s.callback->onAudioReady(this, block.data(), _framesPerBurst);
            if (_s.direction == Direction::Output && playback)
            {
                fwrite(block.data(), sizeof(int16_t), frameSamples, playback.get());
                // Flushed per burst, so the file can be read while the stream still runs.
                fflush(playback.get());
            }
            OboeFakeDevice::onFrames(_s.direction, static_cast<uint64_t>(_framesPerBurst));
            // Tested after the write and the count, so the block handed over with the final answer
            // is still played.
            if (r != DataCallbackResult::Continue)
            {
                std::lock_guard<std::mutex> g(_lock);
                _state = StreamState::Stopped;
                return;
            }
        }

        // The device went away: the stream is closed under its user, who hears of it twice.
        OboeFakeDevice::onDisconnected();
        // The state is Disconnected during this call and Closed during the second; in both,
        // requestStop and close answer ErrorClosed.
        _s.callback->onErrorBeforeClose(this, Result::ErrorDisconnected);
        {
            std::lock_guard<std::mutex> g(_lock);
            _state = StreamState::Closed;
        }
        OboeFakeDevice::onStopped(this);
        _s.callback->onErrorAfterClose(this, Result::ErrorDisconnected);
    }
}

namespace OboeFakeDevice
{
    void reset()
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        d.playbackFile.clear();
        d.captureFile.clear();
        d.openFailures = 0;
        d.startFailures = 0;
        d.stats = Stats_t();
        d.stats.runningOutputs = 0;
        d.stats.runningInputs = 0;
        d.lastSettings.clear();
        // Streams still running outlive a reset and will lower these counters when they stop, so
        // they are counted again from the set.
        for (oboe::AudioStream* s : d.running)
        {
            (s->getDirection() == oboe::Direction::Output ? d.stats.runningOutputs : d.stats.runningInputs)++;
        }
    }

    void setPlaybackFile(const std::string& path)
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        d.playbackFile = path;
    }

    void setCaptureFile(const std::string& path)
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        d.captureFile = path;
    }

    void failNextOpens(int count)
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        // Replaces what was left of an earlier count; zero or less injects nothing.
        d.openFailures = count;
    }

    void failNextStarts(int count)
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        d.startFailures = count;
    }

    void disconnect(oboe::Direction direction)
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        for (oboe::AudioStream* s : d.running)
        {
            if (s->getDirection() == direction)
            {
                // Returns before the streams have disconnected: each one notices on its own
                // thread. Holding the lock keeps a stream from being destroyed during the walk.
                s->injectDisconnect();
            }
        }
    }

    Stats_t getStats()
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        return d.stats;
    }

    oboe::StreamSettings_t getLastSettings(oboe::Direction direction)
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        auto it = d.lastSettings.find(static_cast<int>(direction));
        // With no open in that direction since the last reset, the result is default settings,
        // whose direction is Output whichever was asked for.
        return it != d.lastSettings.end() ? it->second : oboe::StreamSettings_t();
    }

    bool takeOpenFailure()
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        // Test and decrement share one lock, so a count of 2 fails exactly two opens, even from
        // several threads, and the third goes on.
        if (d.openFailures > 0)
        {
            d.openFailures--;
            d.stats.openFailures++;
            return true;
        }
        return false;
    }

    bool takeStartFailure()
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        if (d.startFailures > 0)
        {
            d.startFailures--;
            d.stats.startFailures++;
            return true;
        }
        return false;
    }

    void onOpened(const oboe::StreamSettings_t& settings)
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        d.stats.opens++;
        d.lastSettings[static_cast<int>(settings.direction)] = settings;
    }

    void onStarted(oboe::AudioStream* stream)
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        d.stats.starts++;
        // The running counter moves only when the stream is new to the set, keeping it equal to
        // the set's streams in that direction; starts counts every call.
        if (d.running.insert(stream).second)
        {
            (stream->getDirection() == oboe::Direction::Output ? d.stats.runningOutputs : d.stats.runningInputs)++;
        }
    }

    void onStopped(oboe::AudioStream* stream)
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        // A repeat finds nothing to erase, so a stop followed by the destructor counts once, and a
        // stream never started counts not at all.
        if (d.running.erase(stream) > 0)
        {
            d.stats.stops++;
            (stream->getDirection() == oboe::Direction::Output ? d.stats.runningOutputs : d.stats.runningInputs)--;
        }
    }

    void onClosed(oboe::AudioStream* stream)
    {
        (void)stream;
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        d.stats.closes++;
    }

    void onDisconnected()
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        d.stats.disconnects++;
    }

    void onFrames(oboe::Direction direction, uint64_t frames)
    {
        FakeDevice& d = device();
        // Counts frames, not samples: a 480-frame stereo burst adds 480.
        std::lock_guard<std::mutex> g(d.lock);
        (direction == oboe::Direction::Output ? d.stats.framesPlayed : d.stats.framesCaptured) += frames;
    }

    std::string getPlaybackFile()
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        return d.playbackFile;
    }

    std::string getCaptureFile()
    {
        FakeDevice& d = device();
        std::lock_guard<std::mutex> g(d.lock);
        return d.captureFile;
    }
}
