/*
 * Forwards samples captured by the host to the targets while running; start and stop set the flag
 * that onSamplesCaptured checks and tell the host to begin or end recording.
 */
#include "AndroidMicrophone2.h"

#include "Log.h"
#include "PlatformHostServices.h"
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
        LOG_D(TAG, "already running");
        return true;
    }
    _allowRestart = false;
    if (!AudioInput::start())
    {
        LOG_E(TAG, "start failed");
        return false;
    }
    // Set before the host is told to record, so samples that arrive at once are not dropped.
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
        // The buffer size is in bytes and a sample takes two, so 1920 bytes are 960 samples.
        notifyTargets(reinterpret_cast<const int16_t*>(rb->getBuffer()), rb->getSize() / 2);
    }
}
