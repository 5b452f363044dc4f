/*
 * Converts blocks of 16-bit audio to another rate or channel count. Equal rates take a short
 * integer path without a converter. Otherwise samples become floats, stereo is mixed to mono, the
 * converter runs, and its output is doubled for stereo and turned back into 16 bits. The float
 * areas and converter state are reused between calls without a lock, so one instance serves one
 * stream and one caller at a time.
 */
#include "Resampler.h"

#include "AudioUtils.h"

#include <algorithm>
#include <cstring>

namespace AudioUtils
{
    namespace
    {
        constexpr size_t OUTPUT_SLACK_FRAMES = 64;
    }

    Resampler::Resampler(int inputRate, int inputChannels, int outputRate, int outputChannels, int converterType)
        : _inputRate(inputRate),
          _inputChannels(inputChannels),
          _outputChannels(outputChannels),
          _outputRate(outputRate)
    {
        // Output over input: 16000 Hz to 48000 Hz gives 3. The input rate must not be zero.
        _ratio = static_cast<float>(outputRate) / static_cast<float>(inputRate);
        if (inputRate == outputRate)
        {
            return;
        }
        int error = 0;
        // One channel is enough because process() mixes down before converting. If creation fails
        // the state stays null, and process() returns 0 for a change of rate.
        _state = src_new(converterType, 1, &error);
        if (_state != nullptr)
        {
            src_set_ratio(_state, _ratio);
        }
    }

    Resampler::~Resampler()
    {
        if (_state != nullptr)
        {
            src_delete(_state);
        }
    }

    size_t Resampler::processSameRate(const int16_t* input, size_t inputSampleCount, int16_t* output,
                                      size_t maxOutputSampleCount)
    {
        // Capped at the caller's room: a short output area must not be written past.
        if (_inputChannels == 2 && _outputChannels == 1)
        {
            size_t frames = std::min(inputSampleCount / 2, maxOutputSampleCount);
            for (size_t i = 0; i < frames; i++)
            {
                // The sum is formed as int: 30000 + 30000 would not fit in 16 bits, yet its half
                // does.
                output[i] = static_cast<int16_t>((static_cast<int>(input[2 * i]) + input[2 * i + 1]) / 2);
            }
            return frames;
        }
        if (_inputChannels == 1 && _outputChannels == 2)
        {
            // Each frame needs two output samples, so room for 200 limits a block of 160 to 100
            // frames.
            size_t frames = std::min(inputSampleCount, maxOutputSampleCount / 2);
            std::memmove(output, input, frames * sizeof(int16_t));
            inflateToStereo(output, frames);
            return frames * 2;
        }
        return 0;
    }

    size_t Resampler::process(const int16_t* input, size_t inputSampleCount, int16_t* output,
                              size_t maxOutputSampleCount)
    {
        if (input == nullptr || output == nullptr || inputSampleCount == 0)
        {
            return 0;
        }
        if (_inputRate == _outputRate)
        {
            return processSameRate(input, inputSampleCount, output, maxOutputSampleCount);
        }
        if (_state == nullptr || (_inputChannels != 1 && _inputChannels != 2)
            || (_outputChannels != 1 && _outputChannels != 2))
        {
            return 0;
        }

        _inputFloats.reserveSize(inputSampleCount);

        size_t ms = getBufferMsFor(_inputRate, _inputChannels, inputSampleCount);
        // If 1920 stereo samples are expected, the area below gets 2 * 1920 + 64 * 2 = 3968, which
        // is room for 1984 mono frames before doubling.
        size_t expected = getBufferSamplesCountFor(_outputRate, _outputChannels, ms);
        // Twice what the block should give is room to spare: the converter never makes much more
        // than the ratio's share of its input. Every talker's decoder keeps this area, so it stays small.
        _outputFloats.reserveSize(2 * expected + OUTPUT_SLACK_FRAMES * static_cast<size_t>(_outputChannels));
        if (_outputFloats.getCapacity() < static_cast<size_t>(_outputChannels))
        {
            return 0;
        }

        float* in = _inputFloats.getBuffer();
        src_short_to_float_array(input, in, static_cast<int>(inputSampleCount));

        size_t frames = inputSampleCount;
        if (_inputChannels == 2)
        {
            // The mixdown overwrites the float area in place, so from here on one frame is one
            // sample.
            frames = inputSampleCount / 2;
            deflateToMono(in, inputSampleCount);
        }

        // Room for the doubling of stereo output is left in the same area.
        _data.data_in = in;
        _data.input_frames = static_cast<long>(frames);
        _data.data_out = _outputFloats.getBuffer();
        _data.output_frames = static_cast<long>(_outputFloats.getCapacity() / static_cast<size_t>(_outputChannels));
        _data.src_ratio = static_cast<double>(_ratio);
        // More blocks may follow, so the converter holds back what its filter still needs instead
        // of flushing it. An early block can therefore give no output without any error.
        _data.end_of_input = 0;
        _data.input_frames_used = 0;
        _data.output_frames_gen = 0;
        if (src_process(_state, &_data) != 0)
        {
            return 0;
        }

        long generated = _data.output_frames_gen;
        if (generated <= 0)
        {
            return 0;
        }
        size_t gen = static_cast<size_t>(generated);
        if (_outputChannels == 2)
        {
            // Doubling in place fits because the converter was offered only half of the area for
            // stereo.
            inflateToStereo(_data.data_out, gen);
        }

        size_t channels = static_cast<size_t>(_outputChannels);
        size_t total = gen * channels;
        // The cut falls on a whole frame: room for 101 stereo samples gives 50 frames, or 100
        // samples. What is cut is lost, since the converter has already moved past it.
        if (total > maxOutputSampleCount)
        {
            gen = maxOutputSampleCount / channels;
            total = gen * channels;
        }
        src_float_to_short_array(_data.data_out, output, static_cast<int>(total));
        return total;
    }
}
