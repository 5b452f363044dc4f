#include "FileMicrophone.h"

#include "ConfigurationObjects.h"
#include "IAudioDeviceEngine.h"
#include "Log.h"
#include "Platform.h"

#include <chrono>

namespace
{
    const char* const TAG = "FileMicrophone";
}

FileMicrophone::~FileMicrophone()
{
    if (_running.load())
    {
        stopSteps();
    }
    else if (_readerThread.joinable())
    {
        _readerThread.join();
    }
}

void FileMicrophone::notify(IAudioEntityNotification::NotificationEvent_t event)
{
    if (_notificationListener != nullptr)
    {
        _notificationListener->onAudioEntityNotification(this, event);
    }
}

bool FileMicrophone::start()
{
    if (_running.load())
    {
        return true;
    }
    // A reader that finished with its file is reaped, and its timer registration dropped, before a
    // new reader loads the file again: no tick may read the samples while they are being replaced.
    if (_readerThread.joinable())
    {
        _readerThread.join();
    }
    if (_pEngine != nullptr)
    {
        _pEngine->unregisterFromHigResTimer(this, CORE_TIMER_NANOS);
    }
    if (!AudioInput::start())
    {
        notify(IAudioEntityNotification::neStartFailed);
        return false;
    }
    _running.store(true);
    _readerThread = std::thread(&FileMicrophone::reader, this);
    return true;
}

void FileMicrophone::stop()
{
    stopSteps();
}

// The reader is joined before the timer registration is dropped, so a reader that registers late
// cannot leave the microphone on the timer.
void FileMicrophone::stopSteps()
{
    _running.store(false);
    if (_readerThread.joinable())
    {
        _readerThread.join();
    }
    if (_pEngine != nullptr)
    {
        _pEngine->unregisterFromHigResTimer(this, CORE_TIMER_NANOS);
    }
    AudioInput::stop();
    notify(IAudioEntityNotification::neStopped);
}

void FileMicrophone::reader()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("fileMicrophone");
    int engineRate = static_cast<int>(_engineSamplingRate);
    int engineChannels = static_cast<int>(_engineChannels);

    if (!_car.load(_fn.c_str()))
    {
        // A WAVE file in a sample format the reader does not take is no raw audio: played as such
        // it would go out as noise under a successful start.
        if (CachedAudioResource::isWaveContainer(_fn.c_str()))
        {
            LOG_E(TAG, "unsupported WAVE format for '%s'", _fn.c_str());
            notify(IAudioEntityNotification::neStartFailed);
            return;
        }
        if (!_car.loadRaw(_fn.c_str(), engineRate, engineChannels))
        {
            notify(IAudioEntityNotification::neStartFailed);
            return;
        }
    }
    if (!_car.ensureFormatMatches(engineRate, engineChannels))
    {
        // Logged before the notice, so whoever the notice wakes finds the reason already written.
        LOG_E(TAG, "unsupported format for '%s'", _fn.c_str());
        notify(IAudioEntityNotification::neStartFailed);
        return;
    }

    if (_running.load())
    {
        int intervalMs = 60;
        if (_pEngine != nullptr && _pEngine->getEnginePolicy() != nullptr)
        {
            intervalMs = _pEngine->getEnginePolicy()->internals.uriStreamingIntervalMs;
        }
        _samplesPlayed = 0;
        _ticksPerFrame = static_cast<uint32_t>(intervalMs > 0 ? intervalMs / 10 : 0);
        _samplesPerFrame = static_cast<uint32_t>(engineChannels * engineRate / 1000) * _ticksPerFrame * 10;
        _ticksToGoBeforeNotification = _ticksPerFrame;
        notify(IAudioEntityNotification::neStarted);
        if (_pEngine != nullptr)
        {
            _pEngine->registerForCoreTimer(this, CORE_TIMER_NANOS);
        }
        while (_running.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    LOG_D(TAG, "ended streaming file '%s'", _fn.c_str());
}

void FileMicrophone::onHighResTimerTick(uint64_t, uint64_t)
{
    if (!_running.load())
    {
        return;
    }
    if (--_ticksToGoBeforeNotification != 0)
    {
        return;
    }
    _ticksToGoBeforeNotification = _ticksPerFrame;

    const size_t total = _car.getSampleCount();
    if (static_cast<size_t>(_samplesPlayed) + _samplesPerFrame > total)
    {
        bool again = false;
        if (_repeatForever)
        {
            LOG_D(TAG, "restarting infinite streaming on '%s'", _fn.c_str());
            again = true;
        }
        else if (_repeatsLeft > 0)
        {
            _repeatsLeft--;
            LOG_D(TAG, "restarting looped streaming on '%s', %d repeats left", _fn.c_str(), _repeatsLeft);
            again = true;
        }
        // A file shorter than one frame has nothing to repeat: it completes instead of being read
        // past its end.
        if (!again || _samplesPerFrame > total)
        {
            _running.store(false);
            LOG_D(TAG, "end of file on '%s'", _fn.c_str());
            notify(IAudioEntityNotification::nePlaybackCompleted);
            return;
        }
        _samplesPlayed = 0;
    }

    notifyTargets(_car.getSamples() + _samplesPlayed, _samplesPerFrame);
    _samplesPlayed += _samplesPerFrame;
}

void FileMicrophone::onAddHighResTimerReference()
{
    __add_a_reference();
}

void FileMicrophone::onReleaseHighResTimerReference()
{
    __release_a_reference();
}
