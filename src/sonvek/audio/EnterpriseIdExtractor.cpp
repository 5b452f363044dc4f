/*
 * Searches incoming audio for the chip signature of an enterprise ID. Calls to
 * extractEnterpriseId() add their samples to one shared history; once half a second of new audio
 * has gathered and the history spans a whole signature, a scan builds the chips of one candidate
 * ID after another and correlates them with that history. The best match is returned, while calls
 * that do not scan return an empty result. The work sits in Impl, which the public class owns and
 * forwards to. No lock is taken here, so calls on one extractor must not overlap.
 */
#include "EnterpriseIdExtractor.h"

#include "Log.h"
#include "WatermarkSignature.h"

#include <algorithm>
#include <stdexcept>

namespace Watermarking
{
    namespace
    {
        const char* const TAG = "Watermarking";
        constexpr double EARLY_STOP_CORRELATION = 0.8;
        constexpr uint16_t TRACED_ID = 122;
        constexpr uint16_t TRACED_FIRST = 120;
        constexpr uint16_t TRACED_LAST = 125;
    }

    class EnterpriseIdExtractor::Impl
    {
    public:
        explicit Impl(const Config& config) : _config(config)
        {
            // Integer division drops any remainder: 16000 Hz at 1000 chips per second gives 16
            // samples per chip, and 44100 Hz gives 44.
            _samplesPerChip = config.sampleRate / config.chipRateHz;
            _injectIntervalSamples = static_cast<uint64_t>(config.sampleRate) * config.injectIntervalMs / 1000;
            _signatureDurationSamples = static_cast<uint64_t>(_samplesPerChip) * PN_SEQUENCE_LENGTH;
            // Half a second of audio, for example 8000 samples at 16000 Hz.
            _checkInterval = config.sampleRate / 2;
        }

        double correlate(const int8_t* chips) const
        {
            size_t required = static_cast<size_t>(_samplesPerChip) * PN_SEQUENCE_LENGTH;
            // The subtraction is unsigned and would wrap on a short history, so extract() checks
            // the length first. Offsets below this limit keep the whole signature inside the
            // history: 40 spare samples allow offsets 0 and 32, 20 allow only 0, and the cap of 64
            // means two windows at most.
            size_t limit = std::min<size_t>(_history.fill() - required, 64);
            // A chip of one sample has no second half; its one sample stands for it.
            double divisor = static_cast<double>(std::max<uint32_t>(_samplesPerChip / 2, 1));
            // Starting at zero means a negative correlation is never reported.
            double best = 0.0;
            for (size_t offset = 0; offset < limit; offset += 32)
            {
                best = std::max(best, correlateWindow(_history, offset, chips, _samplesPerChip, 2, divisor));
            }
            return best;
        }

