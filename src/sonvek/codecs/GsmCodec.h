#pragma once

#include "FixedFrameCodec.h"

struct gsm_state;

// GSM 06.10 full rate: 33-byte frames of 160 samples at 8000 Hz mono, back to back.
class GsmEncoder : public FixedFrameEncoder
{
public:
    static constexpr size_t GSM_ENCODED_BLOCK_SIZE = 33;

    GsmEncoder();
    ~GsmEncoder() override;

protected:
    bool createState() override;
    void destroyState() override;
    size_t encodeFrames(const int16_t* pSamples, size_t frames, uint8_t* pOutput) override;

private:
    gsm_state* _ctx = nullptr;      // owned
};

class GsmDecoder : public FixedFrameDecoder
{
public:
    static constexpr size_t GSM_ENCODED_BLOCK_SIZE = 33;
    static constexpr size_t GSM_DECODED_BLOCK_SIZE = 160;

    GsmDecoder();
    ~GsmDecoder() override;

protected:
    bool createState() override;
    void destroyState() override;
    // Whole 33-byte frames; a shorter tail is ignored.
    size_t decodeFrames(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t capacity) override;

private:
    gsm_state* _ctx = nullptr;      // owned
};
