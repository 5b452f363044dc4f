#include "AmrNbCodec.h"

#include "Log.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <cstring>

namespace
{
    const char* const ENCODER_TAG = "AmrNbEncoder";
    const char* const DECODER_TAG = "AmrNbDecoder";
    constexpr int CODEC_RATE = 8000;
    constexpr int CODEC_CHANNELS = 1;
    constexpr size_t FRAME_SAMPLES = 160;
    constexpr uint8_t NO_MODE_REQUEST = 0xF0;
    // Larger than any storage frame; the library reads the frame from here, never past a payload.
    constexpr size_t FRAME_AREA = 64;
}

AmrNbEncoder::AmrNbEncoder(bool dtx, Rate rate) : _rate(rate), _dtx(dtx)
{
    _framingMs = 20;
    _msPerBuffer = 20;
    _rtpTsMultiplier = 8;
}

AmrNbEncoder::~AmrNbEncoder()
{
    stop();
}

bool AmrNbEncoder::start()
{
    if (_ctx == nullptr)
    {
        _ctx = Encoder_Interface_init(_dtx ? 1 : 0);
        if (_ctx == nullptr)
        {
            LOG_E(ENCODER_TAG, "failed to create encoder");
            return false;
        }
        LOG_D(ENCODER_TAG, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

void AmrNbEncoder::stop()
{
    if (_ctx != nullptr)
    {
        Encoder_Interface_exit(_ctx);
        _ctx = nullptr;
        LOG_D(ENCODER_TAG, "{%p} destroyed encoder", static_cast<void*>(this));
    }
}

void AmrNbEncoder::setFramingMs(uint16_t)
{
    IEncoder::setFramingMs(20);
}

size_t AmrNbEncoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    *pSamplesEncoded = 0;
    if (_ctx == nullptr)
    {
        return 0;
    }
    size_t in = inputSamplesPerPacket();
    const int16_t* samples = nextPacketSamples(in, FRAME_SAMPLES);
    if (samples == nullptr)
    {
        return 0;
    }
    int bytes = Encoder_Interface_Encode(_ctx, static_cast<Mode>(_rate), samples, pOutput + 1, 0);
    consumePacketSamples(in, FRAME_SAMPLES);
    if (bytes < 0)
    {
        return 0;
    }
    pOutput[0] = NO_MODE_REQUEST;
    *pSamplesEncoded = FRAME_SAMPLES;
    return 1 + static_cast<size_t>(bytes);
}

int AmrNbEncoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int AmrNbEncoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}

double AmrNbEncoder::getSmoothingTxMs()
{
    return _framingMs;
}

AmrNbDecoder::AmrNbDecoder() = default;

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

bool AmrNbDecoder::start()
{
    if (_ctx == nullptr)
    {
        _ctx = Decoder_Interface_init();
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

void AmrNbDecoder::stop()
{
    if (_ctx != nullptr)
    {
        Decoder_Interface_exit(_ctx);
        _ctx = nullptr;
        LOG_D(DECODER_TAG, "{%p} destroyed decoder", static_cast<void*>(this));
    }
}

int AmrNbDecoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    if (_ctx == nullptr || pInput == nullptr || pOutput == nullptr)
    {
        return 0;
    }
    if (inputSize > 0 && pInput[0] == NO_MODE_REQUEST)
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
    if (codecCapacity(maxOutputSize) < FRAME_SAMPLES)
    {
        return 0;
    }
    uint8_t frame[FRAME_AREA] = {};
    std::memcpy(frame, pInput, frameSize);
    Decoder_Interface_Decode(_ctx, frame, pOutput, 0);
    return finishDecode(pOutput, FRAME_SAMPLES, maxOutputSize);
}

int AmrNbDecoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int AmrNbDecoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}
