#include "ApplicationSpeaker.h"

#include "Log.h"
#include "UtilsClock.h"

#include <algorithm>
#include <cstring>

namespace
{
    const char* const TAG = "ApplicationSpeaker";
}

ApplicationSpeaker::~ApplicationSpeaker()
{
    LOG_D(TAG, "stop %d", getDeviceId());
    _running.store(false);
    _semWakeup.notify();
    if (_pfnCtl != nullptr)
    {
        callCtl(eadStop);
        if (getDeviceId() > 0 && getInstanceId() > 0)
        {
            callCtl(eadDestroyInstance);
        }
    }
}

int ApplicationSpeaker::callCtl(SonvekAudioDeviceCtlOp_t op)
{
    return _pfnCtl(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()), op, 0);
}

void ApplicationSpeaker::setDeviceCtlFunc(PFN_SONVEK_AUDIO_DEVICE_CTL pfnCtl)
{
    LOG_D(TAG, "setDeviceCtlFunc");
    _pfnCtl = pfnCtl;
}

bool ApplicationSpeaker::startDevice()
{
    LOG_D(TAG, "start %d", getDeviceId());
    if (_pfnCtl == nullptr)
    {
        return false;
    }
    // The host reads the engine's mix as it is: in any other format it would play at the wrong
    // speed, so the device stays stopped and every read answers 0.
    if (getSamplingRate() != static_cast<int>(getEngineSamplingRate()) ||
        getChannels() != static_cast<int>(getEngineChannels()))
    {
        LOG_E(TAG, "{%p} device %d takes %d Hz %d channel(s), the engine mixes %d Hz %d channel(s): not started",
              this, getDeviceId(), getSamplingRate(), getChannels(),
              static_cast<int>(getEngineSamplingRate()), static_cast<int>(getEngineChannels()));
        return false;
    }
    AudioOutput::start();
    _running.store(true);
    setInStartup(false);
    return callCtl(eadStart) == SONVEK_AUDIO_DEVICE_RESULT_OK;
}

void ApplicationSpeaker::stopDevice()
{
    LOG_D(TAG, "stop %d", getDeviceId());
    _running.store(false);
    _semWakeup.notify();
    if (_pfnCtl != nullptr)
    {
        callCtl(eadStop);
    }
}

void ApplicationSpeaker::onAudioPolled(ssize_t samples, void*, void*)
{
    _lastSamplesPolled.store(samples);
    _blockOutstanding.store(false);
    _semWakeup.notify();
}

void ApplicationSpeaker::onAudioPollDiscarded(void*, void*)
{
    _lastSamplesPolled.store(0);
    _blockOutstanding.store(false);
    _semWakeup.notify();
}

// True once no block is outstanding; false when the wait ran out or the speaker stopped meanwhile.
bool ApplicationSpeaker::waitForOutstandingBlock()
{
    uint64_t deadline = Utils::getTickMs() + static_cast<uint64_t>(_readWaitLimitMs.load());
    while (_blockOutstanding.load())
    {
        if (!_running.load() && !isInStartup())
        {
            return false;
        }
        uint64_t now = Utils::getTickMs();
        if (now >= deadline)
        {
            return false;
        }
        _semWakeup.waitFor(static_cast<int>(deadline - now));
    }
    return true;
}

int ApplicationSpeaker::readInto(int16_t* pSamples, size_t samplesDesired)
{
    std::lock_guard<std::mutex> reader(_readLock);
    _semWakeup.reset();
    if (!isInStartup() && (!_running.load() || isFaulted()))
    {
        return 0;
    }
    // A block left by a reader that gave up is still owed by the queue; it must land first.
    if (!waitForOutstandingBlock())
    {
        return 0;
    }
    if (_mixArea.size() < samplesDesired)
    {
        _mixArea.resize(samplesDesired);
    }

    _lastSamplesPolled.store(0);
    _blockOutstanding.store(true);
    pollIntoV2(_mixArea.data(), samplesDesired, nullptr, nullptr);
    bool delivered = waitForOutstandingBlock();
    _semWakeup.reset();

    ssize_t polled = _lastSamplesPolled.load();
    if (!delivered || !_running.load() || polled <= 0)
    {
        _lastSamplesPolled.store(0);
        return 0;
    }
    size_t n = std::min(static_cast<size_t>(polled), samplesDesired);
    std::memcpy(pSamples, _mixArea.data(), n * sizeof(int16_t));
    return static_cast<int>(n);
}
