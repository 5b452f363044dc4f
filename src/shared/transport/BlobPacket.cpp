/*
 * Holds one datagram's bytes and can swap them for their ciphertext in place. encrypt reads the
 * packet's buffer, writes into the caller's work area and copies the result back through
 * assignBuffer, so getBuffer and getSize then describe the ciphertext.
 */
#include "BlobPacket.h"

#include "CryptoTransformer.h"

BlobPacket::BlobPacket(const uint8_t* pBuffer, size_t buffSize)
{
    if (pBuffer != nullptr && buffSize > 0)
        _buffer.assign(pBuffer, buffSize);
}

uint8_t* BlobPacket::getBuffer()
{
    return _buffer.getBuffer();
}

size_t BlobPacket::getSize()
{
    return _buffer.getUsed();
}

void BlobPacket::assignBuffer(const uint8_t* src, size_t size)
{
    if (src != nullptr && size > 0)
    {
        if (_buffer.isLocked())
            return;
        _buffer.rewind();
        _buffer.append(src, size);
    }
    else
    {
        _buffer.clear();
    }
}

bool BlobPacket::encrypt(Crypto::Transformer* encryptor, SmartBuffer<unsigned char>* workArea)
{
    if (encryptor == nullptr || workArea == nullptr)
        return false;
    // A frozen packet cannot take the ciphertext; reporting success would send the plaintext.
    if (_buffer.isLocked())
        return false;

    size_t size = _buffer.getUsed();
    // A 100-byte packet needs 132 bytes here, since transform is given a bare pointer and no
    // output size.
    if (workArea->getCapacity() < size + ENCRYPTION_OVERHEAD)
    {
        // A locked area cannot grow, and the transformer would write past its end.
        if (workArea->isLocked())
            return false;
        workArea->append(nullptr, size + ENCRYPTION_OVERHEAD);
    }

    size_t produced = encryptor->transform(_buffer.getBuffer(), size, 0, workArea->getBuffer());
    if (produced == 0)
        return false;
    // The lock test above matters here: assignBuffer returns silently on a locked buffer, and the
    // plaintext would pass for encrypted.
    assignBuffer(workArea->getBuffer(), produced);
    return true;
}

void BlobPacket::initForUse()
{
}

size_t BlobPacket::getAllocatedMemorySize()
{
    return _buffer.getByteCapacity() + sizeof(BlobPacket);
}
