#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Watermarking
{
    constexpr size_t PN_SEQUENCE_LENGTH = 127;
    constexpr size_t HISTORY_BUFFER_SIZE = 32768;

    // The 127 chips (+1 or -1) of an enterprise's signature; every node derives the same ones.
    void generateEnterpriseSignature(uint16_t enterpriseId, int8_t* chips);

    // Settings shared by the embedder and the extractor; refused with std::invalid_argument.
    void validateSettings(uint32_t sampleRate, float signatureStrength, float correlationThreshold,
                          uint32_t injectIntervalMs, uint32_t chipRateHz);

    // The last samples given to a detector, in a ring allocated once.
    class History
    {
    public:
        History() : _ring(HISTORY_BUFFER_SIZE, 0) {}

        void append(const int16_t* samples, size_t n);
        void clear();
        size_t fill() const { return _fill; }
        size_t writePos() const { return _writePos; }
        // i counts from the oldest sample held (0) to the newest (fill - 1).
        int16_t at(size_t i) const { return _ring[(_writePos + HISTORY_BUFFER_SIZE - _fill + i) % HISTORY_BUFFER_SIZE]; }

    private:
        std::vector<int16_t> _ring;
        size_t _writePos = 0;
        size_t _fill = 0;
    };

    // Normalised correlation of the chips against the window of `required` samples that ends offset
    // samples before the newest one. Each chip contributes the sum of `step`-spaced samples of its
    // span divided by divisor. 0 when the window carries no power.
    double correlateWindow(const History& history, size_t offset, const int8_t* chips, size_t samplesPerChip,
                           size_t step, double divisor);
}
