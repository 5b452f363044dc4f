#include "AndroidMicrophone2.h"

#include "PlatformHostServices.h"
#include "ILogger.h"
#include "ReferencedBuffer.h"

namespace
{
    const char* const TAG = "AndroidMicrophone2";
}

AndroidMicrophone2::~AndroidMicrophone2()
{
    stop();
}

bool AndroidMicrophone2::start()
{
    if (_running.load())
    {
        if (g_logger) g_logger->d(TAG, "already running");
        return true;
    }
    _allowRestart = false;
    if (!AudioInput::start())
    {
        if (g_logger) g_logger->e(TAG, "start failed");
        return false;
    }
    _running.store(true);
    _allowRestart = true;
    startAndroidRecording(nullptr);
    return true;
}

void AndroidMicrophone2::stop()
{
    _allowRestart = false;
    _running.store(false);
    stopAndroidRecording(nullptr);
    AudioInput::stop();
}

void AndroidMicrophone2::onSamplesCaptured(ReferencedBuffer* rb)
{
    if (_running.load() && rb != nullptr)
    {
        notifyTargets(reinterpret_cast<const int16_t*>(rb->getBuffer()), rb->getSize() / 2);
    }
}
