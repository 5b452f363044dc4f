// Capture targets of the microphones, the grace period before an idle microphone is closed, and the
// platform audio system.

#include "Engine.h"

#include "AudioInput.h"
#include "AudioOutput.h"
#include "IAudioCapturedNotification.h"
#include "ILogger.h"
#include "PlatformHostServices.h"
#include "UtilsClock.h"

namespace
{
    constexpr const char* TAG = "Engine";
}

// Only the first target on a microphone starts it, and the target is registered before start(), so
// it is in place when capture begins. False covers refused arguments, a failed registration and a
// microphone that did not start, where the target is taken off again. The caller must hold its own
// reference on pInput throughout, because the queue's reference may be given up midway.
bool Engine::subscribeToAudioInput(AudioInput* pInput, IAudioCapturedNotification* target)
{
    if (pInput == nullptr || target == nullptr)
    {
        return false;
    }
    // A key of 0 is refused before registration, so there is nothing to undo.
    if (target->onAudioCaptureQueryEncoderKey() == 0)
    {
        if (g_logger) g_logger->e(TAG, "subscribeToAudioInput: encoder type for target is invalid");
        return false;
    }

    bool registeredNew = false;
    bool encounteredError = false;
    const size_t count = pInput->registerNotificationTarget(target, &registeredNew, &encounteredError);
    if (encounteredError)
    {
        if (g_logger) g_logger->e(TAG, "registerNotificationTarget failed - input subscription abandoned");
        return false;
    }

    // A second target makes the count 2, and the same target registered again leaves it at 1 with
    // registeredNew false. Neither is a first subscriber, so the microphone is left as it is.
    if (count != 1 || !registeredNew)
    {
        return true;
    }

    {
        // A microphone still in its grace period leaves the queue together with the reference the
        // queue held. Otherwise checkOnDelayedAudioInputs() would stop it at the old due time,
        // under its new subscriber.
        std::lock_guard<std::mutex> g(_delayedAudioInputsLock);
        for (auto it = _audioInputsQueuedForStop.begin(); it != _audioInputsQueuedForStop.end(); ++it)
        {
            if (it->ai == pInput)
            {
                it->ai->__release_a_reference();
                _audioInputsQueuedForStop.erase(it);
                break;
            }
        }
    }

    if (pInput->start())
    {
        return true;
    }

    // A target left registered on a microphone that did not start would make it the "first"
    // subscriber no more: a retry would never start the microphone.
    bool unregistered = false;
    pInput->unregisterNotificationTarget(target, &unregistered);
    // A failed start ends the way a last unsubscribe does: the stop is queued for later, or done
    // at once when no delay is set.
    if (_policy.internals.delayedMicrophoneClosureSecs > 0)
    {
        addDelayedAudioInput("subscribeToAudioInput", pInput);
    }
    else
    {
        pInput->stop();
    }
    return false;
}

void Engine::unsubscribeFromAudioInput(AudioInput* pInput, IAudioCapturedNotification* target)
{
    if (pInput == nullptr || target == nullptr)
    {
        return;
    }

    bool unregistered = false;
    // The result is the number of targets left. While it is above 0 another target still needs the
    // microphone, so it stays open.
    if (pInput->unregisterNotificationTarget(target, &unregistered) > 0)
    {
        return;
    }

    if (_policy.internals.delayedMicrophoneClosureSecs > 0)
    {
        addDelayedAudioInput("unsubscribeFromAudioInput", pInput);
    }
    else
    {
        if (g_logger) g_logger->d(TAG, "unsubscribeFromAudioInput closing microphone");
        pInput->stop();
    }
}

// Holds at most one entry per microphone, so the queue owns exactly one reference however often
// the closure is put off.
void Engine::addDelayedAudioInput(const char* src, AudioInput* ai)
{
    if (ai == nullptr)
    {
        return;
    }
    const int secs = _policy.internals.delayedMicrophoneClosureSecs;
    // The seconds are widened to 64 bits before multiplying, and a negative setting counts as 0.
    // With 5 seconds at tick 100000 the closure falls due at 105000.
    const uint64_t due = Utils::getTickMs() + static_cast<uint64_t>(secs > 0 ? secs : 0) * 1000ULL;

    std::lock_guard<std::mutex> g(_delayedAudioInputsLock);
    for (auto& r : _audioInputsQueuedForStop)
    {
        if (r.ai == ai)
        {
            if (g_logger) g_logger->d(TAG, "%s delaying microphone closure of %p for %d seconds (already previously delayed)",
                                      src, static_cast<void*>(ai), secs);
            // A repeated request restarts the wait from now and takes no second reference.
            r.ts = due;
            return;
        }
    }

    if (g_logger) g_logger->d(TAG, "%s delaying microphone closure of %p for %d seconds", src,
                              static_cast<void*>(ai), secs);
    // This reference keeps the microphone alive while it waits. Whoever removes the entry must
    // release it.
    ai->__add_a_reference();
    _DelayedAudioInputStop_t r;
    r.ai = ai;
    r.ts = due;
    _audioInputsQueuedForStop.push_back(r);
}

