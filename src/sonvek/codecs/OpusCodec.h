#pragma once

#include "IDecoder.h"
#include "IEncoder.h"

struct OpusEncoder;
struct OpusDecoder;

// Opus at the engine's own rate, mono, restricted low delay, fixed bit rate, one frame of the
// framing's duration per packet; RTP clock 48 kHz. With a stereo engine the channels are mixed down
// for encoding and the mono decoder output doubled.
class OpusCodecEncoder : public IEncoder
{
public:
    static constexpr int OPUS_APPLICATION = 2051;       // restricted low delay
    static constexpr int MAX_PACKET_BYTES = 2048;

    explicit OpusCodecEncoder(int rate);
    ~OpusCodecEncoder() override;

    bool start() override;
    void stop() override;
    size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) override;
    // 20, 40, 60, 80, 100 or 120 ms; anything else becomes 60 with a warning.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

    int getOpusFrameSize() const { return _opusFrameSize; }

private:
    OpusEncoder* _ctx = nullptr;    // owned
    int _rate;
    int _opusFrameSize;
};

class OpusCodecDecoder : public IDecoder
{
public:
    static constexpr int MAX_FRAME_SIZE = 40000;

    OpusCodecDecoder();
    ~OpusCodecDecoder() override;

    bool start() override;
    void stop() override;
    int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    OpusDecoder* _ctx = nullptr;    // owned
};
