#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Watermarking
{
    // Scans incoming audio for the signatures of enterprise IDs 1 to 500 and reports the best match.
    class EnterpriseIdExtractor
    {
    public:
        struct Config
        {
            uint32_t sampleRate = 0;
            float signatureStrength = 0.0f;
            float correlationThreshold = 0.0f;
            uint32_t injectIntervalMs = 0;
            uint32_t chipRateHz = 0;

            // Throws std::invalid_argument naming the first bad value.
            void validate() const;
        };

        struct ExtractionResult
        {
            bool found = false;
            uint16_t enterpriseId = 0;
            double confidence = 0.0;
        };

        static constexpr unsigned MAX_IDS_TO_CHECK = 500;
        static constexpr unsigned MAX_SEARCH_ID = 1000;

        // Throws std::invalid_argument for a bad configuration, before anything is built.
        explicit EnterpriseIdExtractor(const Config& config);
        ~EnterpriseIdExtractor();
        EnterpriseIdExtractor(EnterpriseIdExtractor&&) noexcept;
        EnterpriseIdExtractor& operator=(EnterpriseIdExtractor&&) noexcept;
        EnterpriseIdExtractor(const EnterpriseIdExtractor&) = delete;
        EnterpriseIdExtractor& operator=(const EnterpriseIdExtractor&) = delete;

        // A result every 500 ms of audio at most; before that, not found with ID 0. A null buffer
        // throws std::invalid_argument.
        ExtractionResult extractEnterpriseId(const int16_t* buffer, size_t numSamples);
        void reset();
        const Config& getConfig() const { return _config; }

        class Impl;

    private:
        std::unique_ptr<Impl> _pimpl;
        Config _config;
    };
}
