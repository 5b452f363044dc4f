/*
 * Fills an Oboe output stream by polling the output path for each block. onAudioReady polls into
 * the stream's own buffer and waits on _threadWakeup until onAudioPolled signals that the block is
 * there. _running, _faultTs and _inStartup are shared by these paths and decide between a poll and
 * silence. stopDevice clears the flag, wakes a waiting callback and cancels queued work before it
 * closes the stream, so nothing writes into a buffer that is gone.
 */
#include "AndroidSpeaker.h"

#include "AndroidStreamSettings.h"
#include "IAudioDeviceEngine.h"
#include "Log.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"

#include <cstring>

namespace
{
    const char* const TAG = "AndroidSpeaker";
    // How often a callback waiting for its block looks whether the speaker was stopped meanwhile.
    constexpr int CALLBACK_WAIT_SLICE_MS = 20;
}

AndroidSpeaker::~AndroidSpeaker()
{
    stopDevice();
}

// Common exit for a failed open or start. stopDevice returns at once if _running was never set, as
// after a failed open, and closes the stream otherwise. The fault time recorded here makes
// onAudioReady play silence while it is nonzero.
bool AndroidSpeaker::failStart()
{
    stopDevice();
    _inStartup = false;
    _faultTs.store(Utils::getTickMs());
    return false;
}

bool AndroidSpeaker::startDevice()
{
    if (_running.load())
    {
        return true;
    }
    AudioOutput::start();
    _allowRestart = false;

    int channels = _descriptor.channels;
    // Only 1 and 2 match Oboe's mono and stereo values in the cast below. No stream exists yet, so
    // this exit has nothing to close.
    if (channels != 1 && channels != 2)
    {
        LOG_E(TAG, "invalid channel count %d", channels);
        _faultTs.store(Utils::getTickMs());
        _inStartup = false;
        return false;
    }
    _playbackChannelCount = static_cast<oboe::ChannelCount>(channels);

    oboe::AudioStreamBuilder builder;
    AndroidStreamSettings::prepare(builder, oboe::Direction::Output, this, *this, _playbackDeviceId,
                                   getEngineAudioPolicy(), TAG);
    builder.setChannelCount(_playbackChannelCount)->setFormat(_playbackFormat);
    oboe::Result r = builder.openStream(_playbackStream);
    if (r != oboe::Result::OK || !_playbackStream)
    {
        LOG_F(TAG, "Failed to create playback stream. Error: %s", oboe::convertToText(r));
        _playbackStream.reset();
        return failStart();
    }
    // Has to be set before requestStart: if that fails, failStart relies on stopDevice, which
    // would return early on a false flag and leave the stream open.
    _running.store(true);
    LOG_D(TAG, "open result: channeCount=%d, sampleRate=%d", _playbackStream->getChannelCount(),
          _playbackStream->getSampleRate());

    r = _playbackStream->requestStart();
    if (r != oboe::Result::OK)
    {
        LOG_F(TAG, "Error starting stream. %s", oboe::convertToText(r));
        return failStart();
    }
    _allowRestart = true;
    _running.store(true);
    // Until this is cleared, callbacks of the started stream deliver silence instead of polling.
    _inStartup = false;
    return true;
}

void AndroidSpeaker::stopDevice()
{
    if (!_running.load())
    {
        return;
    }
    _allowRestart = false;
    _running.store(false);
    // Ends the wait of a callback that still expects its block, before the stream is stopped
    // below.
    _threadWakeup.notify();
    // A block request still queued for the engine would mix into the stream's buffer after the
    // stream is gone.
    if (_pEngine != nullptr && _pEngine->getEngineTaskExecutor() != nullptr)
    {
        _pEngine->getEngineTaskExecutor()->cancelLambda(reinterpret_cast<uintptr_t>(this));
    }
    if (_playbackStream)
    {
        oboe::Result r = _playbackStream->stop(0);
        if (r != oboe::Result::OK)
        {
            LOG_W(TAG, "Error stopping stream. %s", oboe::convertToText(r));
        }
        r = _playbackStream->close();
        if (r != oboe::Result::OK)
        {
            LOG_W(TAG, "Error closing stream. %s", oboe::convertToText(r));
        }
        _playbackStream.reset();
    }
}

oboe::DataCallbackResult AndroidSpeaker::onAudioReady(oboe::AudioStream* stream, void* audioData, int32_t numFrames)
{
    size_t samples = static_cast<size_t>(numFrames) * static_cast<size_t>(_descriptor.channels);
    if (!_running.load() || _faultTs.load() != 0 || _inStartup)
    {
        // The silence is sized by the stream's own channel count: 480 stereo frames are 480 * 2 *
        // 2 = 1920 bytes.
        std::memset(audioData, 0, static_cast<size_t>(numFrames) * static_cast<size_t>(stream->getChannelCount()) *
                                      sizeof(int16_t));
    }
    else
    {
        // A signal left from an earlier block would end the wait before this one is written. The
        // reset comes before the poll because the answer may arrive during the call, and a later
        // reset would lose it.
        _threadWakeup.reset();
        pollIntoV2(static_cast<int16_t*>(audioData), samples, nullptr, nullptr);
        // A stop that slips in between the check above and the poll leaves nobody to signal: the
        // wait gives up once the speaker no longer runs.
        while (!_threadWakeup.waitFor(CALLBACK_WAIT_SLICE_MS))
        {
            if (!_running.load())
            {
                break;
            }
        }
        _threadWakeup.reset();
    }
    oboe::ResultWithValue<int32_t> available = stream->getAvailableFrames();
    // A failed query or a count of zero is reported as -1.
    setQueuedSampleCount((available && available.value() > 0) ? available.value() : -1);
    return oboe::DataCallbackResult::Continue;
}

// Releases the callback waiting in onAudioReady. Once the speaker is stopped and not in startup no
// signal is given, and that wait ends through its own check of _running.
void AndroidSpeaker::onAudioPolled(ssize_t, void*, void*)
{
    if (_inStartup || (_running.load() && _faultTs.load() == 0))
    {
        _threadWakeup.notify();
    }
}

void AndroidSpeaker::onErrorBeforeClose(oboe::AudioStream* stream, oboe::Result error)
{
    LOG_W(TAG, "%s stream Error before close: %s", oboe::convertToText(stream->getDirection()),
          oboe::convertToText(error));
}

void AndroidSpeaker::onErrorAfterClose(oboe::AudioStream* stream, oboe::Result error)
{
    LOG_W(TAG, "%s stream Error after close: %s", oboe::convertToText(stream->getDirection()),
          oboe::convertToText(error));
    // False during a start and after a stop, so only an error on a started stream requests a
    // restart.
    if (_allowRestart)
    {
        LOG_I(TAG, "attempting device restart due to error after close");
        requestAsyncDeviceRestart();
    }
}
