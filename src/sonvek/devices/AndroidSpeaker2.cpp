/*
 * Serves playback samples on request: readInto polls into the caller's buffer, onAudioPolled
 * records how many samples were delivered, and readInto returns that count. Nothing here waits, so
 * a poll has to be answered before pollIntoV2 returns to be counted.
 */
#include "AndroidSpeaker2.h"

#include "PlatformHostServices.h"

AndroidSpeaker2::~AndroidSpeaker2()
{
    stopDevice();
}

bool AndroidSpeaker2::startDevice()
{
    if (_running.load())
    {
        return true;
    }
    AudioOutput::start();
    _running.store(true);
    _allowRestart = true;
    startAndroidPlayout(nullptr);
    _inStartup = false;
    return true;
}

void AndroidSpeaker2::stopDevice()
{
    if (_running.load())
    {
        _allowRestart = false;
        _running.store(false);
        stopAndroidPlayout(nullptr);
    }
}

int AndroidSpeaker2::readInto(int16_t* pSamples, size_t samplesDesired)
{
    if (!_inStartup && (!_running.load() || _faultTs.load() != 0))
    {
        return 0;
    }
    // Cleared first, so a poll that gets no answer returns 0 and not the previous count.
    _lastSamplesPolled.store(0);
    pollIntoV2(pSamples, samplesDesired, nullptr, nullptr);
    if (_running.load() && _faultTs.load() == 0)
    {
        return static_cast<int>(_lastSamplesPolled.load());
    }
    _lastSamplesPolled.store(0);
    return 0;
}

void AndroidSpeaker2::onAudioPolled(ssize_t samplesDelivered, void*, void*)
{
    _lastSamplesPolled.store(samplesDelivered);
}
