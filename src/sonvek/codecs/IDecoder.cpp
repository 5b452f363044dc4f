/*
 * Shared decoder steps around the optional format converter. A decoder calls prepareConverter when
 * it starts, limits each decode with codecCapacity, and passes the result through finishDecode,
 * which converts inside the caller's buffer.
 */
#include "IDecoder.h"

#include <climits>

IDecoder::IDecoder() = default;

IDecoder::~IDecoder() = default;

void IDecoder::reset()
{
}

void IDecoder::prepareConverter()
{
    int rate = getImplementationSamplingRate();
    int channels = getImplementationChannels();
    if (_resampler != nullptr || (rate == static_cast<int>(_engineSamplingRate) && channels == static_cast<int>(_engineChannels)))
    {
        return;
    }
    createResampler(rate, channels, static_cast<int>(_engineSamplingRate), static_cast<int>(_engineChannels),
                    CONVERTER_TYPE);
}

size_t IDecoder::codecCapacity(size_t maxOutputSize)
{
    if (_resampler == nullptr)
    {
        return maxOutputSize;
    }
    double codecPerSecond = static_cast<double>(getImplementationSamplingRate()) * getImplementationChannels();
    double enginePerSecond = static_cast<double>(_engineSamplingRate) * static_cast<double>(_engineChannels);
    if (codecPerSecond <= 0.0 || enginePerSecond <= 0.0)
    {
        return 0;
    }
    // A few samples of slack for a converter that pays back output owed from earlier calls.
    constexpr size_t SLACK = 64;
    if (maxOutputSize <= SLACK)
    {
        return 0;
    }
    // Codec at 8000 Hz mono, engine at 16000 Hz stereo, room for 4064 samples: 4000 * 8000 / 32000
    // gives 1000 codec samples.
    double fits = static_cast<double>(maxOutputSize - SLACK) * codecPerSecond / enginePerSecond;
    size_t n = static_cast<size_t>(fits);
    // The codec writes into the same buffer before conversion, so its own count must fit too when
    // the codec format is the denser one.
    return n < maxOutputSize ? n : maxOutputSize;
}

int IDecoder::finishDecode(int16_t* pOutput, size_t decoded, size_t maxOutputSize)
{
    if (decoded == 0)
    {
        return 0;
    }
    if (_resampler != nullptr)
    {
        decoded = _resampler->process(pOutput, decoded, pOutput, maxOutputSize);
        if (decoded == 0)
        {
            _dfr = dfResampler;
            return 0;
        }
    }
    return decoded > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(decoded);
}
