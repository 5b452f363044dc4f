/*
 * Carries captured microphone blocks from the capturing thread to the engine queue and out to
 * subscribers as encoded payloads. notifyTargets posts a copy of a block, and
 * processCapturedBuffer runs it through the optional canceller, detector and gain control before
 * the encoders. Registration builds the list this step walks: an entry is created for the first
 * target of a setting and destroyed with its last. The engine has to be set first, since without
 * it blocks are dropped and no encoder can be made. Posted tasks hold a reference to the input, so
 * it outlives them.
 */
#include "AudioInput.h"

#include "AudioUtils.h"
#include "ConfigurationObjects.h"
#include "IAudioDeviceEngine.h"
#include "Log.h"
#include "RefPtr.h"
#include "ReferencedBuffer.h"
#include "RtpPayloadManager.h"
#include "TaskExecutor.h"

#include <algorithm>

namespace
{
    const char* const TAG = "AudioInput";
}

AudioInput::AudioInput()
{
    _descriptor.channels = 1;
    _descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirInput;
}

AudioInput::~AudioInput()
{
    unregisterAllNotificationTargets();
}

void AudioInput::setEngine(IAudioDeviceEngine* engine)
{
    _pEngine = engine;
}

void AudioInput::setAec(AudioUtils::IAcousticEchoCanceller* aec)
{
    _aec = aec;
    if (_aec != nullptr)
    {
        _aec->setInputDevice(this);
    }
}

AudioUtils::IAcousticEchoCanceller* AudioInput::getAec()
{
    return _aec;
}

void AudioInput::setVad(AudioUtils::Vad* vad)
{
    _vad = vad;
}

AudioUtils::Vad* AudioInput::getVad()
{
    return _vad;
}

bool AudioInput::isAndroid()
{
    return false;
}

ConfigurationObjects::EnginePolicyAudio* AudioInput::getEngineAudioPolicy()
{
    if (_pEngine == nullptr || _pEngine->getEnginePolicy() == nullptr)
    {
        return nullptr;
    }
    return &_pEngine->getEnginePolicy()->audio;
}

bool AudioInput::start()
{
    LOG_D(TAG, "starting: %s", _descriptor.toString().c_str());
    // A denoise request only produces a warning here; the start goes on without it.
    if (getDenoise())
    {
        LOG_W(TAG, "denoising is not available for: %s", _descriptor.toString().c_str());
    }
    // Converts from the device's format to the engine's, the opposite direction to an output. A
    // 44100 Hz mono device under a 48000 Hz mono engine needs a resampler; with equal formats the
    // step is skipped.
    if (static_cast<uint32_t>(_descriptor.samplingRate) != _engineSamplingRate ||
        static_cast<uint32_t>(_descriptor.channels) != _engineChannels)
    {
        createResampler(_descriptor.samplingRate, _descriptor.channels, static_cast<int>(_engineSamplingRate),
                        static_cast<int>(_engineChannels));
    }
    if (_aec != nullptr)
    {
        _aec->setInputActive(true);
    }
    return true;
}

void AudioInput::stop()
{
    if (_aec != nullptr)
    {
        _aec->setInputActive(false);
    }
    resetPowerTracker();
}

void AudioInput::notifyTargets(const int16_t* samples, size_t sampleCount)
{
    if (_pEngine == nullptr)
    {
        return;
    }
    // The copy is made on the caller's thread, so the caller may reuse its samples once this
    // returns. On null the block is dropped and the caller is not told.
    ReferencedBuffer* rb = _pEngine->allocateInputAudioReferencedBuffer(samples, sampleCount);
    if (rb == nullptr)
    {
        return;
    }
    // The holders keep the input and the buffer until the task has run or is dropped unrun.
    RefPtr<AudioInput> self(this);
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(rb);
    // The lambda is mutable so that it can move its buffer reference out; processing can then give
    // the block back before the task ends.
    _pEngine->getEngineTaskExecutor()->submit(
        "notifyTargets", [self, buffer]() mutable { self->processCapturedBuffer(std::move(buffer)); });
}

void AudioInput::requestAsyncDeviceRestart()
{
    if (_pEngine == nullptr)
    {
        return;
    }
    RefPtr<AudioInput> self(this);
    _pEngine->getEngineTaskExecutor()->submit(
        "requestAsyncDeviceRestart",
        [self]() {
            // Checked when the task runs, not when it is posted, so a restart disallowed in
            // between is skipped.
            if (self->getAllowRestart())
            {
                self->stop();
                self->start();
            }
        },
        TaskExecutor::QF_NORMAL_PRIORITY, reinterpret_cast<uintptr_t>(this));
}

