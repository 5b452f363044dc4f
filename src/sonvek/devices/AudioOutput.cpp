/*
 * Mixes the registered sources into blocks for a speaker and keeps count of the audio the device
 * still holds. A device calls pollIntoV2, whose task runs direct_pollIntoV2 to poll and mix the
 * sources and complete through onAudioPolled. In pull mode the block comes straight from the queue
 * filled by addSamples, under a mutex, and no task is posted. The first source starts the device,
 * and performHousekeeping stops it some time after the sources are gone. Tasks are tagged with the
 * object's address, which lets internalStop withdraw them together.
 */
#include "AudioOutput.h"

#include "AudioUtils.h"
#include "ConfigurationObjects.h"
#include "IAudioDeviceEngine.h"
#include "Log.h"
#include "RefPtr.h"
#include "TaskExecutor.h"
#include "UtilsClock.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{
    const char* const TAG = "AudioOutput";

    // One posted block request. When the task is destroyed without having run (refused at submission
    // is handled by the poster), the output is told so that a waiting caller is not left waiting.
    struct PollRequest
    {
        RefPtr<AudioOutput> output;
        int16_t* samples = nullptr;
        size_t count = 0;
        void* ctx1 = nullptr;
        void* ctx2 = nullptr;
        // Set before the block is completed, by the mix or by the refusal path, so that a request
        // ends in a completion or a discard but not both.
        std::atomic<bool> handled{false};
        // Filled in by pollIntoV2, because onAudioPollDiscarded is protected and out of this
        // struct's reach.
        void (*onDiscarded)(AudioOutput*, void*, void*) = nullptr;

        // Runs when the last holder of the request lets go. The output is still alive here, as its
        // reference is released only after this body.
        ~PollRequest()
        {
            if (!handled.load() && output && onDiscarded != nullptr)
            {
                onDiscarded(output.get(), ctx1, ctx2);
            }
        }
    };
}

AudioOutput::AudioOutput()
{
    _descriptor.channels = 2;
    _descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirOutput;
}

AudioOutput::~AudioOutput() = default;

void AudioOutput::setEngine(IAudioDeviceEngine* engine)
{
    _pEngine = engine;
}

IAudioDeviceEngine* AudioOutput::getEngine()
{
    return _pEngine;
}

void AudioOutput::setAec(AudioUtils::IAcousticEchoCanceller* aec)
{
    _aec = aec;
    if (_aec != nullptr)
    {
        _aec->setOutputDevice(this);
    }
}

AudioUtils::IAcousticEchoCanceller* AudioOutput::getAec()
{
    return _aec;
}

ConfigurationObjects::EnginePolicyAudio* AudioOutput::getEngineAudioPolicy()
{
    if (_pEngine == nullptr || _pEngine->getEnginePolicy() == nullptr)
    {
        return nullptr;
    }
    return &_pEngine->getEnginePolicy()->audio;
}

// A repeated source is ignored, which is why unregisterSource needs only one erase. Sources are
// borrowed, so each must be unregistered before it is destroyed.
void AudioOutput::registerSource(IAudioSource* source)
{
    if (std::find(_sources.begin(), _sources.end(), source) != _sources.end())
    {
        return;
    }
    bool wasEmpty = _sources.empty();
    _sources.push_back(source);
    // Every change from no source to one gets here, even when the list was empty too briefly for
    // housekeeping to stop the device, so startDevice can be called on a device that is still
    // running. The source is listed first, so a block mixed from then on includes it.
    if (wasEmpty)
    {
        if (_engineSamplingRate != static_cast<uint32_t>(_descriptor.samplingRate) ||
            _engineChannels != static_cast<uint32_t>(_descriptor.channels))
        {
            createResampler(static_cast<int>(_engineSamplingRate), static_cast<int>(_engineChannels),
                            _descriptor.samplingRate, _descriptor.channels);
        }
        startDevice();
    }
}

