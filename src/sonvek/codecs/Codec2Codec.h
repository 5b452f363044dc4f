#pragma once

#include "IDecoder.h"
#include "IEncoder.h"
#include "Wireline.h"

struct CODEC2;

namespace Codec2Shared
{
    // Library mode of a bit rate (the number after "ctC2" in a map name); 2400 bit/s for any other.
    int modeOfRate(int rate);
    // Milliseconds per frame of a bit rate; 1 for a rate without a mode of its own.
    int msOfRate(int rate);
}

// Codec2 at 8000 Hz mono: a packet carries block-count frames bit-packed back to back. Transmission
// needs the engine itself at 8000 Hz mono; decoding works at any engine format.
class Codec2Encoder : public IEncoder
{
public:
    explicit Codec2Encoder(int rate);
    ~Codec2Encoder() override;

    bool start() override;
    void stop() override;
    size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

private:
    CODEC2* _ctx = nullptr;         // owned
    int _rate;
    int _nsam = 0;
    int _nbits = 0;
    uint8_t _encodedFrame[8] = {};
    WirelineBitPacker _bp;
};

class Codec2Decoder : public IDecoder
{
public:
    explicit Codec2Decoder(int rate);
    ~Codec2Decoder() override;

    bool start() override;
    void stop() override;
    int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    CODEC2* _ctx = nullptr;         // owned
    int _rate;
    int _nsam = 0;
    int _nbits = 0;
    int _nbitBytes = 0;
    uint8_t _encodedFrame[8] = {};
    WirelineBitUnpacker _bu;
};
