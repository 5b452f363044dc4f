/*
 * Wraps the table-driven G.711 conversions as an encoder and a decoder. Each constructor fills the
 * tables and picks the conversion for its law, and extract and decode then call it through a
 * function pointer. No state passes from one packet to the next, so stop has nothing to release.
 */
#include "G711Codec.h"

#include "G711.h"
#include "Log.h"

#include <algorithm>
#include <cstdio>

namespace
{
    constexpr int CODEC_RATE = 8000;
    constexpr int CODEC_CHANNELS = 1;

    const char* lawName(G711Base::Type type)
    {
        // Any value other than alaw counts as mu-law; the constructors choose the conversion by
        // the same test, so name and function agree.
        return type == G711Base::alaw ? "alaw" : "ulaw";
    }
}

G711Encoder::G711Encoder(G711Base::Type type)
{
    g711_tableinit();
    std::snprintf(TAG, sizeof(TAG), "G711%sEncoder", lawName(type));
    _encoderFunction = type == G711Base::alaw ? pcm16_to_alaw : pcm16_to_ulaw;
    _framingMs = 20;
    _msPerBuffer = 20;
    _rtpTsMultiplier = 8;
}

G711Encoder::~G711Encoder()
{
    LOG_D(TAG, "{%p} destroyed encoder", static_cast<void*>(this));
}

bool G711Encoder::start()
{
    LOG_D(TAG, "{%p} created encoder", static_cast<void*>(this));
    return IEncoder::start();
}

void G711Encoder::stop()
{
}

size_t G711Encoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    *pSamplesEncoded = 0;
    size_t in = inputSamplesPerPacket();
    size_t n = codecSamplesPerPacket();
    const int16_t* samples = nextPacketSamples(in, n);
    if (samples == nullptr)
    {
        return 0;
    }
    // One byte per sample, so 160 samples make 160 bytes. A longer packet is cut at the payload
    // limit; its whole audio is still consumed, while the reported count covers only the encoded
    // part.
    size_t bytes = std::min(n, MAX_PAYLOAD_BYTES);
    _encoderFunction(bytes, samples, pOutput);
    consumePacketSamples(in, n);
    *pSamplesEncoded = bytes;
    return bytes;
}

int G711Encoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int G711Encoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}

double G711Encoder::getSmoothingTxMs()
{
    return _framingMs;
}

G711Decoder::G711Decoder(G711Base::Type type)
{
    g711_tableinit();
    std::snprintf(TAG, sizeof(TAG), "G711%sDecoder", lawName(type));
    _decoderFunction = type == G711Base::alaw ? alaw_to_pcm16 : ulaw_to_pcm16;
}

G711Decoder::~G711Decoder()
{
    LOG_D(TAG, "{%p} destroyed decoder", static_cast<void*>(this));
}

bool G711Decoder::start()
{
    LOG_D(TAG, "{%p} created decoder", static_cast<void*>(this));
    prepareConverter();
    return true;
}

void G711Decoder::stop()
{
}

int G711Decoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    if (pInput == nullptr || pOutput == nullptr || inputSize == 0)
    {
        return 0;
    }
    // Codes beyond the output room are dropped: 200 codes with a capacity of 160 give 160 samples.
    size_t n = std::min(inputSize, codecCapacity(maxOutputSize));
    _decoderFunction(n, pInput, pOutput);
    return finishDecode(pOutput, n, maxOutputSize);
}

int G711Decoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int G711Decoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}
