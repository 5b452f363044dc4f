#pragma once

#include "IDecoder.h"
#include "IEncoder.h"

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

// G.729 Annex A without voice activity detection: 10-byte frames of 80 samples (10 ms) at 8000 Hz
// mono, back to back.
class G729Encoder : public IEncoder
{
public:
    static constexpr size_t G729_ENCODED_BLOCK_SIZE = 10;

    G729Encoder();
    ~G729Encoder() override;

    bool start() override;
    void stop() override;
    size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) override;
    // Multiples of 20 ms; anything else becomes 20 with a warning.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

private:
    bcg729EncoderChannelContextStruct_struct* _ctx = nullptr;  // owned
};

class G729Decoder : public IDecoder
{
public:
    static constexpr size_t G729_ENCODED_BLOCK_SIZE = 10;
    static constexpr size_t G729_DECODED_BLOCK_SIZE = 80;

    G729Decoder();
    ~G729Decoder() override;

    bool start() override;
    void stop() override;
    // Whole 10-byte frames; a shorter tail (a silence descriptor) is ignored.
    int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    bcg729DecoderChannelContextStruct_struct* _ctx = nullptr;  // owned
};
