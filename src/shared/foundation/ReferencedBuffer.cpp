/*
 * Keeps two growable byte stores, payload and attachment, in one reference-counted object. Filling
 * either one rewinds it first, so a reused buffer keeps its memory and allocates again only when
 * the new content does not fit. The last release ends in deleteThis, which returns the object to
 * its pool, or frees it when it has none.
 */
#include "ReferencedBuffer.h"

#include "BufferPool.h"

ReferencedBuffer::ReferencedBuffer(BufferPool* pool) : _pool(pool)
{
}

void ReferencedBuffer::deleteThis()
{
    if (_pool != nullptr)
    {
        _pool->release(this);
    }
    else
    {
        delete this;
    }
}

uint8_t* ReferencedBuffer::allocate(const uint8_t* src, size_t sz)
{
    _flags = 0;
    if (!_buffer.isLocked())
    {
        _buffer.rewind();
        if (sz > 0)
        {
            if (src != nullptr)
            {
                _buffer.append(src, sz);
            }
            else
            {
                // Room comes first, because setUsed cuts the length to the capacity; the bytes
                // themselves are not initialized.
                _buffer.reserveSize(sz);
                _buffer.setUsed(sz);
            }
        }
    }
    // Null when sz is 0 and there is no store yet; a locked payload gives its existing store,
    // whatever sz is.
    return _buffer.getBuffer();
}

void ReferencedBuffer::attach(const uint8_t* src, size_t n)
{
    if (_attachment.isLocked())
    {
        return;
    }
    _attachment.rewind();
    if (src != nullptr && n > 0)
    {
        _attachment.append(src, n);
    }
}

void ReferencedBuffer::rewindAttachment()
{
    _attachment.rewind();
}

SmartBuffer<unsigned char>* ReferencedBuffer::getSmartBuffer()
{
    return &_buffer;
}

uint8_t* ReferencedBuffer::getBuffer() const
{
    return _buffer.getBuffer();
}

size_t ReferencedBuffer::getSize() const
{
    return _buffer.getUsed();
}

size_t ReferencedBuffer::getAllocatedMemorySize() const
{
    return _buffer.getByteCapacity() + _attachment.getByteCapacity() + sizeof(ReferencedBuffer);
}

void ReferencedBuffer::clearFlags()
{
    _flags = 0;
}

void ReferencedBuffer::setFlags(uint32_t flags)
{
    _flags = flags;
}

uint32_t ReferencedBuffer::getFlags() const
{
    return _flags;
}

uint8_t* ReferencedBuffer::getAttachmentBuffer() const
{
    return _attachment.getBuffer();
}

size_t ReferencedBuffer::getAttachmentSize() const
{
    return _attachment.getUsed();
}
