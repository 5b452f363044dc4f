/*
 * Drains the output mix on a timer instead of on a sound card's demand. startDevice() sizes a
 * scratch block and registers for the core timer, each tick polls one block of mixed audio into
 * it, and stopDevice() or the destructor ends the registration. The atomic _running flag makes
 * repeated starts and stops harmless and silences ticks after a stop.
 */
#include "NullSpeaker.h"

#include "ConfigurationObjects.h"
#include "IAudioDeviceEngine.h"
#include "Log.h"

namespace
{
    const char* const TAG = "NullSpk";
}

NullSpeaker::~NullSpeaker()
{
    if (_running.load())
    {
        LOG_D(TAG, "{%p} stopDevice", static_cast<void*>(this));
        _running.store(false);
        if (_pEngine != nullptr)
        {
            _pEngine->unregisterFromHigResTimer(this, CORE_TIMER_NANOS);
        }
    }
}

bool NullSpeaker::startDevice()
{
    if (_running.load())
    {
        return true;
    }
    LOG_D(TAG, "{%p} startDevice", static_cast<void*>(this));
    AudioOutput::start();
    // A tick's worth of engine audio: talkers are drained at the pace they are heard.
    size_t perTick = 0;
    ConfigurationObjects::EnginePolicyAudio* audio = getEngineAudioPolicy();
    if (audio != nullptr && audio->internalRate > 0 && audio->internalChannels > 0)
    {
        // Ten ticks make a second, so 16000 Hz with 2 channels gives 3200 samples per tick.
        // Without a usable policy the block stays empty and the ticks poll nothing, though the
        // start still succeeds.
        perTick = static_cast<size_t>(audio->internalRate) * static_cast<size_t>(audio->internalChannels) / 10;
    }
    _block.assign(perTick, 0);
    // Set after the block is sized and before registering, so the first tick finds both ready.
    _running.store(true);
    if (_pEngine != nullptr)
    {
        _pEngine->registerForCoreTimer(this, CORE_TIMER_NANOS);
    }
    return true;
}

void NullSpeaker::stopDevice()
{
    if (!_running.load())
    {
        return;
    }
    LOG_D(TAG, "{%p} stopDevice", static_cast<void*>(this));
    _running.store(false);
    if (_pEngine != nullptr)
    {
        _pEngine->unregisterFromHigResTimer(this, CORE_TIMER_NANOS);
    }
}

void NullSpeaker::onHighResTimerTick(uint64_t, uint64_t)
{
    if (_running.load() && !_block.empty())
    {
        direct_pollIntoV2(_block.data(), _block.size(), nullptr, nullptr);
    }
}

void NullSpeaker::onAddHighResTimerReference()
{
    __add_a_reference();
}

void NullSpeaker::onReleaseHighResTimerReference()
{
    __release_a_reference();
}
