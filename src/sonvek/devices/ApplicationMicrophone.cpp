#include "ApplicationMicrophone.h"

#include "ILogger.h"

namespace
{
    const char* const TAG = "ApplicationMicrophone";
}

ApplicationMicrophone::~ApplicationMicrophone()
{
    if (g_logger) g_logger->d(TAG, "stop %d", getDeviceId());
    AudioInput::stop();
    if (_pfnCtl != nullptr)
    {
        callCtl(eadStop);
        if (getDeviceId() > 0 && getInstanceId() > 0)
        {
            callCtl(eadDestroyInstance);
        }
    }
}

int ApplicationMicrophone::callCtl(SonvekAudioDeviceCtlOp_t op)
{
    return _pfnCtl(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()), op, 0);
}

void ApplicationMicrophone::setDeviceCtlFunc(PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl)
{
    if (g_logger) g_logger->d(TAG, "setDeviceCtlFunc");
    _pfnCtl = pfnCtl;
}

bool ApplicationMicrophone::start()
{
    if (g_logger) g_logger->d(TAG, "start %d", getDeviceId());
    if (_pfnCtl == nullptr || !AudioInput::start())
    {
        return false;
    }
    return callCtl(eadStart) == SONVEK_AUDIO_DEVICE_RESULT_OK;
}

void ApplicationMicrophone::stop()
{
    if (g_logger) g_logger->d(TAG, "stop %d", getDeviceId());
    AudioInput::stop();
    if (_pfnCtl != nullptr)
    {
        callCtl(eadStop);
    }
}

int ApplicationMicrophone::readFrom(const int16_t* samples, size_t sampleCount)
{
    notifyTargets(samples, sampleCount);
    return static_cast<int>(sampleCount);
}
