/*
 * Derives an enterprise's chips, validates the settings, and holds and correlates recent audio.
 * The chips come from two shift registers seeded by the ID, so equal IDs give equal signatures
 * with nothing exchanged. Samples are appended to a ring, and correlateWindow() reads them back by
 * age and scores one window against the chips.
 */
#include "WatermarkSignature.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Watermarking
{
    namespace
    {
        // Seeds of the two 7-bit registers: different moduli keep the pair of seeds, and with it the
        // chip sequence, apart for every ID up to 14350.
        constexpr uint32_t SEED_MULTIPLIER_A = 73;
        constexpr uint32_t SEED_MODULUS_A = 127;
        constexpr uint32_t SEED_MULTIPLIER_B = 59;
        constexpr uint32_t SEED_MODULUS_B = 113;
        constexpr uint32_t ZERO_SEED_REPLACEMENT = 127;
        // Taps x^7 + x + 1 and x^7 + x^3 + 1: a preferred pair, so any two signatures and the
        // imbalance of each stay within 17 of 127.
        constexpr unsigned TAP_A = 1;
        constexpr unsigned TAP_B = 3;
    }

    void generateEnterpriseSignature(uint16_t enterpriseId, int8_t* chips)
    {
        uint32_t a = (static_cast<uint32_t>(enterpriseId) * SEED_MULTIPLIER_A) % SEED_MODULUS_A;
        uint32_t b = (static_cast<uint32_t>(enterpriseId) * SEED_MULTIPLIER_B) % SEED_MODULUS_B;
        // A register at zero would stay at zero. 127 is free as a replacement because the
        // remainders end at 126 and 112.
        a = a == 0 ? ZERO_SEED_REPLACEMENT : a;
        b = b == 0 ? ZERO_SEED_REPLACEMENT : b;
        for (size_t k = 0; k < PN_SEQUENCE_LENGTH; k++)
        {
            // The chip is the XOR of both low bits. ID 1 seeds 73 and 59, whose low bits are both
            // 1, so its first chip is -1.
            chips[k] = ((a ^ b) & 1u) != 0 ? 1 : -1;
            // The feedback bit enters at bit 6, keeping the state within 7 bits: 73 shifts to 36,
            // its feedback is 1, and the next state is 100.
            a = (a >> 1) | (((a ^ (a >> TAP_A)) & 1u) << 6);
            b = (b >> 1) | (((b ^ (b >> TAP_B)) & 1u) << 6);
        }
    }

    void validateSettings(uint32_t sampleRate, float signatureStrength, float correlationThreshold,
                          uint32_t injectIntervalMs, uint32_t chipRateHz)
    {
        if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 48000)
        {
            throw std::invalid_argument("Sample rate must be 8000, 16000, or 48000 Hz");
        }
        // Written as a negated range so that NaN, which fails every comparison, is refused too.
        if (!(signatureStrength >= 0.01f && signatureStrength <= 0.30f))
        {
            throw std::invalid_argument("Signature strength must be 0.01-0.30");
        }
        if (!(correlationThreshold >= 0.10f && correlationThreshold <= 0.50f))
        {
            throw std::invalid_argument("Correlation threshold must be 0.10-0.50");
        }
        // Both feed divisions: no burst period or a chip of no samples cannot be built.
        if (injectIntervalMs == 0)
        {
            throw std::invalid_argument("Inject interval must be at least 1 ms");
        }
        if (chipRateHz == 0 || chipRateHz > sampleRate)
        {
            throw std::invalid_argument("Chip rate must be 1 Hz up to the sample rate");
        }
    }

    void History::append(const int16_t* samples, size_t n)
    {
        for (size_t i = 0; i < n; i++)
        {
            _ring[_writePos] = samples[i];
            _writePos = (_writePos + 1) % HISTORY_BUFFER_SIZE;
        }
        // Compares with the free space, so the sum cannot overflow: with 32000 held, 1000 more
        // exceed the 768 free and the fill stays at 32768.
        _fill = n >= HISTORY_BUFFER_SIZE - _fill ? HISTORY_BUFFER_SIZE : _fill + n;
    }

    void History::clear()
    {
        std::fill(_ring.begin(), _ring.end(), 0);
        _writePos = 0;
        _fill = 0;
    }

    // The caller must make sure the history holds at least the window plus offset, as the unsigned
    // start would wrap otherwise.
    double correlateWindow(const History& history, size_t offset, const int8_t* chips, size_t samplesPerChip,
                           size_t step, double divisor)
    {
        size_t required = samplesPerChip * PN_SEQUENCE_LENGTH;
        // With 2000 samples held, 8 per chip and offset 16, the window starts at 968 and ends 16
        // samples before the newest.
        size_t start = history.fill() - required - offset;
        double correlation = 0.0;
        double power = 0.0;
        for (size_t k = 0; k < PN_SEQUENCE_LENGTH; k++)
        {
            size_t chipStart = start + k * samplesPerChip;
            double sum = 0.0;
            for (size_t i = 0; i < samplesPerChip; i += step)
            {
                sum += history.at(chipStart + i);
            }
            double chipSum = sum / divisor;
            correlation += chipSum * chips[k];
            power += chipSum * chipSum;
        }
        // Near silence has no meaningful score, and zero power would divide by zero. The divisor
        // cancels out of the score but does scale this limit.
        if (power <= 1.0)
        {
            return 0.0;
        }
        // The result lies between 0 and 1: chip values of 1000 that all match give 127000 / 127000
        // = 1. The absolute value makes inverted audio score the same.
        return std::fabs(correlation) / std::sqrt(power * static_cast<double>(PN_SEQUENCE_LENGTH));
    }
}
