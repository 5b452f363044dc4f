/*
 * Decides whether audio blocks contain speech and smooths that decision over short pauses.
 * process() splits a block into 10 ms mono frames, lets the detector judge them and takes a
 * majority. Its result describes that block alone, while inVoice() stays true until the hang time
 * has run out. The recursive lock guards the settings, timer and detector, and lets a caller that
 * holds lock() use the other methods.
 */
#include "Vad.h"

#include "AudioUtils.h"

namespace AudioUtils
{
    Vad::Vad()
    {
        _fvadInstance = fvad_new();
    }

    Vad::~Vad()
    {
        fvad_free(_fvadInstance);
    }

    void Vad::applySettings()
    {
        // Without a detector, process() counts no frames and reports no voice.
        if (_fvadInstance != nullptr)
        {
            fvad_set_mode(_fvadInstance, _mode);
            fvad_set_sample_rate(_fvadInstance, _samplingRate);
        }
    }

    void Vad::initialize(int samplingRate, AggressiveMode_t mode, int channels)
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        _samplingRate = samplingRate;
        _mode = mode;
        // Everything but 2 counts as mono, which also keeps the division in process() away from
        // zero.
        _channels = channels == 2 ? 2 : 1;
        applySettings();
    }

    void Vad::expireHang()
    {
        // Nothing fires when the time is up; the state changes only when process() or inVoice()
        // looks. Callers hold the lock.
        if (_inVoice && _hangTimer.isRunning() && _hangTimer.getElapsedMs() >= static_cast<double>(_hangTimerMs))
        {
            _inVoice = false;
            _hangTimer.stop();
        }
    }

    Vad::VadResult_t Vad::process(const int16_t* samples, size_t sampleCount)
    {
        std::lock_guard<std::recursive_mutex> g(_lock);

        // Ten milliseconds: 160 samples at 16000 Hz. A mono block of 400 then gives two frames,
        // and the last 80 samples are not judged.
        size_t frame = _samplingRate > 0 ? static_cast<size_t>(_samplingRate / 100) : 0;
        size_t monoCount = sampleCount / static_cast<size_t>(_channels);
        int voiced = 0;
        int notVoiced = 0;
        if (samples != nullptr && frame > 0 && monoCount >= frame && _fvadInstance != nullptr)
        {
            const int16_t* mono = samples;
            if (_channels == 2)
            {
                _monoWorkArea.reserveSize(monoCount);
                deflateToMono(samples, monoCount * 2, _monoWorkArea.getBuffer());
                mono = _monoWorkArea.getBuffer();
            }
            for (size_t at = 0; at + frame <= monoCount; at += frame)
            {
                // A frame the detector refuses returns -1 and counts for neither side.
                int r = fvad_process(_fvadInstance, mono + at, frame);
                if (r == 1)
                {
                    voiced++;
                }
                else if (r == 0)
                {
                    notVoiced++;
                }
            }
        }

        // A tie is not voice, and neither is a block in which no frame was judged.
        if (voiced > notVoiced)
        {
            _inVoice = true;
            if (_hangTimer.isRunning())
            {
                _hangTimer.stop();
            }
            return vrActiveVoiceDetected;
        }

        // The first quiet block starts the timer and later ones test it; a voiced block in between
        // stops it, so the hang time measures one unbroken pause.
        if (_inVoice)
        {
            if (_hangTimer.isRunning())
            {
                expireHang();
            }
            else
            {
                _hangTimer.start();
            }
        }
        return vrNonActiveVoiceDetected;
    }

    // The detector's reset returns it to its defaults; this detector's mode and rate are set again.
    void Vad::reset()
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        if (_fvadInstance != nullptr)
        {
            fvad_reset(_fvadInstance);
            applySettings();
        }
        _inVoice = false;
        _hangTimer.stop();
    }

    bool Vad::inVoice()
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        // Checked here too, so a started hang time can end even when no further block arrives.
        expireHang();
        return _inVoice;
    }

    void Vad::setHangTimerMs(uint64_t ms)
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        _hangTimerMs = ms;
    }

    void Vad::lock()
    {
        _lock.lock();
    }

    void Vad::unlock()
    {
        _lock.unlock();
    }
}
