/*
 * Mixes, scales, converts between mono and stereo, and measures blocks of samples in buffers the
 * caller owns. Mixing, gain and volume compute in float and return to 16 bits through one
 * saturating conversion, so results that are too loud flatten at the limits instead of wrapping
 * around. Most results depend on the arguments alone; the noise also draws on the shared std::rand
 * sequence.
 */
#include "AudioUtils.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace AudioUtils
{
    namespace
    {
        inline int16_t saturate(float v)
        {
            if (v > 32767.0f)
            {
                return 32767;
            }
            if (v < -32768.0f)
            {
                return -32768;
            }
            // In range, the cast drops the fraction toward zero: 10.9 becomes 10 and -10.9 becomes
            // -10.
            return static_cast<int16_t>(v);
        }

        inline void scale(int16_t* samples, size_t n, float factor)
        {
            for (size_t i = 0; i < n; i++)
            {
                samples[i] = saturate(static_cast<float>(samples[i]) * factor);
            }
        }
    }

    void mixAudio(const int16_t* src, int16_t* dst, size_t samples)
    {
        for (size_t i = 0; i < samples; i++)
        {
            // For example 30000 + 10000 gives 32767, where 16-bit addition would wrap to a
            // negative value.
            dst[i] = saturate(static_cast<float>(dst[i]) + static_cast<float>(src[i]));
        }
    }

    void mixMonoAudio(const int16_t* src, int16_t* dst, size_t samples)
    {
        mixAudio(src, dst, samples);
    }

    void mixStereoAudio(const int16_t* src, int16_t* dst, size_t samples)
    {
        mixAudio(src, dst, samples * 2);
    }

    void applyGain(int16_t* samples, size_t count, int channels, int gainPercentage)
    {
        if (gainPercentage == 0 || samples == nullptr || channels <= 0)
        {
            return;
        }
        // A gain of 50 gives the factor 1.5, and -100 gives 0, which is silence.
        scale(samples, count * static_cast<size_t>(channels),
              static_cast<float>(gainPercentage + 100) / 100.0f);
    }

    void applyVolume(int16_t* samples, size_t count, int channels, int leftPercentage, int rightPercentage)
    {
        if (samples == nullptr)
        {
            return;
        }
        if (leftPercentage == 0 && rightPercentage == 0)
        {
            if (channels > 0)
            {
                std::memset(samples, 0, count * static_cast<size_t>(channels) * sizeof(int16_t));
            }
            return;
        }
        // Full volume on both sides leaves the samples as they are, so the loops are skipped.
        if (leftPercentage == 100 && rightPercentage == 100)
        {
            return;
        }
        if (channels == 2)
        {
            float left = static_cast<float>(leftPercentage) / 100.0f;
            float right = static_cast<float>(rightPercentage) / 100.0f;
            for (size_t i = 0; i < count; i++)
            {
                samples[2 * i] = saturate(static_cast<float>(samples[2 * i]) * left);
                samples[2 * i + 1] = saturate(static_cast<float>(samples[2 * i + 1]) * right);
            }
            return;
        }
        // The mean is an integer division: 75 and 50 give 62, so the factor is 0.62.
        scale(samples, count, static_cast<float>((leftPercentage + rightPercentage) / 2) / 100.0f);
    }

    void inflateToStereo(int16_t* samples, size_t count)
    {
        // Runs from the end because each sample is written to twice its index: with 2 samples, the
        // second goes to 2 and 3 before the first fills 0 and 1. Running forward would overwrite
        // samples not yet read.
        for (size_t i = count; i > 0; i--)
        {
            int16_t s = samples[i - 1];
            samples[2 * (i - 1)] = s;
            samples[2 * (i - 1) + 1] = s;
        }
    }

    // Runs forward, so src and dst must not overlap; the in-place overload is the one for a single
    // buffer.
    void inflateToStereo(const int16_t* src, int16_t* dst, size_t count)
    {
        for (size_t i = 0; i < count; i++)
        {
            dst[2 * i] = src[i];
            dst[2 * i + 1] = src[i];
        }
    }

    void inflateToStereo(float* samples, size_t count)
    {
        for (size_t i = count; i > 0; i--)
        {
            float s = samples[i - 1];
            samples[2 * (i - 1)] = s;
            samples[2 * (i - 1) + 1] = s;
        }
    }

    void deflateToMono(const int16_t* samples, size_t count, int16_t* target)
    {
        for (size_t i = 0; i < count / 2; i++)
        {
            // The sum is formed as int, so 30000 + 30000 does not overflow before halving. An odd
            // sum rounds toward zero: -3 and 0 give -1.
            target[i] = static_cast<int16_t>((static_cast<int>(samples[2 * i]) + samples[2 * i + 1]) / 2);
        }
    }

    void deflateToMono(int16_t* samples, size_t count)
    {
        // Working in place is possible because index i is written only after 2i and 2i + 1 were
        // read, and later steps read further ahead.
        deflateToMono(samples, count, samples);
    }

    void deflateToMono(const float* samples, size_t count, float* target)
    {
        for (size_t i = 0; i < count / 2; i++)
        {
            target[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
        }
    }

    void deflateToMono(float* samples, size_t count)
    {
        deflateToMono(samples, count, samples);
    }

    void splitStereo(const int16_t* samples, size_t count, int16_t* left, int16_t* right)
    {
        for (size_t i = 0; i < count / 2; i++)
        {
            left[i] = samples[2 * i];
            right[i] = samples[2 * i + 1];
        }
    }

    // Here count is per channel, unlike in splitStereo: 80 left and 80 right samples fill 160 in
    // the output.
    void createStereo(const int16_t* left, const int16_t* right, size_t count, int16_t* stereoOutput)
    {
        for (size_t i = 0; i < count; i++)
        {
            stereoOutput[2 * i] = left[i];
            stereoOutput[2 * i + 1] = right[i];
        }
    }

    size_t getBufferMsFor(int rate, int channels, size_t count)
    {
        // Despite its name this is samples per second over all channels: 16000 Hz stereo gives
        // 32000, so 1600 samples last 50 ms. Zero is caught below, before the division.
        float perMs = static_cast<float>(rate) * static_cast<float>(channels);
        if (perMs <= 0.0f)
        {
            return 0;
        }
        return static_cast<size_t>(static_cast<float>(count) * 1000.0f / perMs);
    }

    size_t getBufferSamplesCountFor(int rate, int channels, size_t msPerBuffer)
    {
        // The inverse of getBufferMsFor: 2 channels at 16000 Hz for 50 ms give 2 × 50 × 16 = 1600
        // samples. A fractional result is cut down, and a negative one yields 0.
        float n = static_cast<float>(channels)
                  * (static_cast<float>(msPerBuffer) * (static_cast<float>(rate) / 1000.0f));
        return n > 0.0f ? static_cast<size_t>(n) : 0;
    }

    double powerOfAudioFrame(const int16_t* samples, size_t numSamples)
    {
        if (samples == nullptr || numSamples == 0)
        {
            return 0.0;
        }
        double sum = 0.0;
        for (size_t i = 0; i < numSamples; i++)
        {
            double s = samples[i];
            // Squares are summed as double, since a single full-scale sample squared is already
            // about 2^30 and a few would overflow a 32-bit integer.
            sum += s * s;
        }
        return std::sqrt(sum / static_cast<double>(numSamples));
    }

    void createWhiteNoise(int16_t* samples, size_t count, int channels)
    {
        if (channels == 0 || samples == nullptr)
        {
            return;
        }
        for (size_t i = 0; i < count; i++)
        {
            // The remainder is at most 16382, so the value lies between 0 and 65, quiet against
            // the 16-bit range. The next draw makes it negative for 51 of the 100 remainders.
            int v = (std::rand() % 16383) / 250;
            if (std::rand() % 100 <= 50)
            {
                v = -v;
            }
            samples[i] = static_cast<int16_t>(v);
        }
    }

    // Keeps the caller's pointer without copying the samples, so frame is usable only while that
    // buffer lives. The statistics start afresh on each call.
    void FrameData::calculate(short* f, size_t n)
    {
        frame = f;
        numSamples = static_cast<uint32_t>(n);
        maxVal = 0;
        minVal = 0;
        double sum = 0.0;
        for (size_t i = 0; i < n; i++)
        {
            maxVal = f[i] > maxVal ? f[i] : maxVal;
            minVal = f[i] < minVal ? f[i] : minVal;
            sum += f[i];
        }
        // An empty frame gets an average of 0 instead of a division by zero.
        avgVal = n > 0 ? sum / static_cast<double>(n) : 0.0;
        amplitude = static_cast<double>(maxVal) / 32767.0;
        db = 20.0 * std::log10(amplitude);
    }
}
