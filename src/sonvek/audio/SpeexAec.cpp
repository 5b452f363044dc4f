/*
 * Removes speaker echo from microphone audio with SpeexDSP. The playback side stores a block
 * through bufferFarEnd(), and process() then pairs it with the near-end block, leaving the result
 * in the cleaned buffer. Without a canceller or enough far-end audio, the near end passes through
 * unchanged. A recursive lock guards the Speex states and buffers, so reinit() can call cleanup()
 * and initialize() while holding it.
 */
#include "SpeexAec.h"

#include "Log.h"

namespace AudioUtils
{
    namespace
    {
        const char* const TAG = "AudioUtils";
    }

    SpeexAec::~SpeexAec()
    {
        cleanup();
    }

    void SpeexAec::initialize(int samplingRate, int speakerTailMs, bool withCng, AggressiveMode_t am)
    {
        // Kept so that reinit() can build the states again with the same settings.
        _samplingRate = samplingRate;
        _speakerTailMs = speakerTailMs;
        _withCng = withCng;
        _am = am;

        std::lock_guard<std::recursive_mutex> g(_lock);
        cleanup();
        // The filter length is in samples: 1600 cover 100 ms at 16000 Hz and 200 ms at 8000 Hz.
        _es = speex_echo_state_init(static_cast<int>(AEC_PROCESS_SZ), FILTER_LENGTH);
        _pps = speex_preprocess_state_init(static_cast<int>(AEC_PROCESS_SZ), samplingRate);
        if (_es != nullptr)
        {
            int rate = samplingRate;
            speex_echo_ctl(_es, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
            if (_pps != nullptr)
            {
                // The link lets the preprocessor suppress echo that the canceller leaves behind,
                // so it needs both states.
                speex_preprocess_ctl(_pps, SPEEX_PREPROCESS_SET_ECHO_STATE, _es);
            }
        }
    }

    void SpeexAec::cleanup()
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        if (_es != nullptr)
        {
            speex_echo_state_destroy(_es);
            // Clearing the pointer makes a repeated cleanup harmless and sends later blocks
            // through unchanged.
            _es = nullptr;
        }
        if (_pps != nullptr)
        {
            speex_preprocess_state_destroy(_pps);
            _pps = nullptr;
        }
    }

    void SpeexAec::reinit()
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        cleanup();
        // Never initialised: there are no settings to start over with.
        if (_samplingRate <= 0)
        {
            return;
        }
        initialize(_samplingRate, _speakerTailMs, _withCng, _am);
    }

    void SpeexAec::bufferFarEnd(const int16_t* samples, size_t sampleCount)
    {
        if (!getInputActive())
        {
            return;
        }
        std::lock_guard<std::recursive_mutex> g(_lock);
        if (_es == nullptr)
        {
            LOG_D(TAG, "no aec instance to use for bufferFarEnd()");
            return;
        }
        // A new block replaces the stored one, so the playback side must deliver at least as many
        // samples at once as the near-end block holds.
        _farEndProcessingBuffer.assign(samples, sampleCount);
    }

    void SpeexAec::passThrough(const int16_t* nearend, size_t sampleCount)
    {
        _cleanedSamples.assign(nearend, sampleCount);
    }

    void SpeexAec::process(const int16_t* nearendNoisy, const int16_t*, size_t sampleCount)
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        if (_es == nullptr)
        {
            LOG_D(TAG, "no aec instance to use for process()");
            passThrough(nearendNoisy, sampleCount);
            return;
        }
        // A near-end block of 320 samples with only 160 stored is passed through, and the stored
        // audio stays for a later call.
        if (nearendNoisy == nullptr || _farEndProcessingBuffer.getUsed() < sampleCount
            || sampleCount < AEC_PROCESS_SZ)
        {
            passThrough(nearendNoisy, sampleCount);
            return;
        }

        // The cleaned block keeps the near end's length: a remainder under one frame is passed as it
        // came, so the block that is encoded next has the length that was captured.
        _cleanedSamples.assign(nearendNoisy, sampleCount);
        int16_t* out = _cleanedSamples.getBuffer();
        const int16_t* far = _farEndProcessingBuffer.getBuffer();
        // For 400 samples this gives 2 frames: samples 0 to 319 are cleaned and the last 80 stay
        // as copied.
        size_t frames = sampleCount / AEC_PROCESS_SZ;
        for (size_t f = 0; f < frames; f++)
        {
            size_t at = f * AEC_PROCESS_SZ;
            speex_echo_cancellation(_es, nearendNoisy + at, far + at, out + at);
            if (_pps != nullptr)
            {
                // Runs in place on the canceller's output, so it must come second.
                speex_preprocess_run(_pps, out + at);
            }
        }
        // Far-end audio serves one near-end block only; the next needs the speaker's next block.
        _farEndProcessingBuffer.shift(sampleCount);
    }
}
