#pragma once

#include "IDecoder.h"
#include "IEncoder.h"

struct gsm_state;

// GSM 06.10 full rate: 33-byte frames of 160 samples at 8000 Hz mono, back to back.
class GsmEncoder : public IEncoder
{
public:
    static constexpr size_t GSM_ENCODED_BLOCK_SIZE = 33;

    GsmEncoder();
    ~GsmEncoder() override;

    bool start() override;
    void stop() override;
    size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) override;
    // Multiples of 20 ms; anything else becomes 20.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

private:
    gsm_state* _ctx = nullptr;      // owned
};

class GsmDecoder : public IDecoder
{
public:
    static constexpr size_t GSM_ENCODED_BLOCK_SIZE = 33;
    static constexpr size_t GSM_DECODED_BLOCK_SIZE = 160;

    GsmDecoder();
    ~GsmDecoder() override;

    bool start() override;
    void stop() override;
    // Whole 33-byte frames; a shorter tail is ignored.
    int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    gsm_state* _ctx = nullptr;      // owned
};