// Returns either the caller's own pointer or the work area, and changes *sampleCount only in the
// second case, so callers must go on with both. For 480 samples and desiredChannels 2 the count
// becomes 960. Values other than 1 are treated as stereo.
const int16_t* AudioInput::convertInputIfNecessary(int desiredChannels, const int16_t* samples, size_t* sampleCount)
{
    if (desiredChannels == 1)
    {
        return samples;
    }
    size_t needed = *sampleCount * 2;
    if (_monoToStereoBuffer.getCapacity() < needed && !_monoToStereoBuffer.isLocked())
    {
        _monoToStereoBuffer.reserveSize(needed);
    }
    if (_monoToStereoBuffer.getCapacity() < needed)
    {
        // A locked work area that is too small: better the block as it is than a write past it.
        return samples;
    }
    AudioUtils::inflateToStereo(samples, _monoToStereoBuffer.getBuffer(), *sampleCount);
    *sampleCount = needed;
    return _monoToStereoBuffer.getBuffer();
}

size_t AudioInput::registerNotificationTarget(IAudioCapturedNotification* target, bool* pRegisteredNew,
                                              bool* pEncounteredError)
{
    *pEncounteredError = false;
    // A target may sit in one entry only: unregistering stops at its first match, so a second
    // subscription would survive it and leave a borrowed pointer behind.
    for (CachedEncoder_t* ce : _encoders)
    {
        for (const TargetInfo_t& ti : ce->_targets)
        {
            if (ti._target == target)
            {
                LOG_F(TAG, "found %p already subscribed!", static_cast<void*>(target));
                *pRegisteredNew = false;
                return _registrationCount;
            }
        }
    }

    *pRegisteredNew = true;
    uint32_t key = target->onAudioCaptureQueryEncoderKey();
    int framingSize = target->onAudioCaptureQueryEncoderFramingSize();
    int blockCount = target->onAudioCaptureQueryEncoderBlockCount();
    bool allowDtx = target->onAudioCaptureQueryEncoderAllowDtx();
    // A block count overrides the framing size. Clearing the latter also makes such settings
    // compare equal: requests for 20 ms and 40 ms with the same key and a block count of 3 both
    // become 0 / 3 and share one encoder.
    if (blockCount > 0)
    {
        framingSize = 0;
    }

    CachedEncoder_t* entry = nullptr;
    for (CachedEncoder_t* ce : _encoders)
    {
        if (ce->_key == key && ce->_framingSize == framingSize && ce->_blockCount == blockCount)
        {
            entry = ce;
            break;
        }
    }

    if (entry == nullptr)
    {
        IEncoder* encoder = nullptr;
        if (_pEngine != nullptr && _pEngine->getRtpPayloadManager() != nullptr)
        {
            encoder = _pEngine->getRtpPayloadManager()->getEncoderByKey(key, allowDtx);
        }
        if (encoder == nullptr)
        {
            LOG_E(TAG, "cannot create encoder %u / %d", key, framingSize);
            *pEncounteredError = true;
            return _registrationCount;
        }
        encoder->setFramingMs(static_cast<uint16_t>(framingSize));
        encoder->setBlockCount(static_cast<uint16_t>(blockCount));
        // An encoder that did not start is never fed or drained: the target is refused instead of
        // being given one.
        if (!encoder->start())
        {
            LOG_E(TAG, "cannot start encoder %u / %d", key, framingSize);
            delete encoder;
            *pEncounteredError = true;
            return _registrationCount;
        }
        // The entry is listed only once its encoder has started, so the failure returns above
        // leave no half-made entry behind.
        entry = new CachedEncoder_t();
        entry->_key = key;
        entry->_framingSize = framingSize;
        entry->_blockCount = blockCount;
        entry->_encoder = encoder;
        _encoders.push_back(entry);
        LOG_D(TAG, "added encoder %u / %d / %p", key, framingSize, static_cast<void*>(encoder));
    }

    entry->_targets.push_back(TargetInfo_t{target, true});
    IEncoder* e = entry->_encoder;
    // Read back from the encoder, not from the request, so a target joining an existing entry gets
    // the values in use.
    target->onAudioCaptureProvidedInfo(e->getPayloadType(), e->getRtpTsMultiplier(), e->getFramingMs(),
                                       e->getBlockCount(), e->getSmoothingTxMs());
    _registrationCount++;
    return _registrationCount;
}

