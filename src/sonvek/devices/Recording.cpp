/*
 * Subscribes to an input's capture path, collects the processed samples in memory and writes them
 * to a file on stop. start() checks the name and length, subscribes and sizes the buffer;
 * onAudioCapturePreEncode() then receives each block, and stop() unsubscribes before it writes.
 * The encoder queries exist because a subscriber must name an encoder, but the encoded output is
 * ignored.
 */
#include "Recording.h"

#include "AudioInput.h"
#include "ConfigurationObjects.h"
#include "IAudioDeviceEngine.h"
#include "Log.h"
#include "RiffUtils.h"
#include "RtpPayloadManager.h"

#include <nlohmann/json.hpp>

namespace
{
    const char* const TAG = "Recording";
}

Recording::Recording(IAudioDeviceEngine* pEngine, AudioInput* pInput, const char* fn, size_t maxMs)
    : _pEngine(pEngine), _pInput(pInput), _fn(fn != nullptr ? fn : ""), _maxMs(maxMs)
{
}

Recording::~Recording()
{
    // Ends the subscription if the owner did not, so the input is not left with a pointer to a
    // destroyed recording.
    stop();
}

bool Recording::start()
{
    if (_fn.empty())
    {
        LOG_E(TAG, "no file name specified for recording");
        return false;
    }
    if (_fn == "null")
    {
        _isNullBuffer = true;
    }
    if (_maxMs > MAX_RECORDING_MS)
    {
        LOG_E(TAG, "no more than 60 seconds of recording is allowed");
        return false;
    }
    if (_pEngine == nullptr || !_pEngine->subscribeToAudioInput(_pInput.get(), this))
    {
        LOG_E(TAG, "subscribeToAudioInput failed");
        return false;
    }
    // The buffer takes the engine's internal format, since captured blocks are stored without
    // conversion. Feeding runs on the same queue as start(), so no block is delivered between
    // subscribing and this sizing.
    if (!_isNullBuffer)
    {
        const ConfigurationObjects::EnginePolicyAudio& audio = _pEngine->getEnginePolicy()->audio;
        _buffer.setSamplingRate(audio.internalRate);
        _buffer.setChannels(audio.internalChannels);
        _buffer.fixSize(_maxMs);
    }
    _started = true;
    LOG_D(TAG, "started recording to '%s'", _fn.c_str());
    return true;
}

void Recording::stop()
{
    if (!_started)
    {
        return;
    }
    // Cleared first, so a second stop(), such as the destructor's, neither unsubscribes again nor
    // rewrites the file.
    _started = false;
    _pEngine->unsubscribeFromAudioInput(_pInput.get(), this);
    // By now the subscription has ended, so no further block is written while the buffer is
    // finalized and saved. The format comes from the buffer, not from the policy, which keeps the
    // header in line with the stored samples.
    if (!_isNullBuffer && _buffer.getInMemory())
    {
        _buffer.finalize();
        RiffUtils::writePcm16BitWaveFile(_fn.c_str(), _buffer.getChannels(), _buffer.getSamplingRate(),
                                         _buffer.getBuffer(), _buffer.getCount(), nullptr, nullptr);
        _buffer.unload();
    }
    LOG_D(TAG, "ended recording to '%s'", _fn.c_str());
}

bool Recording::onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount, AudioUtils::Vad::VadResult_t)
{
    if (_pInput->hasPowerTracker())
    {
        _pInput->feedPowerTracker(samples, sampleCount);
        double power = _pInput->getPowerTrackerPower();
        LOG_D(TAG, "received %zu samples, last power=%f", sampleCount, power);
        nlohmann::json event = {{"power", power}};
        _pEngine->onEngineAudioDeviceEvent(event.dump().c_str());
    }
    if (!_isNullBuffer)
    {
        _buffer.write(samples, sampleCount);
    }
    // The block has already been stored raw, so this target never asks for encoded audio.
    return false;
}

void Recording::onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t)
{
}

uint32_t Recording::onAudioCaptureQueryEncoderKey()
{
    if (_pEngine == nullptr || _pEngine->getRtpPayloadManager() == nullptr)
    {
        return 0;
    }
    // A key is needed even though nothing encoded is used, because registration refuses 0; PCM is
    // named here.
    return _pEngine->getRtpPayloadManager()->keyOfCoderCode(ConfigurationObjects::TxAudio::ctPcm);
}

int Recording::onAudioCaptureQueryEncoderFramingSize()
{
    return 20;
}

int Recording::onAudioCaptureQueryEncoderBlockCount()
{
    // Zero leaves the framing size of 20 in force.
    return 0;
}

bool Recording::onAudioCaptureQueryEncoderAllowDtx()
{
    return false;
}

void Recording::onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double)
{
}
