/*
 * Encodes and decodes Codec2 speech, several frames to a packet, with the frames' bits packed
 * without gaps. start() creates the library context and learns the frame's size in samples and
 * bits, which the later calls depend on; stop() destroys it and can be repeated. The encoder takes
 * a packet's worth of samples from the inherited input cache, while the decoder unpacks frames
 * until bits or output room run out. Both sides must be built with the same rate, since the
 * decoder takes its mode from there and not from the packet.
 */
#include "Codec2Codec.h"

#include "Log.h"

#include <codec2.h>

namespace
{
    const char* const ENCODER_TAG = "Codec2Encoder";
    const char* const DECODER_TAG = "Codec2Decoder";
    constexpr int CODEC_RATE = 8000;
    constexpr int CODEC_CHANNELS = 1;
    constexpr uint16_t DEFAULT_BLOCK_COUNT = 4;
    // One frame as the library writes it; no mode has more than 64 bits.
    constexpr int MAX_FRAME_BITS = 64;
    // Bounds the sample array that extract() keeps on the stack; start() refuses a mode with
    // longer frames.
    constexpr int MAX_FRAME_SAMPLES = 1280;
}

namespace Codec2Shared
{
    int modeOfRate(int rate)
    {
        switch (rate)
        {
        case 450: return CODEC2_MODE_450;
        case 700: return CODEC2_MODE_700C;
        case 1200: return CODEC2_MODE_1200;
        case 1300: return CODEC2_MODE_1300;
        case 1400: return CODEC2_MODE_1400;
        case 1600: return CODEC2_MODE_1600;
        case 2400: return CODEC2_MODE_2400;
        case 3200: return CODEC2_MODE_3200;
        default: return CODEC2_MODE_2400;
        }
    }

    int msOfRate(int rate)
    {
        switch (rate)
        {
        case 450:
        case 700:
        case 1200:
        case 1300:
        case 1400:
        case 1600: return 40;
        case 2400:
        case 3200: return 20;
        default: return 1;
        }
    }
}

Codec2Encoder::Codec2Encoder(int rate) : _rate(rate)
{
    // Only a starting value: start() sets the real framing from the rate and the block count.
    setFramingMs(0);
    setRtpTsMultiplier(8);
    setBlockCount(DEFAULT_BLOCK_COUNT);
}

Codec2Encoder::~Codec2Encoder()
{
    stop();
}

// Frame sizes, framing and packer are set up only when a context is created; a repeated call while
// running goes straight to IEncoder::start().
bool Codec2Encoder::start()
{
    if (_ctx == nullptr)
    {
        _ctx = codec2_create(Codec2Shared::modeOfRate(_rate));
        if (_ctx == nullptr)
        {
            LOG_E(ENCODER_TAG, "failed to create encoder");
            return false;
        }
        _nsam = codec2_samples_per_frame(_ctx);
        _nbits = codec2_bits_per_frame(_ctx);
        // The sizes are checked before any use because _encodedFrame has 8 bytes, just enough for
        // 64 bits. On refusal the context is cleared, so a later start() tries again.
        if (_nbits > MAX_FRAME_BITS || _nbits <= 0 || _nsam <= 0 || _nsam > MAX_FRAME_SAMPLES)
        {
            codec2_destroy(_ctx);
            _ctx = nullptr;
            LOG_E(ENCODER_TAG, "failed to create encoder");
            return false;
        }
        if (_blockCount == 0)
        {
            LOG_W(ENCODER_TAG, "{%p} codec2 encoder block count is invalid, defaulting to 4", static_cast<void*>(this));
            _blockCount = DEFAULT_BLOCK_COUNT;
        }
        // One packet's duration: at 2400 bit/s, 4 blocks of 20 ms make 80 ms.
        setFramingMs(static_cast<uint16_t>(Codec2Shared::msOfRate(_rate) * _blockCount));
        // Sized in bits: 4 frames of 48 bits are 192 bits, or 24 bytes.
        _bp.allocate(static_cast<size_t>(_blockCount) * static_cast<size_t>(_nbits));
        LOG_D(ENCODER_TAG, "{%p} created encoder r=%d, ns=%d, nb=%d, sbptx=%u", static_cast<void*>(this),
              _rate, _nsam, _nbits, static_cast<unsigned>(_blockCount));
    }
    return IEncoder::start();
}

void Codec2Encoder::stop()
{
    if (_ctx != nullptr)
    {
        codec2_destroy(_ctx);
        _ctx = nullptr;
        LOG_D(ENCODER_TAG, "{%p} destroyed encoder", static_cast<void*>(this));
    }
}

