#pragma once

#include "FixedFrameCodec.h"

#include <speex/speex_bits.h>

// Speex narrowband: every 20 ms frame of a packet in one bit stream.
class SpeexNbEncoder : public FixedFrameEncoder
{
public:
    static constexpr int MAX_PACKET_BYTES = 512;

    SpeexNbEncoder(bool dtx, bool vbr, int rate);
    ~SpeexNbEncoder() override;

protected:
    bool createState() override;
    void destroyState() override;
    void logCreated() override;
    size_t encodeFrames(const int16_t* pSamples, size_t frames, uint8_t* pOutput) override;

private:
    void* _ctx = nullptr;           // owned
    int _rate;
    bool _vbr;
    bool _dtx;
    SpeexBits _bits;                // initialised while _ctx exists
};

class SpeexNbDecoder : public FixedFrameDecoder
{
public:
    static constexpr size_t SPEEXNB_DECODED_BLOCK_SIZE = 160;

    SpeexNbDecoder();
    ~SpeexNbDecoder() override;

protected:
    bool createState() override;
    void destroyState() override;
    size_t decodeFrames(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t capacity) override;

private:
    void* _ctx = nullptr;           // owned
    SpeexBits _bits;                // initialised while _ctx exists
};
