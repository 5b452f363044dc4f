#pragma once

#include "FixedFrameCodec.h"

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

// G.729 Annex A without voice activity detection: 10-byte frames of 80 samples (10 ms) at 8000 Hz
// mono, back to back.
class G729Encoder : public FixedFrameEncoder
{
public:
    static constexpr size_t G729_ENCODED_BLOCK_SIZE = 10;

    G729Encoder();
    ~G729Encoder() override;

    // Multiples of 20 ms; anything else becomes 20 with a warning.
    void setFramingMs(uint16_t ms) override;

protected:
    bool createState() override;
    void destroyState() override;
    size_t encodeFrames(const int16_t* pSamples, size_t frames, uint8_t* pOutput) override;

private:
    bcg729EncoderChannelContextStruct_struct* _ctx = nullptr;  // owned
};

class G729Decoder : public FixedFrameDecoder
{
public:
    static constexpr size_t G729_ENCODED_BLOCK_SIZE = 10;
    static constexpr size_t G729_DECODED_BLOCK_SIZE = 80;

    G729Decoder();
    ~G729Decoder() override;

protected:
    bool createState() override;
    void destroyState() override;
    // Whole 10-byte frames; a shorter tail (a silence descriptor) is ignored.
    size_t decodeFrames(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t capacity) override;

private:
    bcg729DecoderChannelContextStruct_struct* _ctx = nullptr;  // owned
};
