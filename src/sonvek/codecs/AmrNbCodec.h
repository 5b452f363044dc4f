#pragma once

#include "FixedFrameCodec.h"

// AMR narrowband, one 20 ms frame per packet: the octet 0xF0 (no mode request) followed by the frame
// in the library's storage form (table-of-contents octet, speech bits).
class AmrNbEncoder : public FixedFrameEncoder
{
public:
    typedef enum
    {
        MR475 = 0,
        MR515 = 1,
        MR590 = 2,
        MR670 = 3,
        MR740 = 4,
        MR795 = 5,
        MR1020 = 6,
        MR1220 = 7,
        MRDTX = 8,
        N_MODES = 9
    } Rate;

    AmrNbEncoder(bool dtx, Rate rate);
    ~AmrNbEncoder() override;

    // Always 20 ms.
    void setFramingMs(uint16_t ms) override;

protected:
    bool createState() override;
    void destroyState() override;
    size_t encodeFrames(const int16_t* pSamples, size_t frames, uint8_t* pOutput) override;

private:
    void* _ctx = nullptr;           // owned
    Rate _rate;
    bool _dtx;
};

class AmrNbDecoder : public FixedFrameDecoder
{
public:
    static constexpr size_t AMRNB_DECODED_BLOCK_SIZE = 160;

    AmrNbDecoder();
    ~AmrNbDecoder() override;

    // Length in bytes of a storage frame (table-of-contents octet included) of a frame type; 0 for a
    // type without a defined length.
    static size_t storageFrameSize(unsigned frameType);

protected:
    bool createState() override;
    void destroyState() override;
    // The first frame of the payload, with or without the leading 0xF0; a frame shorter than its
    // table-of-contents octet announces, or of a type without a known length, is refused (dfCodec).
    size_t decodeFrames(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t capacity) override;

private:
    void* _ctx = nullptr;           // owned
};
