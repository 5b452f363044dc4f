#pragma once

#include "IDecoder.h"
#include "IEncoder.h"

// Continuously variable slope delta modulation at 8000 Hz mono, one bit per sample, first bit of each
// byte the most significant. Encoder and decoder share the parameters and the step rule, so the
// decoder rebuilds the encoder's prediction bit for bit. The state runs on for the object's life.
struct CvsdParams
{
    float _stepInit = 2000.0f;
    float _stepMin = 50.0f;
    float _stepMax = 16000.0f;
    float _leakAlpha = 0.98f;
    float _stepUp = 1.06f;
    float _stepDown = 0.98f;
    int _runThreshold = 3;
    float _hpAlpha = 0.995f;
};

class CVSDEncoder : public IEncoder
{
public:
    CVSDEncoder();
    ~CVSDEncoder() override;

    bool start() override;
    void stop() override;
    size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

private:
    CvsdParams _params;
    float _pred = 0.0f;
    float _step = 2000.0f;
    int _runLength = 0;
    int _lastBit = 0;
    float _hpState = 0.0f;
};

class CVSDDecoder : public IDecoder
{
public:
    CVSDDecoder();
    ~CVSDDecoder() override;

    bool start() override;
    void stop() override;
    int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    CvsdParams _params;
    float _pred = 0.0f;
    float _step = 2000.0f;
    int _runlen = 0;
    int _last_bit = 0;
};
