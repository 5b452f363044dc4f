/*
 * Declares a G.711 encoder and decoder that take their law at construction and keep it for life.
 */
#pragma once

#include "IDecoder.h"
#include "IEncoder.h"

// Holds only the law selector, so that both classes share one type for it.
class G711Base
{
public:
    typedef enum
    {
        ulaw = 0,
        alaw = 1
    } Type;
};

// One 8-bit code per sample at 8000 Hz mono.
class G711Encoder : public IEncoder
{
public:
    explicit G711Encoder(G711Base::Type type);
    ~G711Encoder() override;

    bool start() override;
    void stop() override;
    size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

private:
    char TAG[32];
    // Set once by the constructor, which fills the lookup tables first; the function reads them
    // without checking.
    void (*_encoderFunction)(size_t count, const int16_t* src, uint8_t* dst);
};

class G711Decoder : public IDecoder
{
public:
    explicit G711Decoder(G711Base::Type type);
    ~G711Decoder() override;

    bool start() override;
    void stop() override;
    int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    char TAG[32];
    // Writes one sample per code and knows no output limit, so the caller must bound count.
    void (*_decoderFunction)(size_t count, const uint8_t* src, int16_t* dst);
};
