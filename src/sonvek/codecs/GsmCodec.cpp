#include "GsmCodec.h"

#include "Log.h"

#include <gsm.h>

#include <cstring>

namespace
{
    const char* const ENCODER_TAG = "GsmEncoder";
    const char* const DECODER_TAG = "GsmDecoder";
    constexpr int CODEC_RATE = 8000;
    constexpr int CODEC_CHANNELS = 1;
    constexpr size_t FRAME_SAMPLES = 160;
}

GsmEncoder::GsmEncoder()
{
    _framingMs = 20;
    _msPerBuffer = 20;
    _rtpTsMultiplier = 8;
}

GsmEncoder::~GsmEncoder()
{
    stop();
}

bool GsmEncoder::start()
{
    if (_ctx == nullptr)
    {
        _ctx = gsm_create();
        if (_ctx == nullptr)
        {
            LOG_E(ENCODER_TAG, "failed to create encoder");
            return false;
        }
        LOG_D(ENCODER_TAG, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

void GsmEncoder::stop()
{
    if (_ctx != nullptr)
    {
        gsm_destroy(_ctx);
        _ctx = nullptr;
        LOG_D(ENCODER_TAG, "{%p} destroyed encoder", static_cast<void*>(this));
    }
}

void GsmEncoder::setFramingMs(uint16_t ms)
{
    IEncoder::setFramingMs(ms % 20 == 0 ? ms : 20);
}

size_t GsmEncoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    *pSamplesEncoded = 0;
    size_t frames = _framingMs / 20;
    if (_ctx == nullptr || frames == 0 || frames * GSM_ENCODED_BLOCK_SIZE > MAX_PAYLOAD_BYTES)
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
    gsm_signal frame[FRAME_SAMPLES];
    for (size_t f = 0; f < frames; f++)
    {
        std::memcpy(frame, samples + f * FRAME_SAMPLES, sizeof(frame));
        gsm_encode(_ctx, frame, pOutput + f * GSM_ENCODED_BLOCK_SIZE);
    }
    consumePacketSamples(in, n);
    *pSamplesEncoded = n;
    return frames * GSM_ENCODED_BLOCK_SIZE;
}

int GsmEncoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int GsmEncoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}

double GsmEncoder::getSmoothingTxMs()
{
    return _framingMs;
}

GsmDecoder::GsmDecoder() = default;

GsmDecoder::~GsmDecoder()
{
    stop();
}

bool GsmDecoder::start()
{
    if (_ctx == nullptr)
    {
        _ctx = gsm_create();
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

void GsmDecoder::stop()
{
    if (_ctx != nullptr)
    {
        gsm_destroy(_ctx);
        _ctx = nullptr;
        LOG_D(DECODER_TAG, "{%p} destroyed decoder", static_cast<void*>(this));
    }
}

int GsmDecoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    if (_ctx == nullptr)
    {
        _dfr = dfCodec;
        return 0;
    }
    if (pInput == nullptr || pOutput == nullptr)
    {
        return 0;
    }
    size_t capacity = codecCapacity(maxOutputSize);
    size_t decoded = 0;
    gsm_byte frame[GSM_ENCODED_BLOCK_SIZE];
    for (size_t at = 0; at + GSM_ENCODED_BLOCK_SIZE <= inputSize && decoded + FRAME_SAMPLES <= capacity;
         at += GSM_ENCODED_BLOCK_SIZE)
    {
        std::memcpy(frame, pInput + at, sizeof(frame));
        if (gsm_decode(_ctx, frame, pOutput + decoded) != 0)
        {
            _dfr = dfCodec;
            break;
        }
        decoded += FRAME_SAMPLES;
    }
    return finishDecode(pOutput, decoded, maxOutputSize);
}

int GsmDecoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int GsmDecoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}
