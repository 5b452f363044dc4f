#pragma once

#include "AudioEntity.h"

#include <cstddef>
#include <cstdint>

// Turns one RTP payload into engine-format PCM.
class IDecoder : public AudioEntity
{
public:
    typedef enum
    {
        dfNone = 0,
        dfCodec = 1,        // the codec refused the payload or has no state
        dfResampler = 2     // the converter produced no samples
    } DecodingFailureReason_t;

    // The jitter buffer's output capacity.
    static constexpr size_t DEFAULT_MAX_OUTPUT_SAMPLES = 40000;
    // Every talker of every group has a decoder of its own, so a flood of new talkers builds one per
    // talker up to the ceiling of live processors: the best converter's state (about 430 kB, and
    // some milliseconds to build and prime) would cost over 100 MB there and stall the queue. This
    // one keeps about a third of that and its passband (90 % of the codec's band) still holds the
    // whole telephone band of the narrowband codecs.
    static constexpr int CONVERTER_TYPE = SRC_SINC_MEDIUM_QUALITY;

    IDecoder();
    ~IDecoder() override;

    bool start() override = 0;
    void reset() override;

    // Samples written to pOutput (at most maxOutputSize) in the engine format; 0 when nothing was
    // produced, with the reason in getDecodingFailureReason().
    virtual int decode(const uint8_t* pInput, size_t inputSize, int16_t* pOutput, size_t maxOutputSize) = 0;
    virtual int getImplementationSamplingRate() = 0;
    virtual int getImplementationChannels() = 0;

    void setPayloadType(uint16_t pt) { _pt = pt; }
    uint16_t getPayloadType() const { return _pt; }
    void setDecodingFailureReason(DecodingFailureReason_t dfr) { _dfr = dfr; }
    DecodingFailureReason_t getDecodingFailureReason() const { return _dfr; }

protected:
    // Creates a converter from the codec format to the engine format when the two differ.
    void prepareConverter();
    // How many codec-format samples may be decoded into an output of maxOutputSize samples so that
    // their conversion to the engine format fits too (what would not fit is lost by the converter).
    size_t codecCapacity(size_t maxOutputSize);
    // Converts `decoded` codec-format samples in place; the engine-format count, or 0 with
    // dfResampler. Without a converter the count itself.
    int finishDecode(int16_t* pOutput, size_t decoded, size_t maxOutputSize);

    uint16_t _pt = 0;
    DecodingFailureReason_t _dfr = dfNone;
};