size_t AudioInput::unregisterNotificationTarget(IAudioCapturedNotification* target, bool* pUnregisteredExisting)
{
    *pUnregisteredExisting = false;
    for (auto it = _encoders.begin(); it != _encoders.end(); ++it)
    {
        CachedEncoder_t* ce = *it;
        auto ti = std::find_if(ce->_targets.begin(), ce->_targets.end(),
                               [target](const TargetInfo_t& t) { return t._target == target; });
        if (ti == ce->_targets.end())
        {
            continue;
        }
        ce->_targets.erase(ti);
        _registrationCount--;
        *pUnregisteredExisting = true;
        if (ce->_targets.empty())
        {
            LOG_D(TAG, "deleting encoder %p", static_cast<void*>(ce->_encoder));
            // The erase invalidates the iterator, which is why ce was copied out beforehand and
            // the loop ends right after.
            _encoders.erase(it);
            deleteCachedEncoder(ce);
        }
        break;
    }
    return _registrationCount;
}

void AudioInput::unregisterAllNotificationTargets()
{
    for (CachedEncoder_t* ce : _encoders)
    {
        deleteCachedEncoder(ce);
    }
    _encoders.clear();
    _registrationCount = 0;
}

// Leaves _encoders alone: the caller must remove the entry from the list itself, as its pointer
// dangles afterwards.
void AudioInput::deleteCachedEncoder(CachedEncoder_t* ce)
{
    if (ce->_encoder != nullptr)
    {
        ce->_encoder->stop();
        delete ce->_encoder;
    }
    delete ce;
}

// Runs on the engine queue, once per block. The target callbacks are made while the encoder and
// target lists are being walked, so they must not register or unregister targets on this input:
// that would invalidate the iterators.
void AudioInput::processCapturedBuffer(RefPtr<ReferencedBuffer> captured)
{
    ReferencedBuffer* working = captured.get();

    if (_aec != nullptr)
    {
        // Sizes are in bytes and samples have 16 bits: a block of 960 bytes holds 480 samples.
        _aec->process(reinterpret_cast<const int16_t*>(captured->getBuffer()), nullptr, captured->getSize() / 2);
        captured.reset();       // the canceller keeps what it needs: the block goes back to its pool now

        const int16_t* cleaned = _aec->getSamples();
        size_t cleanedCount = _aec->getSampleCount();
        // The first block allocates this buffer through the engine and later ones refill it. If
        // the allocation fails, the block is dropped and the next one tries again.
        if (!_aecCleanupBuffer)
        {
            _aecCleanupBuffer =
                RefPtr<ReferencedBuffer>::adopt(_pEngine->allocateInputAudioReferencedBuffer(cleaned, cleanedCount));
            if (!_aecCleanupBuffer)
            {
                return;
            }
        }
        else
        {
            _aecCleanupBuffer->allocate(reinterpret_cast<const uint8_t*>(cleaned), cleanedCount * 2);
        }
        // Until here the pointer still named the block released above, so nothing in between may
        // read through it.
        working = _aecCleanupBuffer.get();
    }

    int16_t* samples = reinterpret_cast<int16_t*>(working->getBuffer());
    size_t n = working->getSize() / 2;
    if (n > 0)
    {
        AudioUtils::Vad::VadResult_t vadResult = AudioUtils::Vad::vrUnknown;
        if (_vad != nullptr)
        {
            // Runs ahead of gain control, so the verdict rests on the level before any gain.
            // Without a detector it stays vrUnknown.
            vadResult = _vad->process(samples, n);
        }
        if (getAgc() != nullptr)
        {
            getAgc()->feed(samples, n);
            // The count from here on is whatever extract returns; at 0 no target is asked and
            // nothing is encoded.
            n = getAgc()->extract(samples, n);
        }

        bool anyWants = false;
        if (n > 0)
        {
            for (CachedEncoder_t* ce : _encoders)
            {
                for (TargetInfo_t& ti : ce->_targets)
                {
                    // The call also hands the target the unencoded samples, so it is made for each
                    // target even after one has said yes. Folding it into the || below would skip
                    // the remaining targets.
                    ti._wantsAudio = ti._target->onAudioCapturePreEncode(samples, n, vadResult);
                    anyWants = anyWants || ti._wantsAudio;
                }
            }
        }

        // One interested target is enough: all encoders are then fed, and their payloads go to all
        // their targets. With none interested, the encoders see nothing of the block.
        if (anyWants)
        {
            saveSamples(samples, n);
            for (CachedEncoder_t* ce : _encoders)
            {
                ce->_encoder->feed(samples, n, vadResult);
                // A feed may complete several packets or none, so the encoder is drained until it
                // returns 0. Each packet overwrites the draining area, so a target must use or
                // copy the payload during the call.
                for (;;)
                {
                    size_t samplesEncoded = 0;
                    size_t size = ce->_encoder->extract(_encoderDrainingArea, &samplesEncoded);
                    if (size == 0)
                    {
                        break;
                    }
                    for (TargetInfo_t& ti : ce->_targets)
                    {
                        ti._target->onEncodedAudioCaptured(_encoderDrainingArea, size, samplesEncoded, vadResult);
                    }
                }
            }
        }
    }
}
