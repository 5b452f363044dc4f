/*
 * Carries engine samples as plain 16-bit values, low byte first, without compression. Both classes
 * report the engine's own format as the codec format, so no converter is created and the sample
 * counts on both sides are equal. The encoder cuts the base class cache into packets of one
 * framing interval; the decoder handles each payload alone and keeps no audio between calls.
 */
#include "PcmCodec.h"

#include "Log.h"

#include <algorithm>
#include <climits>

namespace
{
    const char* const ENCODER_TAG = "PcmEncoder";
    const char* const DECODER_TAG = "PcmDecoder";
}

PcmEncoder::PcmEncoder()
{
    setFramingMs(20);
    setRtpTsMultiplier(8);
    LOG_D(ENCODER_TAG, "{%p} created pcm encoder", static_cast<void*>(this));
}

PcmEncoder::~PcmEncoder()
{
    LOG_D(ENCODER_TAG, "{%p} destroyed encoder", static_cast<void*>(this));
}

void PcmEncoder::stop()
{
}

size_t PcmEncoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    size_t n = inputSamplesPerPacket();
    *pSamplesEncoded = 0;
    // The same count is passed twice because engine and codec format are the same here.
    const int16_t* samples = nextPacketSamples(n, n);
    if (samples == nullptr)
    {
        return 0;
    }
    // At 48000 Hz stereo, 20 ms is 1920 samples or 3840 bytes and fits; 40 ms needs 7680 bytes and
    // does not.
    if (n * 2 > MAX_PAYLOAD_BYTES)
    {
        // Framing too long for the caller's buffer at this engine format: the audio cannot be sent,
        // and kept it would only pile up.
        LOG_W(ENCODER_TAG, "{%p} %zu samples dropped: packet larger than %zu bytes",
              static_cast<void*>(this), n, MAX_PAYLOAD_BYTES);
        consumePacketSamples(n, n);
        return 0;
    }
    for (size_t i = 0; i < n; i++)
    {
        // Going through unsigned makes the shift well defined for negative samples: -2 becomes
        // 0xFFFE and is sent as FE FF.
        uint16_t v = static_cast<uint16_t>(samples[i]);
        pOutput[2 * i] = static_cast<uint8_t>(v & 0xFF);
        pOutput[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    consumePacketSamples(n, n);
    *pSamplesEncoded = n;
    return n * 2;
}

int PcmEncoder::getImplementationSamplingRate()
{
    return static_cast<int>(_engineSamplingRate);
}

int PcmEncoder::getImplementationChannels()
{
    return static_cast<int>(_engineChannels);
}

double PcmEncoder::getSmoothingTxMs()
{
    return _framingMs;
}

PcmDecoder::PcmDecoder()
{
    LOG_D(DECODER_TAG, "{%p} created pcm decoder", static_cast<void*>(this));
}

PcmDecoder::~PcmDecoder()
{
    LOG_D(DECODER_TAG, "{%p} destroyed decoder", static_cast<void*>(this));
}

bool PcmDecoder::start()
{
    prepareConverter();
    return true;
}

void PcmDecoder::stop()
{
}

int PcmDecoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    if (pInput == nullptr || pOutput == nullptr)
    {
        return 0;
    }
    // An odd last byte is ignored, so 5 bytes give 2 samples. Samples beyond the caller's room are
    // dropped.
    size_t n = std::min(inputSize / 2, std::min(maxOutputSize, static_cast<size_t>(INT_MAX)));
    for (size_t i = 0; i < n; i++)
    {
        pOutput[i] = static_cast<int16_t>(static_cast<uint16_t>(pInput[2 * i] | (pInput[2 * i + 1] << 8)));
    }
    return static_cast<int>(n);
}

int PcmDecoder::getImplementationSamplingRate()
{
    return static_cast<int>(_engineSamplingRate);
}

int PcmDecoder::getImplementationChannels()
{
    return static_cast<int>(_engineChannels);
}
