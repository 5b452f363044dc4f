/*
 * Captures audio through an Oboe input stream and passes each block to notifyTargets straight from
 * the stream's callback. start brings up the base input, opens the stream, sets the running flag
 * and only then requests the start; stop undoes this and is also the cleanup for a failed open or
 * start. _running decides whether a callback's block is passed on, and _allowRestart whether a
 * stream error leads to a restart request.
 */
#include "AndroidMicrophone.h"

#include "AndroidStreamSettings.h"
#include "ConfigurationObjects.h"
#include "Log.h"
#include "PlatformServices.h"

namespace
{
    const char* const TAG = "AndroidMicrophone";
}

AndroidMicrophone::~AndroidMicrophone()
{
    stop();
}

bool AndroidMicrophone::aecEnabled()
{
    ConfigurationObjects::EnginePolicyAudio* audio = getEngineAudioPolicy();
    return audio != nullptr && audio->aec.enabled;
}

bool AndroidMicrophone::start()
{
    if (_running.load())
    {
        LOG_D(TAG, "already running");
        return true;
    }
    // Stays off until the stream has started, so an error reported while it is being opened
    // requests no restart.
    _allowRestart = false;
    if (!AudioInput::start())
    {
        LOG_E(TAG, "start failed");
        return false;
    }

    oboe::AudioStreamBuilder builder;
    int sessionId = AndroidStreamSettings::prepare(builder, oboe::Direction::Input, this, *this, _recordingDeviceId,
                                                   getEngineAudioPolicy(), TAG);
    // onAudioReady reads the data as int16_t, so this format has to remain 16-bit.
    builder.setFormat(_recordingFormat);
    oboe::Result r = builder.openStream(_recordingStream);
    if (r != oboe::Result::OK || !_recordingStream)
    {
        LOG_F(TAG, "Failed to create recording stream. Error: %s", oboe::convertToText(r));
        _recordingStream.reset();
        stop();
        return false;
    }
    // Set before requestStart, because callbacks can arrive before that call returns and their
    // blocks would be dropped.
    _running.store(true);
    LOG_D(TAG, "open result: channeCount=%d, sampleRate=%d", _recordingStream->getChannelCount(),
          _recordingStream->getSampleRate());

    if (aecEnabled())
    {
        PlatformEnableAec(sessionId, 0, 0, 0);
    }

    r = _recordingStream->requestStart();
    if (r != oboe::Result::OK)
    {
        LOG_F(TAG, "Error starting stream. %s", oboe::convertToText(r));
        stop();
        return false;
    }
    _allowRestart = true;
    return true;
}

// Does not test _running first: after a failed open the flag is still false, yet the base input
// has to be stopped. A repeated call skips the stream part because the pointer has been reset.
void AndroidMicrophone::stop()
{
    _allowRestart = false;
    _running.store(false);
    AudioInput::stop();
    if (_recordingStream)
    {
        oboe::Result r = _recordingStream->stop(0);
        if (r != oboe::Result::OK)
        {
            LOG_W(TAG, "Error stopping stream. %s", oboe::convertToText(r));
        }
        r = _recordingStream->close();
        if (r != oboe::Result::OK)
        {
            LOG_W(TAG, "Error closing stream. %s", oboe::convertToText(r));
        }
        _recordingStream.reset();
    }
    if (aecEnabled())
    {
        PlatformDisableAec(0, 0, 0, 0);
    }
}

oboe::DataCallbackResult AndroidMicrophone::onAudioReady(oboe::AudioStream*, void* audioData, int32_t numFrames)
{
    if (_running.load())
    {
        // Frames become samples across all channels: 480 stereo frames are 960 samples.
        notifyTargets(static_cast<const int16_t*>(audioData),
                      static_cast<size_t>(numFrames) * static_cast<size_t>(_descriptor.channels));
    }
    return oboe::DataCallbackResult::Continue;
}

void AndroidMicrophone::onErrorBeforeClose(oboe::AudioStream* stream, oboe::Result error)
{
    LOG_W(TAG, "%s stream Error before close: %s", oboe::convertToText(stream->getDirection()),
          oboe::convertToText(error));
}

void AndroidMicrophone::onErrorAfterClose(oboe::AudioStream* stream, oboe::Result error)
{
    LOG_W(TAG, "%s stream Error after close: %s", oboe::convertToText(stream->getDirection()),
          oboe::convertToText(error));
    if (_allowRestart)
    {
        LOG_I(TAG, "attempting device restart due to error after close");
        requestAsyncDeviceRestart();
    }
}
