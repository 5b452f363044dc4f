#pragma once

#include "ReferenceCountedObject.h"
#include "SmartBuffer.h"

#include <cstddef>
#include <cstdint>

class BufferPool;

// A pooled, reference-counted byte buffer with an attachment (side data such as the sender address
// a socket reader stores). The last release returns it to its pool. Its contents are not locked:
// one thread writes it before it is shared, holders only read it while shared.
class ReferencedBuffer : public ReferenceCountedObject
{
public:
    static constexpr uint32_t FLAG_DONT_CONVERT_TO_NET = 1;
    static constexpr size_t EXTRA_ALLOC_SZ = 64;

    explicit ReferencedBuffer(BufferPool* pool);

    void deleteThis() override;

    // Makes the payload sz bytes long, copying src in when given; a locked payload is not touched.
    // Resets the flags. Returns the start of the payload.
    uint8_t* allocate(const uint8_t* src, size_t sz);

    // Replaces the attachment with a copy of the bytes; a locked attachment is left alone.
    void attach(const uint8_t* src, size_t n);
    void rewindAttachment();

    SmartBuffer<unsigned char>* getSmartBuffer();
    uint8_t* getBuffer() const;
    size_t getSize() const;
    // Payload and attachment capacities plus the object itself.
    size_t getAllocatedMemorySize() const;

    void clearFlags();
    void setFlags(uint32_t flags);
    uint32_t getFlags() const;

    uint8_t* getAttachmentBuffer() const;
    size_t getAttachmentSize() const;

private:
    BufferPool* _pool;                  // borrowed: the pool outlives its buffers
    SmartBuffer<unsigned char> _buffer;
    uint32_t _flags = 0;
    SmartBuffer<unsigned char> _attachment;
};
