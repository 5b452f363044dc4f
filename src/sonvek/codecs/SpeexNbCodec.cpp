#include "SpeexNbCodec.h"

#include "Log.h"

#include <speex/speex.h>

#include <climits>
#include <cstring>

namespace
{
    const char* const ENCODER_TAG = "SpeexNbEncoder";
    const char* const DECODER_TAG = "SpeexNbDecoder";
    constexpr int CODEC_RATE = 8000;
    constexpr int CODEC_CHANNELS = 1;
    constexpr size_t FRAME_SAMPLES = 160;
}

SpeexNbEncoder::SpeexNbEncoder(bool dtx, bool vbr, int rate) : _rate(rate), _vbr(vbr), _dtx(dtx)
{
    std::memset(&_bits, 0, sizeof(_bits));
    _framingMs = 20;
    _msPerBuffer = 20;
    _rtpTsMultiplier = 8;
}

SpeexNbEncoder::~SpeexNbEncoder()
{
    stop();
}

bool SpeexNbEncoder::start()
{
    if (_ctx == nullptr)
    {
        _ctx = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
        if (_ctx == nullptr)
        {
            LOG_E(ENCODER_TAG, "failed to create encoder");
            return false;
        }
        speex_bits_init(&_bits);
        spx_int32_t v = CODEC_RATE;
        speex_encoder_ctl(_ctx, SPEEX_SET_SAMPLING_RATE, &v);
        v = _rate;
        speex_encoder_ctl(_ctx, SPEEX_SET_BITRATE, &v);
        v = _vbr ? 1 : 0;
        speex_encoder_ctl(_ctx, SPEEX_SET_VBR, &v);
        v = _dtx ? 1 : 0;
        speex_encoder_ctl(_ctx, SPEEX_SET_DTX, &v);

        spx_int32_t sr = 0, br = 0, vbr = 0, dtx = 0, cx = 0;
        speex_encoder_ctl(_ctx, SPEEX_GET_SAMPLING_RATE, &sr);
        speex_encoder_ctl(_ctx, SPEEX_GET_BITRATE, &br);
        speex_encoder_ctl(_ctx, SPEEX_GET_VBR, &vbr);
        speex_encoder_ctl(_ctx, SPEEX_GET_DTX, &dtx);
        speex_encoder_ctl(_ctx, SPEEX_GET_COMPLEXITY, &cx);
        LOG_D(ENCODER_TAG, "{%p} created encoder sr=%d, br=%d, vbr=%d, dtx=%d, cx=%d",
              static_cast<void*>(this), static_cast<int>(sr), static_cast<int>(br),
              static_cast<int>(vbr), static_cast<int>(dtx), static_cast<int>(cx));
    }
    return IEncoder::start();
}

void SpeexNbEncoder::stop()
{
    if (_ctx != nullptr)
    {
        speex_bits_destroy(&_bits);
        speex_encoder_destroy(_ctx);
        _ctx = nullptr;
        LOG_D(ENCODER_TAG, "{%p} destroyed encoder", static_cast<void*>(this));
    }
}

void SpeexNbEncoder::setFramingMs(uint16_t ms)
{
    IEncoder::setFramingMs(ms % 20 == 0 ? ms : 20);
}

size_t SpeexNbEncoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    *pSamplesEncoded = 0;
    size_t frames = _framingMs / 20;
    if (_ctx == nullptr || frames == 0)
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
    speex_bits_reset(&_bits);
    spx_int16_t frame[FRAME_SAMPLES];
    for (size_t f = 0; f < frames; f++)
    {
        std::memcpy(frame, samples + f * FRAME_SAMPLES, sizeof(frame));
        speex_encode_int(_ctx, frame, &_bits);
    }
    int bytes = speex_bits_write(&_bits, reinterpret_cast<char*>(pOutput), MAX_PACKET_BYTES);
    consumePacketSamples(in, n);
    if (bytes <= 0)
    {
        return 0;
    }
    *pSamplesEncoded = n;
    return static_cast<size_t>(bytes);
}

int SpeexNbEncoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int SpeexNbEncoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}

double SpeexNbEncoder::getSmoothingTxMs()
{
    return _framingMs;
}

SpeexNbDecoder::SpeexNbDecoder()
{
    std::memset(&_bits, 0, sizeof(_bits));
}

SpeexNbDecoder::~SpeexNbDecoder()
{
    stop();
}

bool SpeexNbDecoder::start()
{
    if (_ctx == nullptr)
    {
        _ctx = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
        if (_ctx == nullptr)
        {
            LOG_E(DECODER_TAG, "failed to create decoder");
            return false;
        }
        speex_bits_init(&_bits);
        spx_int32_t v = CODEC_RATE;
        speex_decoder_ctl(_ctx, SPEEX_SET_SAMPLING_RATE, &v);
        v = 1;
        speex_decoder_ctl(_ctx, SPEEX_SET_ENH, &v);
        LOG_D(DECODER_TAG, "{%p} created decoder", static_cast<void*>(this));
    }
    prepareConverter();
    return true;
}

void SpeexNbDecoder::stop()
{
    if (_ctx != nullptr)
    {
        speex_bits_destroy(&_bits);
        speex_decoder_destroy(_ctx);
        _ctx = nullptr;
        LOG_D(DECODER_TAG, "{%p} destroyed decoder", static_cast<void*>(this));
    }
}

int SpeexNbDecoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    if (_ctx == nullptr || pInput == nullptr || pOutput == nullptr || inputSize == 0 || inputSize > INT_MAX)
    {
        return 0;
    }
    speex_bits_read_from(&_bits, reinterpret_cast<const char*>(pInput), static_cast<int>(inputSize));
    size_t capacity = codecCapacity(maxOutputSize);
    size_t decoded = 0;
    while (speex_bits_remaining(&_bits) > 0 && decoded + FRAME_SAMPLES <= capacity)
    {
        if (speex_decode_int(_ctx, &_bits, pOutput + decoded) < 0)
        {
            break;
        }
        decoded += FRAME_SAMPLES;
    }
    return finishDecode(pOutput, decoded, maxOutputSize);
}

int SpeexNbDecoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int SpeexNbDecoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}
