#include "ApplicationSpeaker.h"

#include "AudioUtils.h"
#include "DeviceRefusalEvent.h"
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
    // The host reads the engine's mix at the engine's rate: at any other it would play at the wrong
    // speed, so the device stays stopped and every read answers 0. A channel count is converted.
    if (getSamplingRate() != static_cast<int>(getEngineSamplingRate()))
    {
        LOG_E(TAG, "{%p} device %d takes %d Hz %d channel(s), the engine mixes %d Hz %d channel(s): not started",
              this, getDeviceId(), getSamplingRate(), getChannels(),
              static_cast<int>(getEngineSamplingRate()), static_cast<int>(getEngineChannels()));
        // The host learns of the refusal as an event too, not only from the log.
        DeviceRefusalEvent::send(_pEngine, "output", getDeviceId(), getInstanceId(), getSamplingRate(),
                                 static_cast<int>(getEngineSamplingRate()));
        return false;
    }
    AudioOutput::start();
    _playoutRestart.store(true);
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

// True once the samples served so far have played at the device's rate; false when the speaker
// stopped during the wait.
bool ApplicationSpeaker::waitForPlayoutTime()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const uint64_t perSecond = static_cast<uint64_t>(getSamplingRate()) * static_cast<uint64_t>(getChannels());
    if (_playoutRestart.exchange(false) || perSecond == 0)
    {
        _playoutStart = now;
        _playoutSamplesServed = 0;
        return true;
    }
    const Clock::time_point due =
        _playoutStart + std::chrono::microseconds(_playoutSamplesServed * 1000000ULL / perSecond);
    if (now > due + std::chrono::milliseconds(MAX_PLAYOUT_DEBT_MS))
    {
        _playoutStart = now;
        _playoutSamplesServed = 0;
        return true;
    }
    while (Clock::now() < due)
    {
        if (!_running.load())
        {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now()).count();
        _semWakeup.waitFor(static_cast<int>((left + 999) / 1000));
    }
    return _running.load() || isInStartup();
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
    if (!waitForPlayoutTime())
    {
        return 0;
    }
    // The mix is made in the engine's channel count and handed over in the device's.
    const size_t deviceChannels = getChannels() == 1 ? 1 : 2;
    const size_t engineChannels = getEngineChannels() == 1 ? 1 : 2;
    const size_t frames = samplesDesired / deviceChannels;
    const size_t mixSamples = frames * engineChannels;
    if (mixSamples == 0)
    {
        return 0;
    }
    if (_mixArea.size() < mixSamples)
    {
        _mixArea.resize(mixSamples);
    }

    _lastSamplesPolled.store(0);
    _blockOutstanding.store(true);
    pollIntoV2(_mixArea.data(), mixSamples, nullptr, nullptr);
    bool delivered = waitForOutstandingBlock();
    _semWakeup.reset();

    ssize_t polled = _lastSamplesPolled.load();
    if (!delivered || !_running.load() || polled <= 0)
    {
        _lastSamplesPolled.store(0);
        return 0;
    }
    const size_t mixed = std::min(static_cast<size_t>(polled), mixSamples);
    size_t n = mixed;
    if (deviceChannels == engineChannels)
    {
        std::memcpy(pSamples, _mixArea.data(), n * sizeof(int16_t));
    }
    else if (deviceChannels == 1)
    {
        n = mixed / 2;
        AudioUtils::deflateToMono(_mixArea.data(), mixed, pSamples);
    }
    else
    {
        n = mixed * 2;
        AudioUtils::inflateToStereo(_mixArea.data(), pSamples, mixed);
    }
    _playoutSamplesServed += n;
    return static_cast<int>(n);
}
