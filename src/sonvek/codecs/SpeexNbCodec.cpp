/*
 * Turns 160-sample frames into one Speex narrowband bit stream per packet and back. createState
 * builds the library state and the bit buffer, encodeFrames or decodeFrames reuse both for packet
 * after packet, and destroyState frees them. The codec state carries over between packets, while
 * the bit buffer starts afresh with each one.
 */
#include "SpeexNbCodec.h"

#include "Log.h"

#include <speex/speex.h>

#include <climits>
#include <cstring>

namespace
{
    constexpr size_t SPEEXNB_FRAME_SAMPLES = 160;
}

// The bit stream bounds the packet (MAX_PACKET_BYTES), so no frame bound is given.
SpeexNbEncoder::SpeexNbEncoder(bool dtx, bool vbr, int rate)
    : FixedFrameEncoder("SpeexNbEncoder", 20, SPEEXNB_FRAME_SAMPLES, 0), _rate(rate), _vbr(vbr), _dtx(dtx)
{
    std::memset(&_bits, 0, sizeof(_bits));
}

SpeexNbEncoder::~SpeexNbEncoder()
{
    // Virtual calls still reach this class's destroyState here; from the base destructor they no
    // longer would.
    stop();
}

bool SpeexNbEncoder::createState()
{
    _ctx = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
    if (_ctx == nullptr)
    {
        // Leaving before speex_bits_init keeps the two in step: a null _ctx means there is no bit
        // buffer to free.
        return false;
    }
    speex_bits_init(&_bits);
    // The ctl calls read a 32-bit integer through an untyped pointer, so the bool and int members
    // are passed through v.
    spx_int32_t v = FIXED_FRAME_RATE;
    speex_encoder_ctl(_ctx, SPEEX_SET_SAMPLING_RATE, &v);
    // Speex settles on a mode that does not exceed the requested rate, so the rate in effect can
    // be lower than _rate.
    v = _rate;
    speex_encoder_ctl(_ctx, SPEEX_SET_BITRATE, &v);
    v = _vbr ? 1 : 0;
    speex_encoder_ctl(_ctx, SPEEX_SET_VBR, &v);
    v = _dtx ? 1 : 0;
    speex_encoder_ctl(_ctx, SPEEX_SET_DTX, &v);
    return true;
}

void SpeexNbEncoder::logCreated()
{
    // Read back from the codec, so the log shows what it adopted and not what was asked for.
    spx_int32_t sr = 0, br = 0, vbr = 0, dtx = 0, cx = 0;
    speex_encoder_ctl(_ctx, SPEEX_GET_SAMPLING_RATE, &sr);
    speex_encoder_ctl(_ctx, SPEEX_GET_BITRATE, &br);
    speex_encoder_ctl(_ctx, SPEEX_GET_VBR, &vbr);
    speex_encoder_ctl(_ctx, SPEEX_GET_DTX, &dtx);
    speex_encoder_ctl(_ctx, SPEEX_GET_COMPLEXITY, &cx);
    LOG_D(_tag, "{%p} created encoder sr=%d, br=%d, vbr=%d, dtx=%d, cx=%d", static_cast<void*>(this),
          static_cast<int>(sr), static_cast<int>(br), static_cast<int>(vbr), static_cast<int>(dtx),
          static_cast<int>(cx));
}

void SpeexNbEncoder::destroyState()
{
    speex_bits_destroy(&_bits);
    speex_encoder_destroy(_ctx);
    _ctx = nullptr;
}

size_t SpeexNbEncoder::encodeFrames(const int16_t* pSamples, size_t frames, uint8_t* pOutput)
{
    // Without the reset this packet would begin with the bits of the previous one.
    speex_bits_reset(&_bits);
    spx_int16_t frame[SPEEXNB_FRAME_SAMPLES];
    for (size_t f = 0; f < frames; f++)
    {
        // speex_encode_int takes a non-const buffer, so it gets a copy and the caller's samples
        // stay untouched.
        std::memcpy(frame, pSamples + f * SPEEXNB_FRAME_SAMPLES, sizeof(frame));
        speex_encode_int(_ctx, frame, &_bits);
    }
    // pOutput needs room for MAX_PACKET_BYTES, the only limit passed here.
    int bytes = speex_bits_write(&_bits, reinterpret_cast<char*>(pOutput), MAX_PACKET_BYTES);
    return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

SpeexNbDecoder::SpeexNbDecoder() : FixedFrameDecoder("SpeexNbDecoder", SPEEXNB_DECODED_BLOCK_SIZE)
{
    std::memset(&_bits, 0, sizeof(_bits));
}

SpeexNbDecoder::~SpeexNbDecoder()
{
    stop();
}

bool SpeexNbDecoder::createState()
{
    _ctx = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
    if (_ctx == nullptr)
    {
        return false;
    }
    speex_bits_init(&_bits);
    spx_int32_t v = FixedFrameEncoder::FIXED_FRAME_RATE;
    speex_decoder_ctl(_ctx, SPEEX_SET_SAMPLING_RATE, &v);
    v = 1;
    speex_decoder_ctl(_ctx, SPEEX_SET_ENH, &v);
    return true;
}

void SpeexNbDecoder::destroyState()
{
    speex_bits_destroy(&_bits);
    speex_decoder_destroy(_ctx);
    _ctx = nullptr;
}

size_t SpeexNbDecoder::decodeFrames(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t capacity)
{
    // The library takes an int length; a larger size would not survive the cast.
    if (inputSize > INT_MAX)
    {
        return 0;
    }
    speex_bits_read_from(&_bits, reinterpret_cast<const char*>(pInput), static_cast<int>(inputSize));
    size_t decoded = 0;
    // Only whole frames are written: with a capacity of 400, frames land at 0 and 160, and a third
    // would need 480.
    while (speex_bits_remaining(&_bits) > 0 && decoded + SPEEXNB_FRAME_SAMPLES <= capacity)
    {
        // Negative means end of stream or corrupt data; the frames decoded before it are still
        // returned.
        if (speex_decode_int(_ctx, &_bits, pOutput + decoded) < 0)
        {
            break;
        }
        decoded += SPEEXNB_FRAME_SAMPLES;
    }
    return decoded;
}
