#pragma once

#include "IDecoder.h"
#include "IEncoder.h"

#include <cstddef>
#include <cstdint>

// What the narrowband codecs of fixed-length frames share: 8000 Hz mono, the library state created in
// start() and released in stop(), and the packet loop around the library's own frame calls. A codec
// supplies its state calls and frame calls, and its destructor calls stop(): by the time this base's
// destructor runs, the codec's release call is gone.
class FixedFrameEncoder : public IEncoder
{
public:
    static constexpr int FIXED_FRAME_RATE = 8000;
    static constexpr int FIXED_FRAME_CHANNELS = 1;

    int getImplementationSamplingRate() final;
    int getImplementationChannels() final;

    bool start() final;
    void stop() final;

    // Multiples of 20 ms; anything else becomes 20.
    void setFramingMs(uint16_t ms) override;
    double getSmoothingTxMs() final;
    // Whole frames of the framing; a packet that could outgrow the caller's buffer is never made.
    size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) final;

protected:
    // maxFrameBytes: the most one frame can take; 0 where the codec bounds its packet itself.
    FixedFrameEncoder(const char* tag, unsigned frameMs, size_t frameSamples, size_t maxFrameBytes);

    // False when the library could not create its state.
    virtual bool createState() = 0;
    virtual void destroyState() = 0;
    virtual void logCreated();
    // `frames` frames of frameSamples into one payload; its length, 0 when the library made none.
    virtual size_t encodeFrames(const int16_t* pSamples, size_t frames, uint8_t* pOutput) = 0;

    const char* const _tag;

private:
    const unsigned _frameMs;
    const size_t _frameSamples;
    const size_t _maxFrameBytes;
    bool _created = false;          // the codec's state exists
};

class FixedFrameDecoder : public IDecoder
{
public:
    int getImplementationSamplingRate() final;
    int getImplementationChannels() final;

    bool start() final;
    void stop() final;

    // Without state the payload is refused (dfCodec); an empty one gives nothing and no failure.
    int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) final;

protected:
    FixedFrameDecoder(const char* tag, size_t frameSamples);

    virtual bool createState() = 0;
    virtual void destroyState() = 0;
    // The frames of a non-empty payload into at most `capacity` samples; how many were written. A
    // refused frame sets _dfr.
    virtual size_t decodeFrames(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t capacity) = 0;

    // Back-to-back blocks of blockBytes, a shorter tail ignored; stops at the first block that
    // decodeBlock(block, out) refuses, with dfCodec.
    template <typename DecodeBlock>
    size_t decodeBlocks(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t capacity,
                        size_t blockBytes, DecodeBlock decodeBlock)
    {
        size_t decoded = 0;
        for (size_t at = 0; at + blockBytes <= inputSize && decoded + _frameSamples <= capacity; at += blockBytes)
        {
            if (!decodeBlock(pInput + at, pOutput + decoded))
            {
                _dfr = dfCodec;
                break;
            }
            decoded += _frameSamples;
        }
        return decoded;
    }

    const char* const _tag;
    const size_t _frameSamples;

private:
    bool _created = false;          // the codec's state exists
};
