#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Watermarking
{
    // Adds an enterprise's signature to outgoing audio in bursts and recognises it in incoming audio,
    // so that a node can tell its own enterprise's audio coming back. The watermark is proportional to
    // the signal: silence carries none.
    class WatermarkLoopDetector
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

        struct Statistics
        {
            uint64_t packetsEmbedded = 0;
            uint64_t packetsChecked = 0;
            uint64_t loopsDetected = 0;
            double lastCorrelation = 0.0;
            uint64_t totalSamplesProcessed = 0;
        };

        // Throws std::invalid_argument for a bad configuration, before anything is built.
        WatermarkLoopDetector(uint16_t enterpriseId, const Config& config);
        ~WatermarkLoopDetector();
        WatermarkLoopDetector(WatermarkLoopDetector&&) noexcept;
        WatermarkLoopDetector& operator=(WatermarkLoopDetector&&) noexcept;
        WatermarkLoopDetector(const WatermarkLoopDetector&) = delete;
        WatermarkLoopDetector& operator=(const WatermarkLoopDetector&) = delete;

        // A null buffer throws std::invalid_argument.
        void embedWatermark(int16_t* buffer, size_t numSamples);
        // True when this block completed a check (every 100 ms of audio) that found the signature.
        bool detectLoop(const int16_t* buffer, size_t numSamples);
        double getConfidence() const;
        uint16_t getEnterpriseId() const { return _enterpriseId; }
        const Statistics& getStatistics() const { return _stats; }
        const Config& getConfig() const { return _config; }
        // Starts the bursts and the history over; the statistics stay.
        void reset();

        class Impl;

    private:
        std::unique_ptr<Impl> _pimpl;
        uint16_t _enterpriseId = 0;
        Config _config;
        Statistics _stats;
    };
}