// Stops the microphones whose wait has ended. nowMs must come from the same clock as
// Utils::getTickMs(), which set the due times. A time equal to nowMs already counts as due.
void Engine::checkOnDelayedAudioInputs(uint64_t nowMs)
{
    // Stopping happens outside the list's lock: a microphone's stop may take a while.
    std::list<_DelayedAudioInputStop_t> due;
    {
        std::lock_guard<std::mutex> g(_delayedAudioInputsLock);
        for (auto it = _audioInputsQueuedForStop.begin(); it != _audioInputsQueuedForStop.end();)
        {
            if (it->ts <= nowMs)
            {
                // The queue's reference moves along with the copied entry, so the microphone
                // outlives its removal from the list and is released only after its stop.
                due.push_back(*it);
                it = _audioInputsQueuedForStop.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    for (auto& r : due)
    {
        if (g_logger) g_logger->d(TAG, "checkOnDelayedAudioInputs stopping %p", static_cast<void*>(r.ai));
        r.ai->stop();
        r.ai->__release_a_reference();
    }
}

// Ignores the due times. The swap empties the queue in one step under the lock, so a concurrent
// checkOnDelayedAudioInputs() cannot stop or release the same entry twice.
void Engine::stopAllDelayedAudioInputs()
{
    std::list<_DelayedAudioInputStop_t> all;
    {
        std::lock_guard<std::mutex> g(_delayedAudioInputsLock);
        all.swap(_audioInputsQueuedForStop);
    }
    for (auto& r : all)
    {
        if (g_logger) g_logger->d(TAG, "stopAllDelayedAudioInputs stopping %p", static_cast<void*>(r.ai));
        r.ai->stop();
        r.ai->__release_a_reference();
    }
}

int Engine::audioSystemInit()
{
    if (!_policy.audio.enabled || !_policy.audio.hardwareEnabled || !PlatformHasHardwareAudio())
    {
        return 0;
    }
    // Modes 0 and 1 each have their own set-up call, and audioSystemShutdown() must pair it with
    // the matching clean-up. In other modes nothing is set up here, and the result is still 0.
    switch (_policy.audio.android.engineMode)
    {
        case 0:
            setupAndroidAudio("");
            break;
        case 1:
            createAndroidAudio("");
            break;
        default:
            break;
    }
    return 0;
}

void Engine::audioSystemShutdown()
{
    if (!_policy.audio.enabled)
    {
        return;
    }

    if (g_logger) g_logger->d(TAG, "audioSystemShutdown starting");
    if (g_logger) g_logger->d(TAG, "shutting down speakers ..........");

    // Snapshots under the table lock; stopping runs without it.
    std::vector<AudioOutput*> speakers;
    std::vector<AudioInput*> microphones;
    {
        std::lock_guard<std::recursive_mutex> g(_audioDeviceRegistryLock);
        for (auto& e : _audioOutputs)
        {
            // The extra reference keeps the device alive once the lock is dropped, even if its
            // registry entry goes before the stop below.
            e.second->__add_a_reference();
            speakers.push_back(e.second);
        }
        for (auto& e : _audioInputs)
        {
            e.second->__add_a_reference();
            microphones.push_back(e.second);
        }
    }
    for (AudioOutput* ao : speakers)
    {
        if (g_logger) g_logger->d(TAG, "{%p} shutting down speaker device %d", this, ao->getDeviceId());
        ao->stop();
        ao->__release_a_reference();
    }
    if (g_logger) g_logger->d(TAG, "shutting down microphones ..........");
    for (AudioInput* ai : microphones)
    {
        if (g_logger) g_logger->d(TAG, "{%p} shutting down microphone device %d", this, ai->getDeviceId());
        ai->stop();
        ai->__release_a_reference();
    }

    // The platform layer goes last, after the devices have been stopped. The conditions mirror
    // those in audioSystemInit(), so only what that call set up is taken down.
    if (_policy.audio.hardwareEnabled && PlatformHasHardwareAudio())
    {
        if (_policy.audio.android.engineMode == 0)
        {
            cleanupAndroidAudio("");
        }
        else if (_policy.audio.android.engineMode == 1)
        {
            if (g_logger) g_logger->d(TAG, "destroyAndroidAudio ..........");
            destroyAndroidAudio();
        }
    }

    if (g_logger) g_logger->d(TAG, "audioSystemShutdown done");
}
