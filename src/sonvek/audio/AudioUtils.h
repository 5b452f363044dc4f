#pragma once

// Sample functions for signed 16-bit PCM. Every count counts single samples, so an interleaved
// stereo frame (left, right) is two. Mixing, gain and volume saturate and allocate nothing: they run
// on every block of the engine queue.

#include <cstddef>
#include <cstdint>

namespace AudioUtils
{
    void mixAudio(const int16_t* src, int16_t* dst, size_t samples);
    void mixMonoAudio(const int16_t* src, int16_t* dst, size_t samples);
    // Mixes 2 × samples values.
    void mixStereoAudio(const int16_t* src, int16_t* dst, size_t samples);

    // Scales count × channels samples by (100 + gainPercentage) %; 0 leaves them alone.
    void applyGain(int16_t* samples, size_t count, int channels, int gainPercentage);

    // Stereo scales left and right apart over 2 × count samples; any other channel count scales count
    // samples by the mean of the two percentages.
    void applyVolume(int16_t* samples, size_t count, int channels, int leftPercentage, int rightPercentage);

    // In place: the buffer holds room for 2 × count samples.
    void inflateToStereo(int16_t* samples, size_t count);
    void inflateToStereo(const int16_t* src, int16_t* dst, size_t count);
    void inflateToStereo(float* samples, size_t count);

    // count is the even number of interleaved samples; count / 2 come out.
    void deflateToMono(const int16_t* samples, size_t count, int16_t* target);
    void deflateToMono(int16_t* samples, size_t count);
    void deflateToMono(const float* samples, size_t count, float* target);
    void deflateToMono(float* samples, size_t count);

    void splitStereo(const int16_t* samples, size_t count, int16_t* left, int16_t* right);
    void createStereo(const int16_t* left, const int16_t* right, size_t count, int16_t* stereoOutput);

    size_t getBufferMsFor(int rate, int channels, size_t count);
    size_t getBufferSamplesCountFor(int rate, int channels, size_t msPerBuffer);

    // Root mean square of the samples; 0 for none.
    double powerOfAudioFrame(const int16_t* samples, size_t numSamples);

    void createWhiteNoise(int16_t* samples, size_t count, int channels);

    struct FrameData
    {
        short* frame = nullptr;
        uint32_t numSamples = 0;
        int16_t maxVal = 0;
        int16_t minVal = 0;
        double avgVal = 0.0;
        double amplitude = 0.0;
        double db = 0.0;

        void calculate(short* frame, size_t numSamples);
    };
}
