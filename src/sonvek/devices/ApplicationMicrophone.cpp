/*
 * Passes samples written by the host application to the capture targets and tells the host of
 * start, stop and destruction through a control callback. The callback has to be set before start,
 * which fails without it. start checks the rate, then starts the base input and tells the host
 * last; readFrom adapts mono and stereo to the engine's channel count before calling
 * notifyTargets.
 */
#include "ApplicationMicrophone.h"

#include "AudioUtils.h"
#include "DeviceRefusalEvent.h"
#include "Log.h"


namespace
{
    const char* const TAG = "ApplicationMicrophone";
}

ApplicationMicrophone::~ApplicationMicrophone()
{
    LOG_D(TAG, "stop %d", getDeviceId());
    AudioInput::stop();
    if (_pfnCtl != nullptr)
    {
        callCtl(eadStop);
        // The instance is destroyed only when both ids are above 0, and after the host was told to
        // stop.
        if (getDeviceId() > 0 && getInstanceId() > 0)
        {
            callCtl(eadDestroyInstance);
        }
    }
}

// Does not test the callback itself, so callers check _pfnCtl first. Both ids are narrowed to 16
// bits for the host.
int ApplicationMicrophone::callCtl(SonvekAudioDeviceCtlOp_t op)
{
    return _pfnCtl(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()), op, 0);
}

void ApplicationMicrophone::setDeviceCtlFunc(PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl)
{
    LOG_D(TAG, "setDeviceCtlFunc");
    _pfnCtl = pfnCtl;
}

bool ApplicationMicrophone::start()
{
    LOG_D(TAG, "start %d", getDeviceId());
    if (_pfnCtl == nullptr)
    {
        return false;
    }
    // The host's samples go to the encoders at the rate they come: at any other rate they would be
    // sent at the wrong speed, so the device is refused instead. A channel count is converted.
    if (getSamplingRate() != static_cast<int>(getEngineSamplingRate()))
    {
        LOG_E(TAG, "{%p} device %d supplies %d Hz %d channel(s), the engine needs %d Hz %d channel(s): not started",
              this, getDeviceId(), getSamplingRate(), getChannels(),
              static_cast<int>(getEngineSamplingRate()), static_cast<int>(getEngineChannels()));
        // The host learns of the refusal as an event too, not only from the log.
        DeviceRefusalEvent::send(_pEngine, "input", getDeviceId(), getInstanceId(), getSamplingRate(),
                                 static_cast<int>(getEngineSamplingRate()));
        return false;
    }
    if (!AudioInput::start())
    {
        return false;
    }
    return callCtl(eadStart) == SONVEK_AUDIO_DEVICE_RESULT_OK;
}

void ApplicationMicrophone::stop()
{
    LOG_D(TAG, "stop %d", getDeviceId());
    AudioInput::stop();
    if (_pfnCtl != nullptr)
    {
        callCtl(eadStop);
    }
}

int ApplicationMicrophone::readFrom(const int16_t* samples, size_t sampleCount)
{
    const int deviceChannels = getChannels();
    const int engineChannels = static_cast<int>(getEngineChannels());
    if (deviceChannels == 1 && engineChannels == 2)
    {
        // Each mono sample becomes a left and right pair: 480 samples in, 960 out.
        _converted.resize(sampleCount * 2);
        AudioUtils::inflateToStereo(samples, _converted.data(), sampleCount);
        notifyTargets(_converted.data(), _converted.size());
    }
    else if (deviceChannels == 2 && engineChannels == 1)
    {
        // Each stereo pair becomes one sample: 960 in, 480 out.
        _converted.resize(sampleCount / 2);
        AudioUtils::deflateToMono(samples, sampleCount, _converted.data());
        notifyTargets(_converted.data(), _converted.size());
    }
    else
    {
        notifyTargets(samples, sampleCount);
    }
    // Counts what the host supplied, not the converted size: 480 mono samples return 480 even when
    // 960 were passed on.
    return static_cast<int>(sampleCount);
}
