/*
 * Runs playback from timer ticks: startDevice works out the samples per tick and joins the timer,
 * each tick mixes into one reused frame and passes it on, and stopDevice takes both links down
 * again. The _running flag gates the ticks and keeps the timer from being joined or left twice.
 */
#include "AbstractedSpeaker.h"

#include "ConfigurationObjects.h"
#include "IAudioDeviceEngine.h"
#include "Log.h"
#include "UtilsClock.h"

namespace
{
    const char* const TAG = "AbsSpk";
}

AbstractedSpeaker::~AbstractedSpeaker()
{
    if (_actualOutput)
    {
        // The output may live on under another reference, so it has to forget this source before
        // the object goes away.
        _actualOutput->unregisterSource(this);
        _actualOutput->stop();
        _actualOutput.reset();
    }
    leaveTimer();
}

void AbstractedSpeaker::leaveTimer()
{
    if (_running.load())
    {
        LOG_D(TAG, "{%p} stopDevice", static_cast<void*>(this));
        // Cleared before unregistering, so a tick arriving in between returns at its own check.
        _running.store(false);
        if (_pEngine != nullptr)
        {
            _pEngine->unregisterFromHigResTimer(this, CORE_TIMER_NANOS);
        }
    }
}

bool AbstractedSpeaker::startDevice()
{
    if (_running.load())
    {
        return true;
    }
    LOG_D(TAG, "{%p} startDevice", static_cast<void*>(this));
    uint32_t perTick = 0;
    ConfigurationObjects::EnginePolicyAudio* audio = getEngineAudioPolicy();
    if (audio != nullptr && audio->internalRate > 0 && audio->internalChannels > 0)
    {
        // Samples of all channels in 100 ms: 16000 Hz stereo gives 3200, which just fills the
        // frame, while 48000 Hz mono gives 4800 and is refused. Without a usable policy it stays
        // 0.
        perTick = static_cast<uint32_t>(audio->internalRate) * static_cast<uint32_t>(audio->internalChannels) / 10;
    }
    // The mix goes into a fixed frame; a format that does not fit would be mixed past its end.
    if (perTick > POLLING_FRAME_SAMPLES)
    {
        LOG_E(TAG, "{%p} engine format of %u samples per 100 ms exceeds the %zu-sample frame",
              static_cast<void*>(this), perTick, POLLING_FRAME_SAMPLES);
        return false;
    }
    // Set before the timer is joined, so the first tick already finds its size.
    _pollingFrameSamplesPerTick = perTick;
    AudioOutput::start();
    _running.store(true);
    if (_actualOutput)
    {
        _actualOutput->registerSource(this);
        _actualOutput->startDevice();
    }
    setInStartup(false);
    if (_pEngine != nullptr)
    {
        _pEngine->registerForCoreTimer(this, CORE_TIMER_NANOS);
    }
    return true;
}

void AbstractedSpeaker::stopDevice()
{
    if (_actualOutput)
    {
        _actualOutput->unregisterSource(this);
        _actualOutput->stop();
    }
    leaveTimer();
}

void AbstractedSpeaker::onHighResTimerTick(uint64_t, uint64_t)
{
    if (!_running.load())
    {
        LOG_D(TAG, "{%p} not running", static_cast<void*>(this));
        return;
    }
    // Polled ahead of the output checks, so the mix is drawn on each running tick, even with no
    // output or a faulted one.
    ssize_t n = direct_pollIntoV2(_pollingFrame, _pollingFrameSamplesPerTick, nullptr, nullptr);
    if (!_actualOutput)
    {
        return;
    }
    uint64_t faultTs = _actualOutput->getFaultTs();
    // Zero means no fault. For a fault at 10000 ms, a tick at 10500 still waits and one at 10600
    // restarts.
    if (faultTs != 0 && Utils::getTickMs() - faultTs > FAULT_RESTART_MS)
    {
        LOG_D(TAG, "{%p} faulted, restarting", static_cast<void*>(this));
        _actualOutput->restartDevice();
    }
    // The fault is read again because the restart may have changed it; while one stands, this
    // tick's mix is dropped, not queued.
    if (n > 0 && _actualOutput->getFaultTs() == 0)
    {
        _actualOutput->addSamples(_pollingFrame, static_cast<size_t>(n));
    }
}
