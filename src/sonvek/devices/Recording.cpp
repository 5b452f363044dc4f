#include "Recording.h"

#include "AudioInput.h"
#include "ConfigurationObjects.h"
#include "IAudioDeviceEngine.h"
#include "ILogger.h"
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
    if (_pInput != nullptr)
    {
        _pInput->__add_a_reference();
    }
}

Recording::~Recording()
{
    stop();
    if (_pInput != nullptr)
    {
        _pInput->__release_a_reference();
    }
}

bool Recording::start()
{
    if (_fn.empty())
    {
        if (g_logger) g_logger->e(TAG, "no file name specified for recording");
        return false;
    }
    if (_fn == "null")
    {
        _isNullBuffer = true;
    }
    if (_maxMs > MAX_RECORDING_MS)
    {
        if (g_logger) g_logger->e(TAG, "no more than 60 seconds of recording is allowed");
        return false;
    }
    if (_pEngine == nullptr || !_pEngine->subscribeToAudioInput(_pInput, this))
    {
        if (g_logger) g_logger->e(TAG, "subscribeToAudioInput failed");
        return false;
    }
    if (!_isNullBuffer)
    {
        const ConfigurationObjects::EnginePolicyAudio& audio = _pEngine->getEnginePolicy()->audio;
        _buffer.setSamplingRate(audio.internalRate);
        _buffer.setChannels(audio.internalChannels);
        _buffer.fixSize(_maxMs);
    }
    _started = true;
    if (g_logger) g_logger->d(TAG, "started recording to '%s'", _fn.c_str());
    return true;
}

void Recording::stop()
{
    if (!_started)
    {
        return;
    }
    _started = false;
    _pEngine->unsubscribeFromAudioInput(_pInput, this);
    if (!_isNullBuffer && _buffer.getInMemory())
    {
        _buffer.finalize();
        RiffUtils::writePcm16BitWaveFile(_fn.c_str(), _buffer.getChannels(), _buffer.getSamplingRate(),
                                         _buffer.getBuffer(), _buffer.getCount(), nullptr, nullptr);
        _buffer.unload();
    }
    if (g_logger) g_logger->d(TAG, "ended recording to '%s'", _fn.c_str());
}

bool Recording::onAudioCapturePreEncode(const int16_t* samples, size_t sampleCount, AudioUtils::Vad::VadResult_t)
{
    if (_pInput->hasPowerTracker())
    {
        _pInput->feedPowerTracker(samples, sampleCount);
        double power = _pInput->getPowerTrackerPower();
        if (g_logger) g_logger->d(TAG, "received %zu samples, last power=%f", sampleCount, power);
        nlohmann::json event = {{"power", power}};
        _pEngine->onEngineAudioDeviceEvent(event.dump().c_str());
    }
    if (!_isNullBuffer)
    {
        _buffer.write(samples, sampleCount);
    }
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
    return _pEngine->getRtpPayloadManager()->keyOfCoderCode(ConfigurationObjects::TxAudio::ctPcm);
}

int Recording::onAudioCaptureQueryEncoderFramingSize()
{
    return 20;
}

int Recording::onAudioCaptureQueryEncoderBlockCount()
{
    return 0;
}

bool Recording::onAudioCaptureQueryEncoderAllowDtx()
{
    return false;
}

void Recording::onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double)
{
}