void AudioOutput::unregisterSource(IAudioSource* source)
{
    auto it = std::find(_sources.begin(), _sources.end(), source);
    if (it != _sources.end())
    {
        // Stamped at each removal, not just the last one; housekeeping also requires an empty
        // list, so a stamp set while other sources remain has no effect.
        _tsWhenLastSourceRemoved = Utils::getTickMs();
        _sources.erase(it);
    }
}

void AudioOutput::unregisterAllSources()
{
    if (!_sources.empty())
    {
        _sources.clear();
        _tsWhenLastSourceRemoved = Utils::getTickMs();
    }
}

bool AudioOutput::start()
{
    _tsStarted = Utils::getTickMs();
    _queuedSampleCount.store(0);
    _queuedMs.store(0);
    uint32_t maxSamples = 0;
    ConfigurationObjects::EnginePolicyAudio* audio = getEngineAudioPolicy();
    if (audio != nullptr && audio->internalRate > 0 && audio->internalChannels > 0)
    {
        // Counts interleaved samples: 48000 Hz with 2 channels gives 48000, half a second. Without
        // a usable policy the limit stays 0 and addSamples keeps nothing.
        maxSamples = static_cast<uint32_t>(audio->internalRate) * static_cast<uint32_t>(audio->internalChannels) / 2;
    }
    {
        // Contents and limit change under one lock, because addSamples reads both from another
        // thread.
        std::lock_guard<std::mutex> g(_pullBufferMutex);
        _pullBuffer.clear();
        _pullBufferMaxSamples = maxSamples;
        _pullBuffer.reserve(maxSamples);
    }
    clearFault();
    _inStartup = true;
    return true;
}

void AudioOutput::stop()
{
    // Only a warning: the stop goes ahead and the sources stay registered.
    if (!_sources.empty())
    {
        LOG_W(TAG, "stopping an audio output device that has registered sources");
    }
    internalStop();
}

// Common to stop and housekeeping. Withdraws the polls, counter updates and restart requests still
// queued before the device is stopped; a withdrawn poll ends in onAudioPollDiscarded. Clearing the
// removal stamp keeps the next housekeeping pass from stopping the device again.
void AudioOutput::internalStop()
{
    if (_pEngine != nullptr && _pEngine->getEngineTaskExecutor() != nullptr)
    {
        _pEngine->getEngineTaskExecutor()->cancelLambda(reinterpret_cast<uintptr_t>(this));
    }
    stopDevice();
    _tsStarted = 0;
    _tsWhenLastSourceRemoved = 0;
    clearPullBuffer();
}

void AudioOutput::mute()
{
    LOG_F(TAG, "cannot call mute on this device!");
}

void AudioOutput::unmute()
{
    LOG_F(TAG, "cannot call unmute on this device!");
}

bool AudioOutput::setVolumePercentage(int, int)
{
    LOG_F(TAG, "cannot set volume levels on this device!");
    return false;
}

void AudioOutput::setPairedInputDeviceTransmitting(bool transmitting)
{
    _pairedInputIsTransmitting = transmitting;
}

void AudioOutput::onAudioPolled(ssize_t, void*, void*)
{
    LOG_F(TAG, "override onAudioPolled!");
}

void AudioOutput::onAudioPollDiscarded(void*, void*)
{
}

bool AudioOutput::restartDevice()
{
    stopDevice();
    return startDevice();
}

int AudioOutput::getQueuedSampleCount()
{
    return _queuedSampleCount.load();
}

int AudioOutput::getQueuedMs()
{
    return _queuedMs.load();
}

// Returns how many samples were taken from the front of the queue. The rest of pDest is left
// untouched, so the caller has to deal with a short result.
size_t AudioOutput::pullSamples(int16_t* pDest, size_t maxSamples)
{
    std::lock_guard<std::mutex> g(_pullBufferMutex);
    size_t k = std::min(_pullBuffer.size(), maxSamples);
    if (k > 0)
    {
        std::memcpy(pDest, _pullBuffer.data(), k * sizeof(int16_t));
        _pullBuffer.erase(_pullBuffer.begin(), _pullBuffer.begin() + static_cast<ptrdiff_t>(k));
    }
    return k;
}

