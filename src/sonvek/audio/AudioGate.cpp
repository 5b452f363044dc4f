/*
 * Decides block by block whether audio is present and holds that decision between blocks. Each
 * block is first classed as detected, undetected or neither, by the voice detector if there is one
 * and by RMS level otherwise; process then turns the class into the open or closed state. Calls
 * change the detector and the state without a lock, so one thread at a time may use a gate.
 */
#include "AudioGate.h"

#include "AudioUtils.h"
#include "Log.h"
#include "UtilsClock.h"

namespace AudioUtils
{
    namespace
    {
        const char* const TAG = "AudioGate";
    }

    AudioGate::AudioGate(bool useVad, uint32_t detectionLevel, uint32_t undetectionLevel, uint32_t hangMs)
        : _hangTimerMs(hangMs), _detectionLevel(detectionLevel), _undetectionLevel(undetectionLevel)
    {
        if (useVad)
        {
            // If no instance comes back, the pointer stays null and classify falls back to the two
            // levels.
            _fvadInstance = fvad_new();
            resetDetector();
        }
    }

    AudioGate::~AudioGate()
    {
        fvad_free(_fvadInstance);
    }

    // A reset returns the detector to its defaults, so the gate's mode and rate are set again after it.
    void AudioGate::resetDetector()
    {
        if (_fvadInstance == nullptr)
        {
            return;
        }
        fvad_reset(_fvadInstance);
        fvad_set_mode(_fvadInstance, VAD_MODE);
        fvad_set_sample_rate(_fvadInstance, VAD_RATE);
    }

    AudioGate::Class_t AudioGate::classify(const int16_t* samples, size_t sampleCount)
    {
        if (_fvadInstance != nullptr)
        {
            if (samples == nullptr || sampleCount < VAD_FRAME_SAMPLES)
            {
                return clNeither;
            }
            int last = -1;
            // Only whole frames are examined: of 200 samples, those at 0 and 80 are, and the last
            // 40 are skipped. One voiced frame settles the block; otherwise the last frame's
            // result decides, and an error there gives neither.
            for (size_t at = 0; at + VAD_FRAME_SAMPLES <= sampleCount; at += VAD_FRAME_SAMPLES)
            {
                last = fvad_process(_fvadInstance, samples + at, VAD_FRAME_SAMPLES);
                if (last == 1)
                {
                    return clDetected;
                }
            }
            return last == 0 ? clUndetected : clNeither;
        }

        if (samples == nullptr || sampleCount == 0)
        {
            return clNeither;
        }
        double rms = powerOfAudioFrame(samples, sampleCount);
        if (rms >= static_cast<double>(_detectionLevel))
        {
            return clDetected;
        }
        if (rms <= static_cast<double>(_undetectionLevel))
        {
            return clUndetected;
        }
        // Between the levels the gate keeps its state, which prevents flutter: with levels 500 and
        // 200, an RMS of 300 neither opens nor closes it.
        return clNeither;
    }

    bool AudioGate::process(const int16_t* samples, size_t sampleCount)
    {
        Class_t c = classify(samples, sampleCount);
        if (c == clDetected && !_inAudio)
        {
            LOG_D(TAG, "audio detected");
            _inAudio = true;
            // The expiry is set at opening only, and later detections don't extend it. Opened at
            // tick 1000 with a hang of 500, the gate can close from tick 1500 on.
            _inAudioExpiresAt = Utils::getTickMs() + _hangTimerMs;
        }
        else if (c == clUndetected && _inAudio && Utils::getTickMs() >= _inAudioExpiresAt)
        {
            LOG_D(TAG, "audio undetected");
            _inAudio = false;
            _inAudioExpiresAt = 0;
        }
        return _inAudio;
    }

    void AudioGate::restart()
    {
        _inAudio = false;
        _inAudioExpiresAt = 0;
        resetDetector();
    }
}