// Builds at most one packet per call and returns its length in bytes, or 0 when none is produced.
// The caller's buffer must have room for MAX_PAYLOAD_BYTES.
size_t Codec2Encoder::extract(uint8_t* pOutput, size_t* pSamplesEncoded)
{
    *pSamplesEncoded = 0;
    if (_resampler != nullptr)
    {
        LOG_F(ENCODER_TAG, "codec2 is not yet working with a resampler");
        _inputWorkArea.rewind();
        return 0;
    }
    if (_ctx == nullptr)
    {
        return 0;
    }
    size_t perPacket = static_cast<size_t>(_blockCount) * static_cast<size_t>(_nsam);
    // Too little audio stays cached for a later call. A packet size of zero is refused here
    // because the fill test alone would let it through.
    if (perPacket == 0 || _inputWorkArea.getUsed() < perPacket)
    {
        return 0;
    }
    if (_bp.getBufferSize() > MAX_PAYLOAD_BYTES)
    {
        // A block count too large for the caller's buffer: the audio cannot be sent, and kept it
        // would only pile up.
        LOG_W(ENCODER_TAG, "{%p} %zu samples dropped: packet larger than %zu bytes",
              static_cast<void*>(this), perPacket, MAX_PAYLOAD_BYTES);
        // Drops exactly the samples of this packet; *pSamplesEncoded stays 0, as nothing was
        // encoded.
        shiftCache(perPacket);
        return 0;
    }
    _bp.reset();
    short frame[MAX_FRAME_SAMPLES];
    for (size_t b = 0; b < _blockCount; b++)
    {
        const int16_t* in = _inputWorkArea.getBuffer() + b * static_cast<size_t>(_nsam);
        // Copied because codec2_encode() takes a non-const array, which leaves the cached input
        // untouched.
        for (int i = 0; i < _nsam; i++)
        {
            frame[i] = in[i];
        }
        codec2_encode(_ctx, _encodedFrame, frame);
        // Only the frame's own bits are appended: four 28-bit frames take 14 bytes, where padding
        // each to whole bytes would take 16.
        _bp.appendBlock(_encodedFrame, static_cast<size_t>(_nbits));
    }
    size_t bytes = _bp.getBufferSize();
    for (size_t i = 0; i < bytes; i++)
    {
        pOutput[i] = _bp.getBuffer()[i];
    }
    // Removed only after the last frame is encoded, since the loop above reads straight from this
    // cache.
    shiftCache(perPacket);
    *pSamplesEncoded = perPacket;
    return bytes;
}

int Codec2Encoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int Codec2Encoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}

double Codec2Encoder::getSmoothingTxMs()
{
    return _framingMs;
}

Codec2Decoder::Codec2Decoder(int rate) : _rate(rate)
{
}

Codec2Decoder::~Codec2Decoder()
{
    stop();
}

// An existing context is kept, but the converter is prepared on every successful start.
bool Codec2Decoder::start()
{
    if (_ctx == nullptr)
    {
        _ctx = codec2_create(Codec2Shared::modeOfRate(_rate));
        if (_ctx == nullptr)
        {
            LOG_E(DECODER_TAG, "failed to create decoder");
            return false;
        }
        _nsam = codec2_samples_per_frame(_ctx);
        _nbits = codec2_bits_per_frame(_ctx);
        // No upper limit on samples is needed here, unlike in the encoder: decode() writes into
        // the caller's buffer and checks the room for each frame.
        if (_nbits > MAX_FRAME_BITS || _nbits <= 0 || _nsam <= 0)
        {
            codec2_destroy(_ctx);
            _ctx = nullptr;
            LOG_E(DECODER_TAG, "failed to create decoder");
            return false;
        }
        _nbitBytes = _nbits / 8 + (_nbits % 8 != 0 ? 1 : 0);
        LOG_D(DECODER_TAG, "{%p} created decoder", static_cast<void*>(this));
    }
    prepareConverter();
    return true;
}

void Codec2Decoder::stop()
{
    if (_ctx != nullptr)
    {
        codec2_destroy(_ctx);
        _ctx = nullptr;
        LOG_D(DECODER_TAG, "{%p} destroyed decoder", static_cast<void*>(this));
    }
}

// Decodes as many whole frames as the payload holds, so the sender's block count need not be
// known. A missing context, null pointer or empty payload gives 0.
int Codec2Decoder::decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize)
{
    _dfr = dfNone;
    if (_ctx == nullptr || pInput == nullptr || pOutput == nullptr || inputSize == 0)
    {
        return 0;
    }
    _bu.assign(pInput, inputSize);
    size_t capacity = codecCapacity(maxOutputSize);
    size_t nsam = static_cast<size_t>(_nsam);
    size_t decoded = 0;
    // Room is tested first, so no bits are pulled for a frame that cannot be stored. Padding ends
    // the loop as well: three 28-bit frames fill 84 of 88 bits, and the 4 left over make no frame.
    while (decoded + nsam <= capacity && _bu.pullBlock(_encodedFrame, static_cast<size_t>(_nbits)))
    {
        codec2_decode(_ctx, pOutput + decoded, _encodedFrame);
        decoded += nsam;
    }
    return finishDecode(pOutput, decoded, maxOutputSize);
}

int Codec2Decoder::getImplementationSamplingRate()
{
    return CODEC_RATE;
}

int Codec2Decoder::getImplementationChannels()
{
    return CODEC_CHANNELS;
}
