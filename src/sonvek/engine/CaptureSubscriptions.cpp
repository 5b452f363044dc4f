/*
 * Starts and stops microphones by the number of targets that AudioInput reports after each
 * registration or removal. An input whose stop is put off waits in a list with its due time and a
 * reference that keeps it alive. It leaves the list when a new first target arrives, when the
 * periodic check finds it due, or when all are stopped. The list has its own lock, which is
 * released before any microphone is stopped.
 */
#include "CaptureSubscriptions.h"

#include "AudioInput.h"
#include "EngineSettings.h"
#include "IAudioCapturedNotification.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsClock.h"

namespace
{
    constexpr const char* TAG = "Engine";
}

CaptureSubscriptions::CaptureSubscriptions(TaskExecutor& mainQueue, const EngineSettings& settings)
    : _te(mainQueue), _settings(settings)
{
}

// Drops the queued references without stopping their microphones; stopAllDelayedAudioInputs is
// what stops them.
CaptureSubscriptions::~CaptureSubscriptions() = default;

bool CaptureSubscriptions::subscribeToAudioInput(AudioInput* pInput, IAudioCapturedNotification* target)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (pInput == nullptr || target == nullptr)
    {
        return false;
    }
    if (target->onAudioCaptureQueryEncoderKey() == 0)
    {
        LOG_E(TAG, "subscribeToAudioInput: encoder type for target is invalid");
        return false;
    }

    bool registeredNew = false;
    bool encounteredError = false;
    const size_t count = pInput->registerNotificationTarget(target, &registeredNew, &encounteredError);
    if (encounteredError)
    {
        LOG_E(TAG, "registerNotificationTarget failed - input subscription abandoned");
        return false;
    }

    // Only a new registration that leaves a single target starts the input. A target that was
    // registered before, or one joining others, succeeds without a second start.
    if (count != 1 || !registeredNew)
    {
        return true;
    }

    // Must come before the start: an entry left in the list would stop the microphone under its
    // new target once due.
    cancelDelayedStop(pInput);

    if (pInput->start())
    {
        return true;
    }

    // A target left registered on a microphone that did not start would make it the "first"
    // subscriber no more: a retry would never start the microphone.
    bool unregistered = false;
    pInput->unregisterNotificationTarget(target, &unregistered);
    // The entry was cancelled above, so with a grace period the input is queued afresh and its
    // stop still comes.
    if (_settings.policy().internals.delayedMicrophoneClosureSecs > 0)
    {
        addDelayedAudioInput("subscribeToAudioInput", pInput);
    }
    else
    {
        pInput->stop();
    }
    return false;
}

void CaptureSubscriptions::cancelDelayedStop(AudioInput* ai)
{
    // Declared before the lock guard and so destroyed after it: if this is the last reference, the
    // input is not destroyed while the lock is held.
    RefPtr<AudioInput> released;
    std::lock_guard<std::mutex> g(_delayedAudioInputsLock);
    for (auto it = _audioInputsQueuedForStop.begin(); it != _audioInputsQueuedForStop.end(); ++it)
    {
        if (it->ai.get() == ai)
        {
            released = std::move(it->ai);
            _audioInputsQueuedForStop.erase(it);
            break;
        }
    }
}

void CaptureSubscriptions::unsubscribeFromAudioInput(AudioInput* pInput, IAudioCapturedNotification* target)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (pInput == nullptr || target == nullptr)
    {
        return;
    }

    bool unregistered = false;
    // The number of targets left decides, not whether this one was registered.
    if (pInput->unregisterNotificationTarget(target, &unregistered) > 0)
    {
        return;
    }

    if (_settings.policy().internals.delayedMicrophoneClosureSecs > 0)
    {
        addDelayedAudioInput("unsubscribeFromAudioInput", pInput);
    }
    else
    {
        LOG_D(TAG, "unsubscribeFromAudioInput closing microphone");
        pInput->stop();
    }
}

void CaptureSubscriptions::addDelayedAudioInput(const char* src, AudioInput* ai)
{
    if (ai == nullptr)
    {
        return;
    }
    const int secs = _settings.policy().internals.delayedMicrophoneClosureSecs;
    // A tick of 50000 with 5 seconds gives 55000; a negative setting counts as 0, due at the next
    // check. Widening before the multiplication keeps it from overflowing an int.
    const uint64_t due = Utils::getTickMs() + static_cast<uint64_t>(secs > 0 ? secs : 0) * 1000ULL;

    std::lock_guard<std::mutex> g(_delayedAudioInputsLock);
    for (auto& r : _audioInputsQueuedForStop)
    {
        if (r.ai.get() == ai)
        {
            LOG_D(TAG, "%s delaying microphone closure of %p for %d seconds (already previously delayed)", src,
                  static_cast<void*>(ai), secs);
            // Moving the deadline keeps one entry per input, which cancelDelayedStop relies on
            // when it ends at the first match.
            r.ts = due;
            return;
        }
    }

    LOG_D(TAG, "%s delaying microphone closure of %p for %d seconds", src, static_cast<void*>(ai), secs);
    _DelayedAudioInputStop_t r;
    r.ai = RefPtr<AudioInput>(ai);
    r.ts = due;
    _audioInputsQueuedForStop.push_back(std::move(r));
}

// nowMs must come from the clock of Utils::getTickMs, which set the deadlines; an entry is due
// from the exact millisecond on.
void CaptureSubscriptions::checkOnDelayedAudioInputs(uint64_t nowMs)
{
    SV_ASSERT_ON_QUEUE(&_te);
    // Stopping happens outside the list's lock: a microphone's stop may take a while.
    std::list<_DelayedAudioInputStop_t> due;
    {
        std::lock_guard<std::mutex> g(_delayedAudioInputsLock);
        for (auto it = _audioInputsQueuedForStop.begin(); it != _audioInputsQueuedForStop.end();)
        {
            if (it->ts <= nowMs)
            {
                due.push_back(std::move(*it));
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
        LOG_D(TAG, "checkOnDelayedAudioInputs stopping %p", static_cast<void*>(r.ai.get()));
        // The reference is dropped only after the stop, so the input outlives the call.
        r.ai->stop();
        r.ai.reset();
    }
}

void CaptureSubscriptions::stopAllDelayedAudioInputs()
{
    SV_ASSERT_ON_QUEUE(&_te);
    std::list<_DelayedAudioInputStop_t> all;
    {
        std::lock_guard<std::mutex> g(_delayedAudioInputsLock);
        // The swap takes every entry whatever its deadline and leaves the list empty.
        all.swap(_audioInputsQueuedForStop);
    }
    for (auto& r : all)
    {
        LOG_D(TAG, "stopAllDelayedAudioInputs stopping %p", static_cast<void*>(r.ai.get()));
        r.ai->stop();
        r.ai.reset();
    }
}
