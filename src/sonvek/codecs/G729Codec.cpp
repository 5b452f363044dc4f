/*
 * Connects the bcg729 library to the fixed-frame codec base classes. Each object holds one library
 * channel, opened by createState, used for each frame by encodeFrames or decodeFrames, and closed
 * by destroyState. The channel carries predictor state from one frame to the next, so frames must
 * go through it in stream order.
 */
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
    constexpr size_t G729_FRAME_SAMPLES = 80;
}

G729Encoder::G729Encoder() : FixedFrameEncoder("G729Encoder", 10, G729_FRAME_SAMPLES, G729_ENCODED_BLOCK_SIZE)
{
}

G729Encoder::~G729Encoder()
{
    // Called here because, once this destructor has finished, a virtual call from the base can no
    // longer reach this class's destroyState.
    stop();
}

bool G729Encoder::createState()
{
    _ctx = initBcg729EncoderChannel(0);
    return _ctx != nullptr;
}

void G729Encoder::destroyState()
{
    closeBcg729EncoderChannel(_ctx);
    _ctx = nullptr;
}

void G729Encoder::setFramingMs(uint16_t ms)
{
    if (ms % 20 != 0)
    {
        LOG_W(_tag, "{%p} framingMs is not a multiple of 20 - defaulting to 20", static_cast<void*>(this));
    }
    FixedFrameEncoder::setFramingMs(ms);
}

size_t G729Encoder::encodeFrames(const int16_t* pSamples, size_t frames, uint8_t* pOutput)
{
    size_t bytes = 0;
    for (size_t f = 0; f < frames; f++)
    {
        uint8_t length = 0;
        // Output is packed by the length the library reports: three 10-byte frames start at 0, 10
        // and 20 and return 30.
        bcg729Encoder(_ctx, pSamples + f * G729_FRAME_SAMPLES, pOutput + bytes, &length);
        bytes += length;
    }
    return bytes;
}

G729Decoder::G729Decoder() : FixedFrameDecoder("G729Decoder", G729_DECODED_BLOCK_SIZE)
{
}

G729Decoder::~G729Decoder()
{
    stop();
}

bool G729Decoder::createState()
{
    _ctx = initBcg729DecoderChannel();
    return _ctx != nullptr;
}

void G729Decoder::destroyState()
{
    closeBcg729DecoderChannel(_ctx);
    _ctx = nullptr;
}

size_t G729Decoder::decodeFrames(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t capacity)
{
    return decodeBlocks(pInput, inputSize, pOutput, capacity, G729_ENCODED_BLOCK_SIZE,
                        [this](const uint8_t* block, int16_t* out)
                        {
                            // The three zeros mean no erased frame, no silence descriptor and no
                            // RFC 3389 payload.
                            bcg729Decoder(_ctx, block, G729_ENCODED_BLOCK_SIZE, 0, 0, 0, out);
                            return true;
                        });
}