void AudioOutput::clearPullBuffer()
{
    std::lock_guard<std::mutex> g(_pullBufferMutex);
    _pullBuffer.clear();
}

size_t AudioOutput::getPullBufferSampleCount()
{
    std::lock_guard<std::mutex> g(_pullBufferMutex);
    return _pullBuffer.size();
}

void AudioOutput::addSamples(const int16_t* samples, size_t count)
{
    if (samples == nullptr || count == 0)
    {
        return;
    }
    std::lock_guard<std::mutex> g(_pullBufferMutex);
    // A block larger than the whole queue keeps only its newest part.
    if (count > _pullBufferMaxSamples)
    {
        // With a limit of 48000, a block of 50000 loses its first 2000 samples.
        samples += count - _pullBufferMaxSamples;
        count = _pullBufferMaxSamples;
    }
    size_t total = _pullBuffer.size() + count;
    // Makes room at the old end: 47000 queued plus 2000 new against a limit of 48000 erases 1000.
    // The count is already at most the limit, so the erase cannot reach past the queued samples.
    if (total > _pullBufferMaxSamples)
    {
        _pullBuffer.erase(_pullBuffer.begin(),
                          _pullBuffer.begin() + static_cast<ptrdiff_t>(total - _pullBufferMaxSamples));
    }
    _pullBuffer.insert(_pullBuffer.end(), samples, samples + count);
}

// The completion can arrive on the caller's thread before this returns, in pull mode or when the
// post is refused, or else on the engine queue. A device must therefore not hold a non-recursive
// lock across this call that its onAudioPolled also takes.
void AudioOutput::pollIntoV2(int16_t* pSamples, size_t samplesNeeded, void* ctx1, void* ctx2)
{
    if (_pullFromQueue.load())
    {
        size_t k = 0;
        {
            std::lock_guard<std::mutex> g(_pullBufferMutex);
            if (samplesNeeded > 0 && !_pullBuffer.empty())
            {
                k = std::min(_pullBuffer.size(), samplesNeeded);
                std::memcpy(pSamples, _pullBuffer.data(), k * sizeof(int16_t));
                _pullBuffer.erase(_pullBuffer.begin(), _pullBuffer.begin() + static_cast<ptrdiff_t>(k));
            }
        }
        // The mutex is already released, so the callback may use the pull queue without
        // deadlocking. With 960 samples wanted and 400 queued, 400 are reported; an empty queue
        // gives 960 zeros instead.
        if (k > 0)
        {
            onAudioPolled(static_cast<ssize_t>(k), ctx1, ctx2);
        }
        else
        {
            std::memset(pSamples, 0, samplesNeeded * sizeof(int16_t));
            onAudioPolled(static_cast<ssize_t>(samplesNeeded), ctx1, ctx2);
        }
        return;
    }

    auto request = std::make_shared<PollRequest>();
    request->output = RefPtr<AudioOutput>(this);
    request->samples = pSamples;
    request->count = samplesNeeded;
    request->ctx1 = ctx1;
    request->ctx2 = ctx2;
    request->onDiscarded = [](AudioOutput* o, void* c1, void* c2) { o->onAudioPollDiscarded(c1, c2); };

    bool queued = false;
    if (_pEngine != nullptr && _pEngine->getEngineTaskExecutor() != nullptr)
    {
        queued = _pEngine->getEngineTaskExecutor()->submit(
            "pollIntoV2",
            [request]() {
                // Marked first, so the request's destructor stays quiet once the mix has taken
                // over the completion.
                request->handled.store(true);
                request->output->direct_pollIntoV2(request->samples, request->count, request->ctx1, request->ctx2);
            },
            // Ahead of whatever is queued: the speaker's clock cannot wait behind a burst of
            // received packets, which only fill the talkers' buffers this mix drains.
            TaskExecutor::QF_AT_FRONT, reinterpret_cast<uintptr_t>(this));
    }
    if (!queued)
    {
        // This function still holds the request, so the mark comes before its destructor can run;
        // the device gets a block of silence and no discard.
        request->handled.store(true);
        LOG_E(TAG, "pollIntoV2 submission failure");
        std::memset(pSamples, 0, samplesNeeded * sizeof(int16_t));
        onAudioPolled(static_cast<ssize_t>(samplesNeeded), ctx1, ctx2);
    }
}

