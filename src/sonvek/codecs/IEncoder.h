#pragma once

#include "AudioEntity.h"
#include "SmartBuffer.h"
#include "Vad.h"

#include <cstddef>
#include <cstdint>

// Turns engine-format PCM into RTP payloads. The owner feeds each captured block once and then calls
// extract until it returns 0. When the codec works in another format, every fed sample passes the
// converter exactly once and the converted audio waits in a queue in codec format until it fills a
// packet, so conversion neither drops nor repeats audio whatever counts the converter returns.
class IEncoder : public AudioEntity
{
public:
    static constexpr size_t INITIAL_CACHE_SAMPLES = 4001;
    // The caller's payload buffer.
    static constexpr size_t MAX_PAYLOAD_BYTES = 4096;

    IEncoder();
    ~IEncoder() override;

    // Base rule: keeps a converter that exists, needs none when the codec format is the engine
    // format, otherwise creates one from the engine format to the codec format.
    bool start() override;
    // Empties the cache and the converted audio unless the cache is locked.
    void reset() override;

    virtual void feed(const int16_t* pInput, size_t inputSize, AudioUtils::Vad::VadResult_t vadResult);
    // At most one packet into pOutput (MAX_PAYLOAD_BYTES); its length, 0 when none is ready.
    // *pSamplesEncoded receives the samples the packet stands for (0 without a packet).
    virtual size_t extract(uint8_t* pOutput, size_t* pSamplesEncoded) = 0;
    virtual void setFramingMs(uint16_t ms);
    virtual uint16_t getFramingMs();
    virtual void setBlockCount(uint16_t count);
    virtual uint16_t getBlockCount();
    virtual void setRtpTsMultiplier(uint16_t multiplier);
    virtual uint16_t getRtpTsMultiplier();
    virtual void shiftCache(size_t usedSamples);
    virtual int getImplementationSamplingRate() = 0;
    virtual int getImplementationChannels() = 0;
    // Interval at which the group's transmit smoothing releases packets; 0 for none.
    virtual double getSmoothingTxMs() = 0;

    void setPayloadType(uint16_t pt) { _pt = pt; }
    uint16_t getPayloadType() const { return _pt; }
    size_t getSamplesInInputCache() const { return _inputWorkArea.getUsed(); }
    int16_t* getInputWorkAreaBuffer() const { return _inputWorkArea.getBuffer(); }
    // Converted samples waiting for a packet (codec format).
    size_t getSamplesInCodecQueue() const { return _codecQueue.getUsed(); }

    // Framing arithmetic in whole tens of milliseconds (integer division throughout).
    static size_t inputSamplesPerPacket(int engineRate, int engineChannels, unsigned framingMs);
    static size_t codecSamplesPerPacket(unsigned framingMs, int codecChannels, int codecRate);

protected:
    size_t inputSamplesPerPacket();
    size_t codecSamplesPerPacket();
    // The first `codecSamples` samples of the next packet in codec format, or null until enough audio
    // is there. Without a converter they are the cached samples (inputSamples of them are needed).
    const int16_t* nextPacketSamples(size_t inputSamples, size_t codecSamples);
    // Removes the samples of the packet that nextPacketSamples returned.
    void consumePacketSamples(size_t inputSamples, size_t codecSamples);
    // The converter rule: codec format from the implementation queries unless given.
    void prepareConverter(int codecRate, int codecChannels);

    uint16_t _pt = 0;
    uint16_t _framingMs = 0;
    uint16_t _blockCount = 0;
    SmartBuffer<int16_t> _inputWorkArea;    // fed samples not yet encoded or converted (engine format)
    uint16_t _rtpTsMultiplier = 0;
    SmartBuffer<int16_t> _codecQueue;       // converted samples not yet encoded (codec format)
};
