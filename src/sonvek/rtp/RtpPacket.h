#pragma once

#include "IPooledPacket.h"
#include "SmartBuffer.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

class IDecoder;

// One RTP packet from the engine's pool, in either direction. Outgoing packets are built in place
// (skeleton, then header, then encryption of the whole); incoming ones are loaded from the received
// bytes and keep their decoded PCM while they wait in a jitter buffer. Both buffers keep their
// storage across uses of the pool, so a steady stream allocates nothing. One owner at a time: no
// lock.
class RtpPacket : public IPooledPacket
{
public:
    // The most samples one payload may decode to; the owner's decoding area holds at least this.
    static constexpr size_t MAX_DECODED_SAMPLES = 40000;
    // Room the transformer may add around the ciphertext.
    static constexpr size_t ENCRYPTION_OVERHEAD = 32;

    RtpPacket() = default;
    // Loads the bytes when they can hold a fixed header; fewer leave the packet empty.
    RtpPacket(const uint8_t* p, size_t n);
    ~RtpPacket() override = default;

    // False, leaving the packet as it was, for fewer bytes than a fixed header.
    bool loadFrom(const uint8_t* p, size_t n);

    uint8_t* getBuffer() override;
    size_t getSize() override;
    void assignBuffer(const uint8_t* src, size_t size) override;

    // Sizes the packet for the header, an extension block of hdrExtensionSize bytes (padded to whole
    // words) and the payload, which it copies into place. buildHeader then fills in the front.
    bool buildSkeleton(size_t hdrExtensionSize, const uint8_t* payload, size_t payloadSize);
    // False only when the packet has no room for the header and block, i.e. buildSkeleton was not
    // called with the same extension size.
    bool buildHeader(uint16_t payloadType, bool marker, uint32_t ssrc, uint16_t seq, uint32_t ts,
                     const uint8_t* hdrExtension, size_t hdrExtensionSize, uint16_t hdrExtensionProfileId);

    // The whole packet, header included, becomes its ciphertext, made in the caller's work area.
    // False leaves the plaintext in place.
    bool encrypt(Crypto::Transformer* encryptor, SmartBuffer<unsigned char>* workArea) override;

    // Decodes the payload into the packet's PCM through the owner's decoding area; the number of
    // samples, 0 (and no PCM) when nothing was decoded.
    ssize_t decodeToPcm(IDecoder* decoder);
    // Attaches samples directly; none empties.
    void loadPcm(const int16_t* samples, size_t count);
    // The samples not played yet.
    int16_t* getPcmBuffer() const { return _useablePcmBuffer; }
    size_t getPcmSize() const { return _useablePcmSize; }
    // Drops up to n unplayed samples from the front; returns how many went.
    size_t trimPcmBuffer(size_t n);

    void setPcmDecodingBuffer(int16_t* buffer) { _pcmDecodingBuffer = buffer; }
    void setUsedPcm(size_t n) { _usedPcm = n; }
    size_t getUsedPcm() const { return _usedPcm; }
    void setProcData(uint64_t v) { _procData = v; }
    uint64_t getProcData() const { return _procData; }

    // Empties the packet for its next owner; storage is kept.
    void initForUse() override;
    size_t getAllocatedMemorySize() override;

private:
    void attachPcm(const int16_t* samples, size_t count);
    void emptyPcm();

    SmartBuffer<uint8_t> _buffer;
    SmartBuffer<int16_t> _pPcmBuffer;
    size_t _pcmSize = 0;
    int16_t* _pcmDecodingBuffer = nullptr;      // borrowed: the engine's scratch area
    int16_t* _useablePcmBuffer = nullptr;       // into _pPcmBuffer
    size_t _useablePcmSize = 0;
    size_t _usedPcm = 0;
    uint64_t _procData = 0;
};