// Counts are interleaved samples, not frames. Without sources the block stays the silence written
// first.
ssize_t AudioOutput::direct_pollIntoV2(int16_t* pSamples, size_t samplesNeeded, void* ctx1, void* ctx2)
{
    const size_t n = samplesNeeded;
    std::memset(pSamples, 0, n * sizeof(int16_t));

    size_t m = 0;
    bool first = true;
    for (IAudioSource* source : _sources)
    {
        bool muted = false;
        int left = 100;
        int right = 100;
        int gain = 0;
        source->getSourceAudioTraits(&muted, &left, &right, &gain);
        bool plain = !muted && left == 100 && right == 100 && gain == 0;

        size_t rc = 0;
        if (plain)
        {
            // A source without adjustments writes straight into the block. The flag is false for
            // the first source and true for later ones, which join what is already there.
            rc = source->pollSourceAudio(pSamples, n, !first);
        }
        else
        {
            if (_specialHandlingBuffer.getCapacity() < 2 * n + 1)
            {
                _specialHandlingBuffer.reserveSize(2 * n + 1);
            }
            int16_t* scratch = _specialHandlingBuffer.getBuffer();
            // A muted source is polled as well, so that its audio keeps pace with the others, but
            // its samples stay out of the mix. The clamp keeps the steps below within the
            // requested count.
            rc = std::min(source->pollSourceAudio(scratch, n, false), n);
            if (rc > 0 && !muted)
            {
                if (gain != 0)
                {
                    AudioUtils::applyGain(scratch, rc, 1, gain);
                }
                if (left != 100 || right != 100)
                {
                    // In stereo the count is given in frames: 960 samples are 480 frames of 2
                    // channels.
                    if (_engineChannels == 2)
                    {
                        AudioUtils::applyVolume(scratch, rc / 2, 2, left, right);
                    }
                    else
                    {
                        AudioUtils::applyVolume(scratch, rc, 1, left, right);
                    }
                }
                if (first)
                {
                    std::memcpy(pSamples, scratch, rc * sizeof(int16_t));
                }
                else
                {
                    AudioUtils::mixAudio(scratch, pSamples, rc);
                }
            }
        }
        rc = std::min(rc, n);

        if (first)
        {
            // Clears anything the first source left beyond its reported count, so that later,
            // longer sources are mixed onto silence.
            if (rc < n)
            {
                std::memset(pSamples + rc, 0, (n - rc) * sizeof(int16_t));
            }
            m = rc;
            first = false;
        }
        else
        {
            // Tracks the longest contribution: sources giving 600 and 960 samples make it 960, and
            // only what lies beyond is cleared at the end.
            m = std::max(m, rc);
        }
    }

    feedPowerTracker(pSamples, n);
    saveSamples(pSamples, n);
    if (m < n)
    {
        std::memset(pSamples + m, 0, (n - m) * sizeof(int16_t));
    }
    if (_aec != nullptr)
    {
        _aec->bufferFarEnd(pSamples, n);
    }
    if (getAgc() != nullptr)
    {
        getAgc()->feed(pSamples, n);
        size_t k = getAgc()->extract(pSamples, n);
        // With gain control the reported count is what extract returned, not the count asked for.
        onAudioPolled(static_cast<ssize_t>(k), ctx1, ctx2);
        return static_cast<ssize_t>(k);
    }
    onAudioPolled(static_cast<ssize_t>(n), ctx1, ctx2);
    return static_cast<ssize_t>(n);
}