        ExtractionResult extract(const int16_t* buffer, size_t numSamples)
        {
            LOG_D(TAG, "Starting extractEnterpriseId with %zu samples", numSamples);
            // Samples are stored before the interval test, so audio from calls that return early
            // still counts in the next scan.
            _history.append(buffer, numSamples);
            _samplesSinceLastCheck += numSamples;
            LOG_D(TAG, "Added samples to history buffer. Fill: %zu, SinceLastCheck: %zu", _history.fill(),
                  _samplesSinceLastCheck);
            if (_samplesSinceLastCheck < _checkInterval)
            {
                LOG_D(TAG, "Not enough samples since last check (%zu < %zu)", _samplesSinceLastCheck,
                      _checkInterval);
                return ExtractionResult();
            }
            // Cleared before the history is checked, so a history that is still too short waits
            // another full interval. Any excess is dropped too: 10000 samples against an interval
            // of 8000 leave 0, not 2000.
            _samplesSinceLastCheck = 0;

            size_t required = static_cast<size_t>(_samplesPerChip) * PN_SEQUENCE_LENGTH;
            if (_history.fill() < required)
            {
                LOG_D(TAG, "Not enough samples in history (%zu < %zu)", _history.fill(), required);
                return ExtractionResult();
            }

            LOG_D(TAG, "Starting enterprise ID scan");
            double best = 0.0;
            uint16_t bestId = 0;
            unsigned checked = 0;
            unsigned lastTested = 0;
            int8_t chips[PN_SEQUENCE_LENGTH];
            // The count ends the search after ID 500; MAX_SEARCH_ID would matter only if it were
            // below MAX_IDS_TO_CHECK.
            for (unsigned id = 1; checked < MAX_IDS_TO_CHECK && id <= MAX_SEARCH_ID; id++)
            {
                generateEnterpriseSignature(static_cast<uint16_t>(id), chips);
                double c = correlate(chips);
                lastTested = id;
                if (id == TRACED_ID)
                {
                    LOG_I(TAG, "Enterprise ID 122 correlation: %.3f (threshold: %.3f) - %s", c,
                          static_cast<double>(_config.correlationThreshold),
                          c >= _config.correlationThreshold ? "DETECTED!" : "below threshold");
                }
                // The traced IDs change only the log, never the result. ID 122 lies in this range
                // as well, so it gets both lines.
                if (id >= TRACED_FIRST && id <= TRACED_LAST)
                {
                    LOG_I(TAG, "Enterprise ID %u correlation: %.3f", id, c);
                }
                // A strict comparison keeps the lowest ID on a tie, and leaves ID 0 when no
                // correlation rises above zero.
                if (c > best)
                {
                    best = c;
                    bestId = static_cast<uint16_t>(id);
                    LOG_D(TAG, "New best correlation %.3f for ID %u", best, id);
                }
                // A match this strong ends the scan, so higher IDs are not compared with it.
                if (best > EARLY_STOP_CORRELATION)
                {
                    LOG_D(TAG, "Found very high correlation (%.3f) - early termination", best);
                    break;
                }
                checked++;
            }
            LOG_D(TAG, "Checked %u enterprise IDs, best correlation: %.3f", checked, best);
            if (lastTested < TRACED_ID)
            {
                LOG_W(TAG, "Enterprise ID 122 was not tested (outside search range or limit)");
            }

            _bestCorrelation = best;
            _bestEnterpriseId = bestId;
            ExtractionResult r;
            // A correlation equal to the threshold is not a find. The ID and confidence are filled
            // in either way, so callers must test found before using them.
            r.found = best > _config.correlationThreshold;
            r.enterpriseId = bestId;
            r.confidence = best;
            LOG_D(TAG, "Extraction complete. Found: %d, ID: %u, Correlation: %.3f", r.found ? 1 : 0,
                  static_cast<unsigned>(r.enterpriseId), r.confidence);
            return r;
        }

        // The next scan needs half a second of new audio and a full signature again; the
        // configuration and the values derived from it stay.
        void reset()
        {
            _samplesSinceLastCheck = 0;
            _history.clear();
            _bestEnterpriseId = 0;
            _bestCorrelation = 0.0;
        }

        Config _config;
        History _history;
        double _bestCorrelation = 0.0;
        uint16_t _bestEnterpriseId = 0;
        size_t _samplesSinceLastCheck = 0;
        size_t _checkInterval = 0;
        uint32_t _samplesPerChip = 0;
        uint64_t _injectIntervalSamples = 0;
        uint64_t _signatureDurationSamples = 0;
    };

    void EnterpriseIdExtractor::Config::validate() const
    {
        validateSettings(sampleRate, signatureStrength, correlationThreshold, injectIntervalMs, chipRateHz);
    }

    EnterpriseIdExtractor::EnterpriseIdExtractor(const Config& config) : _config(config)
    {
        // Checked before building: a chip rate or interval of 0 would divide by zero.
        config.validate();
        _pimpl = std::make_unique<Impl>(config);
    }

    // Defaulted here, where Impl is complete, because unique_ptr must be able to delete it. A
    // moved-from extractor has no Impl and must be assigned a new value before it is used for
    // extraction or reset.
    EnterpriseIdExtractor::~EnterpriseIdExtractor() = default;
    EnterpriseIdExtractor::EnterpriseIdExtractor(EnterpriseIdExtractor&&) noexcept = default;
    EnterpriseIdExtractor& EnterpriseIdExtractor::operator=(EnterpriseIdExtractor&&) noexcept = default;

    EnterpriseIdExtractor::ExtractionResult EnterpriseIdExtractor::extractEnterpriseId(const int16_t* buffer,
                                                                                       size_t numSamples)
    {
        if (buffer == nullptr)
        {
            throw std::invalid_argument("Buffer cannot be null");
        }
        return _pimpl->extract(buffer, numSamples);
    }

    void EnterpriseIdExtractor::reset()
    {
        _pimpl->reset();
    }
}
