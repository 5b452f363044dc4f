#include "AmrNbCodec.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <cstring>

namespace
{
    constexpr size_t AMRNB_FRAME_SAMPLES = 160;
    constexpr uint8_t AMRNB_NO_MODE_REQUEST = 0xF0;
    // The mode request octet and the largest storage frame (12.2 kbit/s).
    constexpr size_t AMRNB_MAX_PACKET_BYTES = 1 + 32;
    // Larger than any storage frame; the library reads the frame from here, never past a payload.
    constexpr size_t AMRNB_FRAME_AREA = 64;
}

AmrNbEncoder::AmrNbEncoder(bool dtx, Rate rate)
    : FixedFrameEncoder("AmrNbEncoder", 20, AMRNB_FRAME_SAMPLES, AMRNB_MAX_PACKET_BYTES), _rate(rate), _dtx(dtx)
{
}

AmrNbEncoder::~AmrNbEncoder()
{
    stop();
}

bool AmrNbEncoder::createState()
{
    _ctx = Encoder_Interface_init(_dtx ? 1 : 0);
    return _ctx != nullptr;
}

void AmrNbEncoder::destroyState()
{
    Encoder_Interface_exit(_ctx);
    _ctx = nullptr;
}

void AmrNbEncoder::setFramingMs(uint16_t)
{
    FixedFrameEncoder::setFramingMs(20);
}

size_t AmrNbEncoder::encodeFrames(const int16_t* pSamples, size_t, uint8_t* pOutput)
{
    // The framing is always one frame.
    int bytes = Encoder_Interface_Encode(_ctx, static_cast<Mode>(_rate), pSamples, pOutput + 1, 0);
    if (bytes < 0)
    {
        return 0;
    }
    pOutput[0] = AMRNB_NO_MODE_REQUEST;
    return 1 + static_cast<size_t>(bytes);
}

AmrNbDecoder::AmrNbDecoder() : FixedFrameDecoder("AmrNbDecoder", AMRNB_DECODED_BLOCK_SIZE)
{
}

AmrNbDecoder::~AmrNbDecoder()
{
    stop();
}

size_t AmrNbDecoder::storageFrameSize(unsigned frameType)
{
    // Speech bits of the eight modes and of the silence descriptor, rounded up to whole octets, plus
    // the table-of-contents octet; type 15 is "no data".
    static const uint8_t sizes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
    return frameType < 16 ? sizes[frameType] : 0;
}

bool AmrNbDecoder::createState()
{
    _ctx = Decoder_Interface_init();
    return _ctx != nullptr;
}

void AmrNbDecoder::destroyState()
{
    Decoder_Interface_exit(_ctx);
    _ctx = nullptr;
}

size_t AmrNbDecoder::decodeFrames(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t capacity)
{
    if (pInput[0] == AMRNB_NO_MODE_REQUEST)
    {
        pInput++;
        inputSize--;
    }
    if (inputSize == 0)
    {
        return 0;
    }
    size_t frameSize = storageFrameSize((pInput[0] >> 3) & 0x0F);
    if (frameSize == 0 || inputSize < frameSize)
    {
        _dfr = dfCodec;
        return 0;
    }
    if (capacity < AMRNB_FRAME_SAMPLES)
    {
        return 0;
    }
    uint8_t frame[AMRNB_FRAME_AREA] = {};
    std::memcpy(frame, pInput, frameSize);
    Decoder_Interface_Decode(_ctx, frame, pOutput, 0);
    return AMRNB_FRAME_SAMPLES;
}
