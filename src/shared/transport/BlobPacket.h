#pragma once

#include "IPooledPacket.h"
#include "SmartBuffer.h"

#include <cstddef>
#include <cstdint>

// A pooled outgoing datagram that is not RTP (a group's non-RTP datagrams, discovery adverts). It
// writes no header of its own: its contents are the bytes last assigned, or their ciphertext after
// encrypt. Its storage lives on across uses of the pool, so a packet taken again keeps its capacity.
// One thread uses it at a time: its producer, then the send queue that owns it.
class BlobPacket : public IPooledPacket
{
public:
    BlobPacket() = default;
    // Copies the bytes in when there are any.
    BlobPacket(const uint8_t* pBuffer, size_t buffSize);
    ~BlobPacket() override = default;

    uint8_t* getBuffer() override;
    size_t getSize() override;
    // Makes the contents a copy of the bytes (reusing the storage when large enough); no bytes free
    // the storage. A locked buffer is left as it is.
    void assignBuffer(const uint8_t* src, size_t size) override;
    // Replaces the contents with their ciphertext, made in workArea (grown to the packet size plus
    // 33 when it holds less than size plus 32). False leaves the plaintext in place.
    bool encrypt(Crypto::Transformer* encryptor, SmartBuffer<unsigned char>* workArea) override;

    // Nothing: a packet from the pool keeps its contents until the next assignBuffer.
    void initForUse() override;
    // The storage's capacity plus the object itself.
    size_t getAllocatedMemorySize() override;

    // Room the transformer may add around the ciphertext.
    static constexpr size_t ENCRYPTION_OVERHEAD = 32;

private:
    SmartBuffer<unsigned char> _buffer;
};
