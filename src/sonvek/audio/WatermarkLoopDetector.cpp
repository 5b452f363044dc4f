/*
 * Marks outgoing audio with an enterprise's chip signature and searches incoming audio for the
 * same signature. The constructor validates the settings, then derives the chips, the burst length
 * and the burst period once. Outgoing blocks are changed in place while a running sample count is
 * inside a burst; incoming blocks go into a history that is correlated at intervals. The two paths
 * have separate positions and share only settings, signature and statistics. Blocks may be of any
 * length, since positions carry over from call to call.
 */
#include "WatermarkLoopDetector.h"

#include "WatermarkSignature.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Watermarking
{
    class WatermarkLoopDetector::Impl
    {
    public:
        Impl(uint16_t enterpriseId, const Config& config) : _config(config)
        {
            generateEnterpriseSignature(enterpriseId, _pnSequence);
            // Whole samples per chip, rounded down: 8000 Hz with 1000 Hz chips gives 8, so a burst
            // of 127 chips lasts 1016 samples.
            _samplesPerChip = config.sampleRate / config.chipRateHz;
            // Widened before multiplying: at 48000 Hz the product passes 32 bits from 89479 ms
            // upwards.
            _injectIntervalSamples = static_cast<uint64_t>(config.sampleRate) * config.injectIntervalMs / 1000;
            _signatureDurationSamples = static_cast<uint64_t>(_samplesPerChip) * PN_SEQUENCE_LENGTH;
            _checkInterval = config.sampleRate / 10;
        }

        void embed(int16_t* buffer, size_t numSamples)
        {
            for (size_t i = 0; i < numSamples; i++)
            {
                // The position within the period decides whether this sample is marked, so a burst
                // may start or end in mid-block.
                uint64_t pos = _totalSamples % _injectIntervalSamples;
                if (pos < _signatureDurationSamples)
                {
                    float s = buffer[i];
                    float chip = _pnSequence[_chipPosition];
                    // The envelope runs from 0.4 for quiet samples to 1.0 at full scale. With
                    // strength 0.1 and chip +1, a sample of 16384 gets envelope 0.7, a change of
                    // 1146 after truncation, and becomes 17530.
                    float envelope = 0.4f + 0.6f * std::fabs(s) / 32768.0f;
                    float marked = s + std::trunc(chip * envelope * _config.signatureStrength * s);
                    // Marking can push a loud sample beyond 16 bits, so it is limited before the
                    // cast.
                    buffer[i] = static_cast<int16_t>(std::clamp(marked, -32768.0f, 32767.0f));
                    if (++_sampleInChip >= _samplesPerChip)
                    {
                        _sampleInChip = 0;
                        _chipPosition = (_chipPosition + 1) % PN_SEQUENCE_LENGTH;
                    }
                }
                if (pos == _signatureDurationSamples)
                {
                    _chipPosition = 0;
                    _sampleInChip = 0;
                }
                _totalSamples++;
            }
        }

        // Between checks this only stores audio and returns false, leaving _bestCorrelation at the
        // previous result. At 8000 Hz and 160-sample blocks, every fifth block reaches the 800
        // samples that trigger a check.
        bool check(const int16_t* buffer, size_t numSamples)
        {
            _history.append(buffer, numSamples);
            _samplesSinceLastCheck += numSamples;
            if (_samplesSinceLastCheck < _checkInterval)
            {
                return false;
            }
            _samplesSinceLastCheck = 0;

            size_t required = static_cast<size_t>(_samplesPerChip) * PN_SEQUENCE_LENGTH;
            if (_history.fill() < required)
            {
                return false;
            }
            double maxCorrelation = 0.0;
            // Tries window ends up to 240 samples back in steps of 16, limited by the audio held
            // beyond one window; a larger offset would reach before the oldest sample.
            size_t limit = std::min<size_t>(_history.fill() - required, 256);
            for (size_t offset = 0; offset < limit; offset += 16)
            {
                double c = correlateWindow(_history, offset, _pnSequence, _samplesPerChip, 1,
                                           static_cast<double>(_samplesPerChip));
                maxCorrelation = std::max(maxCorrelation, c);
            }
            _bestCorrelation = maxCorrelation;
            return maxCorrelation > _config.correlationThreshold;
        }

        // Keeps the signature and the sizes derived from the settings, so the detector can be used
        // again at once.
        void reset()
        {
            _chipPosition = 0;
            _sampleInChip = 0;
            _totalSamples = 0;
            _phase = 0.0f;
            _history.clear();
            _samplesSinceLastCheck = 0;
            _bestCorrelation = 0.0;
        }

        Config _config;
        int8_t _pnSequence[PN_SEQUENCE_LENGTH] = {};
        size_t _chipPosition = 0;
        uint32_t _sampleInChip = 0;
        uint64_t _totalSamples = 0;
        float _phase = 0.0f;
        uint32_t _samplesPerChip = 0;
        uint64_t _injectIntervalSamples = 0;
        uint64_t _signatureDurationSamples = 0;
        History _history;
        double _bestCorrelation = 0.0;
        size_t _samplesSinceLastCheck = 0;
        size_t _checkInterval = 0;
    };

    void WatermarkLoopDetector::Config::validate() const
    {
        validateSettings(sampleRate, signatureStrength, correlationThreshold, injectIntervalMs, chipRateHz);
    }

    WatermarkLoopDetector::WatermarkLoopDetector(uint16_t enterpriseId, const Config& config)
        : _enterpriseId(enterpriseId), _config(config)
    {
        // Checked before building: a chip rate or interval of 0 would divide by zero.
        config.validate();
        _pimpl = std::make_unique<Impl>(enterpriseId, config);
    }

    // Defaulted here because unique_ptr needs the complete Impl to delete it.
    WatermarkLoopDetector::~WatermarkLoopDetector() = default;
    // A moved-from detector has no Impl: embedding, detecting, getConfidence() and reset() must
    // not be called on it.
    WatermarkLoopDetector::WatermarkLoopDetector(WatermarkLoopDetector&&) noexcept = default;
    WatermarkLoopDetector& WatermarkLoopDetector::operator=(WatermarkLoopDetector&&) noexcept = default;

    void WatermarkLoopDetector::embedWatermark(int16_t* buffer, size_t numSamples)
    {
        if (buffer == nullptr)
        {
            throw std::invalid_argument("Buffer cannot be null");
        }
        _pimpl->embed(buffer, numSamples);
        _stats.packetsEmbedded++;
        _stats.totalSamplesProcessed += numSamples;
    }

    bool WatermarkLoopDetector::detectLoop(const int16_t* buffer, size_t numSamples)
    {
        if (buffer == nullptr)
        {
            throw std::invalid_argument("Buffer cannot be null");
        }
        _stats.packetsChecked++;
        _stats.totalSamplesProcessed += numSamples;
        bool found = _pimpl->check(buffer, numSamples);
        // Read after check(), which updates it; on a block that completes no check, this repeats
        // the earlier value.
        _stats.lastCorrelation = _pimpl->_bestCorrelation;
        if (found)
        {
            _stats.loopsDetected++;
        }
        return found;
    }

    // The best score of the last completed correlation, 0 before the first one and after reset().
    double WatermarkLoopDetector::getConfidence() const
    {
        return _pimpl->_bestCorrelation;
    }

    void WatermarkLoopDetector::reset()
    {
        _pimpl->reset();
    }
}