void AudioOutput::performHousekeeping()
{
    // A stamp of 0 means no removal since the last stop. The comparison is strict: at exactly 5000
    // ms the device keeps running.
    if (_tsWhenLastSourceRemoved != 0 && _sources.empty() &&
        Utils::getTickMs() - _tsWhenLastSourceRemoved > INACTIVITY_STOP_MS)
    {
        LOG_D(TAG, "stopping audio output device %d due to inactivity", getDeviceId());
        internalStop();
    }
}

// The counter is read and changed inside the task, so updates posted from several threads run one
// after another and none is lost. Submitting 960 twice and returning 960 once goes 960, 1920, 960.
void AudioOutput::postCounterTask(const char* name, CounterOp_t op, int samples)
{
    if (_pEngine == nullptr || _pEngine->getEngineTaskExecutor() == nullptr)
    {
        return;
    }
    RefPtr<AudioOutput> self(this);
    _pEngine->getEngineTaskExecutor()->submit(
        name,
        [self, op, samples]() {
            int current = self->_queuedSampleCount.load();
            switch (op)
            {
            case CounterOp_t::set:
                current = samples;
                break;
            case CounterOp_t::add:
                current += samples;
                break;
            case CounterOp_t::subtract:
                current -= samples;
                break;
            }
            self->_internal_setQueuedSampleCount(current);
        },
        TaskExecutor::QF_NORMAL_PRIORITY, reinterpret_cast<uintptr_t>(this));
}

void AudioOutput::setQueuedSampleCount(int samples)
{
    postCounterTask("setQueuedSampleCount", CounterOp_t::set, samples);
}

void AudioOutput::onBufferSubmitted(size_t samples)
{
    postCounterTask("onBufferSubmitted", CounterOp_t::add, static_cast<int>(samples));
}

void AudioOutput::onBufferReturned(size_t samples)
{
    postCounterTask("onBufferReturned", CounterOp_t::subtract, static_cast<int>(samples));
}

void AudioOutput::_internal_setQueuedSampleCount(int samples)
{
    // The descriptor's rate is at least 1000 Hz and its channel count at least 1: the entity refuses
    // anything else at configuration.
    int perMs = (_descriptor.samplingRate / 1000) * _descriptor.channels;
    // A negative total, such as a buffer returned after start has reset the counter, is stored as
    // 0.
    if (samples <= 0 || perMs <= 0)
    {
        _queuedSampleCount.store(samples <= 0 ? 0 : samples);
        _queuedMs.store(0);
        return;
    }
    _queuedSampleCount.store(samples);
    // At 48000 Hz stereo perMs is 96, so 960 samples are 10 ms. The rate is cut to whole samples
    // per millisecond, so the result is approximate: at 44100 Hz stereo perMs is 88 and one
    // second, 88200 samples, reads as 1002 ms.
    _queuedMs.store(samples / perMs);
}

void AudioOutput::requestAsyncDeviceRestart()
{
    if (_pEngine == nullptr || _pEngine->getEngineTaskExecutor() == nullptr)
    {
        return;
    }
    RefPtr<AudioOutput> self(this);
    _pEngine->getEngineTaskExecutor()->submit(
        "requestAsyncDeviceRestart",
        [self]() {
            // Decided when the task runs. It calls the device's own stop and start instead of
            // internalStop, so this step itself neither withdraws queued polls nor empties the
            // pull queue.
            if (self->getAllowRestart())
            {
                self->stopDevice();
                self->startDevice();
            }
        },
        TaskExecutor::QF_NORMAL_PRIORITY, reinterpret_cast<uintptr_t>(this));
}
