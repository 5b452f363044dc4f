/*
 * Connects the GSM library to the fixed-frame codec base classes, with one gsm_create handle for
 * each encoder or decoder. The handle holds the prediction history of one direction of one stream,
 * so it lives from createState to destroyState and must not be shared.
 */
#include "GsmCodec.h"

#include <gsm.h>

#include <cstring>

namespace
{
    constexpr size_t GSM_FRAME_SAMPLES = 160;
}

GsmEncoder::GsmEncoder() : FixedFrameEncoder("GsmEncoder", 20, GSM_FRAME_SAMPLES, GSM_ENCODED_BLOCK_SIZE)
{
}

GsmEncoder::~GsmEncoder()
{
    stop();
}

bool GsmEncoder::createState()
{
    _ctx = gsm_create();
    return _ctx != nullptr;
}

void GsmEncoder::destroyState()
{
    gsm_destroy(_ctx);
    _ctx = nullptr;
}

size_t GsmEncoder::encodeFrames(const int16_t* pSamples, size_t frames, uint8_t* pOutput)
{
    gsm_signal frame[GSM_FRAME_SAMPLES];
    for (size_t f = 0; f < frames; f++)
    {
        // gsm_encode takes a non-const pointer, so the samples are copied instead of casting const
        // away from the caller's buffer.
        std::memcpy(frame, pSamples + f * GSM_FRAME_SAMPLES, sizeof(frame));
        gsm_encode(_ctx, frame, pOutput + f * GSM_ENCODED_BLOCK_SIZE);
    }
    return frames * GSM_ENCODED_BLOCK_SIZE;
}

GsmDecoder::GsmDecoder() : FixedFrameDecoder("GsmDecoder", GSM_DECODED_BLOCK_SIZE)
{
}

GsmDecoder::~GsmDecoder()
{
    stop();
}

bool GsmDecoder::createState()
{
    _ctx = gsm_create();
    return _ctx != nullptr;
}

void GsmDecoder::destroyState()
{
    gsm_destroy(_ctx);
    _ctx = nullptr;
}

size_t GsmDecoder::decodeFrames(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t capacity)
{
    return decodeBlocks(pInput, inputSize, pOutput, capacity, GSM_ENCODED_BLOCK_SIZE,
                        [this](const uint8_t* block, int16_t* out)
                        {
                            gsm_byte frame[GSM_ENCODED_BLOCK_SIZE];
                            std::memcpy(frame, block, sizeof(frame));
                            // The library returns non-zero when the frame lacks the GSM signature
                            // in its top four bits; the block then counts as failed.
                            return gsm_decode(_ctx, frame, out) == 0;
                        });
}
