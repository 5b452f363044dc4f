#include "G729Codec.h"

#include "Log.h"

// The library's headers declare C functions without saying so.
extern "C"
{
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace
{
    const char* const ENCODER_TAG = "G729Encoder";
    const char* const DECODER_TAG = "G729Decoder";
    constexpr int CODEC_RATE = 8000;
    constexpr int CODEC_CHANNELS = 1;
    constexpr size_t FRAME_SAMPLES = 80;
}

G729Encoder::G729Encoder()
{
    _framingMs = 20;
    _msPerBuffer = 20;
    _rtpTsMultiplier = 8;
}

G729Encoder::~G729Encoder()
{
    stop();
}

bool G729Encoder::start()
{
    if (_ctx == nullptr)
    {
        _ctx = initBcg729EncoderChannel(0);
        if (_ctx == nullptr)
        {
            LOG_E(ENCODER_TAG, "failed to create encoder");
            return false;
        }
        LOG_D(ENCODER_TAG, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

void G729Encoder::stop()
{
    if (_ctx != nullptr)
    {
        closeBcg729EncoderChannel(_ctx);
        _ctx = nullptr;
        LOG_D(ENCODER_TAG, "{%p} destroyed encoder", static_cast<void*>(this));
    }
}

void G729Encoder::setFramingMs(uint16_t ms)
{
    if (ms % 20 != 0)
    {
        LOG_W(ENCODER_TAG, "{%p} framingMs is not a multiple of 20 - defaulting to 20", static_cast<void*>(this));
        ms = 20;
    }
    IEncoder::setFramingMs(ms);
}

size_t G729Encoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    *pSamplesEncoded = 0;
    size_t frames = _framingMs / 10;
    if (_ctx == nullptr || frames == 0 || frames * G729_ENCODED_BLOCK_SIZE > MAX_PAYLOAD_BYTES)
    {
        return 0;
    }
    size_t in = inputSamplesPerPacket();
    size_t n = frames * FRAME_SAMPLES;
    const int16_t* samples = nextPacketSamples(in, n);
    if (samples == nullptr)
    {
        return 0;
    }
    size_t bytes = 0;
    for (size_t f = 0; f < frames; f++)
    {
        uint8_t length = 0;
        bcg729Encoder(_ctx, samples + f * FRAME_SAMPLES, pOutput + bytes, &length);
        bytes += length;
    }
    consumePacketSamples(in, n);
    *pSamplesEncoded = n;
    return bytes;
}

int G729Encoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int G729Encoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}

double G729Encoder::getSmoothingTxMs()
{
    return _framingMs;
}

G729Decoder::G729Decoder() = default;

G729Decoder::~G729Decoder()
{
    stop();
}

bool G729Decoder::start()
{
    if (_ctx == nullptr)
    {
        _ctx = initBcg729DecoderChannel();
        if (_ctx == nullptr)
        {
            LOG_E(DECODER_TAG, "failed to create decoder");
            return false;
        }
        LOG_D(DECODER_TAG, "{%p} created decoder", static_cast<void*>(this));
    }
    prepareConverter();
    return true;
}

void G729Decoder::stop()
{
    if (_ctx != nullptr)
    {
        closeBcg729DecoderChannel(_ctx);
        _ctx = nullptr;
        LOG_D(DECODER_TAG, "{%p} destroyed decoder", static_cast<void*>(this));
    }
}

int G729Decoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    if (_ctx == nullptr || pInput == nullptr || pOutput == nullptr || inputSize < G729_ENCODED_BLOCK_SIZE)
    {
        return 0;
    }
    size_t capacity = codecCapacity(maxOutputSize);
    size_t decoded = 0;
    for (size_t at = 0; at + G729_ENCODED_BLOCK_SIZE <= inputSize && decoded + FRAME_SAMPLES <= capacity;
         at += G729_ENCODED_BLOCK_SIZE)
    {
        bcg729Decoder(_ctx, pInput + at, G729_ENCODED_BLOCK_SIZE, 0, 0, 0, pOutput + decoded);
        decoded += FRAME_SAMPLES;
    }
    return finishDecode(pOutput, decoded, maxOutputSize);
}

int G729Decoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int G729Decoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}
