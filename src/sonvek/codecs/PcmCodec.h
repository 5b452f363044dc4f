#pragma once

#include "IDecoder.h"
#include "IEncoder.h"

// Raw samples in the engine format as 16-bit little-endian values. The payload says nothing of rate
// or channels: engines exchanging it must share their internal format.
class PcmEncoder : public IEncoder
{
public:
    PcmEncoder();
    ~PcmEncoder() override;

    void stop() override;
    size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;
};

class PcmDecoder : public IDecoder
{
public:
    PcmDecoder();
    ~PcmDecoder() override;

    bool start() override;
    void stop() override;
    int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
};
