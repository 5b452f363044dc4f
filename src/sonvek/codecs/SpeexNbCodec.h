#pragma once

#include "IDecoder.h"
#include "IEncoder.h"

#include <speex/speex_bits.h>

// Speex narrowband: every 20 ms frame of a packet in one bit stream.
class SpeexNbEncoder : public IEncoder
{
public:
    static constexpr int MAX_PACKET_BYTES = 512;

    SpeexNbEncoder(bool dtx, bool vbr, int rate);
    ~SpeexNbEncoder() override;

    bool start() override;
    void stop() override;
    size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) override;
    // Multiples of 20 ms; anything else becomes 20.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

private:
    void* _ctx = nullptr;           // owned
    int _rate;
    bool _vbr;
    bool _dtx;
    SpeexBits _bits;                // initialised while _ctx exists
};

class SpeexNbDecoder : public IDecoder
{
public:
    static constexpr size_t SPEEXNB_DECODED_BLOCK_SIZE = 160;

    SpeexNbDecoder();
    ~SpeexNbDecoder() override;

    bool start() override;
    void stop() override;
    int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    void* _ctx = nullptr;           // owned
    SpeexBits _bits;                // initialised while _ctx exists
};
