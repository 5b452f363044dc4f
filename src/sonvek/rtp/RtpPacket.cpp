/*
 * Builds, encrypts and decodes one RTP packet held in two reusable buffers, one for the wire bytes
 * and one for PCM. Going out, buildSkeleton fixes the size and places the payload, buildHeader
 * writes the front, and encrypt replaces the whole with ciphertext. Coming in, loadFrom takes the
 * bytes and decodeToPcm turns the payload into samples, which trimPcmBuffer then consumes from the
 * front. initForUse resets all of it between owners.
 */
#include "RtpPacket.h"

#include "CryptoTransformer.h"
#include "IDecoder.h"
#include "RtpUtils.h"

#include <cstring>

namespace
{
    size_t extensionBlockSize(size_t hdrExtensionSize)
    {
        // Rounds up to whole words and adds the 4-byte block header: 5 bytes take 8 + 4 = 12, and
        // 42 take 44 + 4 = 48. Size 0 means no block, not an empty one.
        size_t padded = (hdrExtensionSize + 3) & ~static_cast<size_t>(3);
        return padded > 0 ? padded + sizeof(RtpUtils::_RtpExtensionHeader_t) : 0;
    }
}

RtpPacket::RtpPacket(const uint8_t* p, size_t n)
{
    loadFrom(p, n);
}

bool RtpPacket::loadFrom(const uint8_t* p, size_t n)
{
    if (p == nullptr || n < SONVEK_BASE_RTP_HEADER_SIZE)
    {
        return false;
    }
    assignBuffer(p, n);
    return true;
}

uint8_t* RtpPacket::getBuffer()
{
    return _buffer.getBuffer();
}

size_t RtpPacket::getSize()
{
    return _buffer.getUsed();
}

void RtpPacket::assignBuffer(const uint8_t* src, size_t size)
{
    // Rewinding rather than clearing keeps the storage for the next packet.
    _buffer.rewind();
    if (src != nullptr && size > 0)
    {
        _buffer.append(src, size);
    }
}

bool RtpPacket::buildSkeleton(size_t hdrExtensionSize, const uint8_t* payload, size_t payloadSize)
{
    // A locked packet counts as already built: it keeps its bytes and the call reports success.
    if (_buffer.isLocked())
    {
        return true;
    }

    const size_t payloadOffset = SONVEK_BASE_RTP_HEADER_SIZE + extensionBlockSize(hdrExtensionSize);
    const size_t total = payloadOffset + payloadSize;
    if (_buffer.getCapacity() < total)
    {
        _buffer.append(nullptr, total);
    }
    if (payload != nullptr && payloadSize > 0)
    {
        memcpy(_buffer.getBuffer() + payloadOffset, payload, payloadSize);
    }
    // The header area is sized but not written, so it holds leftover bytes until buildHeader runs.
    _buffer.setUsed(total);
    return true;
}

bool RtpPacket::buildHeader(uint16_t payloadType, bool marker, uint32_t ssrc, uint16_t seq, uint32_t ts,
                            const uint8_t* hdrExtension, size_t hdrExtensionSize, uint16_t hdrExtensionProfileId)
{
    if (_buffer.isLocked())
    {
        return true;
    }

    const size_t block = extensionBlockSize(hdrExtensionSize);
    if (_buffer.getUsed() < SONVEK_BASE_RTP_HEADER_SIZE + block)
    {
        // Writing the header would run past the packet, or over a payload placed for another size.
        return false;
    }

    uint8_t* p = _buffer.getBuffer();
    // Zeroing first makes the padding after the extension zero, and sends a block of zeros when
    // hdrExtension is null.
    memset(p, 0, SONVEK_BASE_RTP_HEADER_SIZE + block);
    // Version 2 gives 0x80, or 0x90 with an extension block; the CSRC count stays 0.
    p[0] = static_cast<uint8_t>((SONVEK_ACCEPTED_RTP_VERSION << 6) | (block > 0 ? 0x10 : 0x00));
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | (payloadType & 0x7F));
    RtpUtils::writeU16(p + 2, seq);
    RtpUtils::writeU32(p + 4, ts);
    RtpUtils::writeU32(p + 8, ssrc);

    if (block > 0)
    {
        const size_t padded = block - sizeof(RtpUtils::_RtpExtensionHeader_t);
        RtpUtils::writeU16(p + 12, hdrExtensionProfileId);
        // The length counts words without the block header itself, so 42 bytes of data are
        // announced as 11.
        RtpUtils::writeU16(p + 14, static_cast<uint16_t>(padded / 4));
        if (hdrExtension != nullptr)
        {
            memcpy(p + 16, hdrExtension, hdrExtensionSize);
        }
    }
    return true;
}

bool RtpPacket::encrypt(Crypto::Transformer* encryptor, SmartBuffer<unsigned char>* workArea)
{
    if (encryptor == nullptr || workArea == nullptr)
    {
        return false;
    }
    // A frozen packet cannot take its ciphertext, and reporting success would send it in clear.
    if (_buffer.isLocked())
    {
        return false;
    }

    const size_t size = _buffer.getUsed();
    if (workArea->getCapacity() < size + ENCRYPTION_OVERHEAD)
    {
        if (workArea->isLocked())
        {
            return false;
        }
        workArea->append(nullptr, size + ENCRYPTION_OVERHEAD);
    }

    // The ciphertext is made outside the packet and copied in only once its size is known, so a
    // failed transform, reported as 0, leaves the packet unchanged.
    size_t produced = encryptor->transform(_buffer.getBuffer(), size, 0, workArea->getBuffer());
    if (produced == 0)
    {
        return false;
    }
    assignBuffer(workArea->getBuffer(), produced);
    return true;
}

ssize_t RtpPacket::decodeToPcm(IDecoder* decoder)
{
    const uint8_t* p = _buffer.getBuffer();
    const size_t size = _buffer.getUsed();

    // The header is read only where the bytes are there: a short packet or an extension length
    // past the end decodes to nothing.
    bool headerFits = size >= SONVEK_BASE_RTP_HEADER_SIZE;
    size_t headerSize = 0;
    if (headerFits)
    {
        size_t fixed = SONVEK_BASE_RTP_HEADER_SIZE + 4 * static_cast<size_t>(RtpUtils::getContributingSsrcCount(p));
        // getHeaderSize reads the extension's length word, so that word must be inside the packet
        // first. With two CSRC entries it ends at byte 12 + 8 + 4 = 24.
        headerFits = size >= fixed + (RtpUtils::getExtensionFlag(p) ? sizeof(RtpUtils::_RtpExtensionHeader_t) : 0);
        if (headerFits)
        {
            headerSize = RtpUtils::getHeaderSize(p);
            headerFits = headerSize <= size;
        }
    }

    if (decoder == nullptr || _pcmDecodingBuffer == nullptr || !headerFits)
    {
        emptyPcm();
        return 0;
    }

    int n = decoder->decode(p + headerSize, size - headerSize, _pcmDecodingBuffer, MAX_DECODED_SAMPLES);
    if (n <= 0)
    {
        emptyPcm();
        return 0;
    }
    // The decoding area is borrowed, so the samples are copied into the packet's own buffer.
    attachPcm(_pcmDecodingBuffer, static_cast<size_t>(n));
    return static_cast<ssize_t>(_pcmSize);
}

void RtpPacket::loadPcm(const int16_t* samples, size_t count)
{
    if (samples == nullptr || count == 0)
    {
        emptyPcm();
        return;
    }
    attachPcm(samples, count);
}

// Moves the view, not the samples: with 960 unplayed, trimming 320 leaves 640, and trimming 1000
// after that returns 640. Once all are gone the pointer is still not null, so test the size.
size_t RtpPacket::trimPcmBuffer(size_t n)
{
    size_t k = n < _useablePcmSize ? n : _useablePcmSize;
    if (k > 0)
    {
        _useablePcmBuffer += k;
        _useablePcmSize -= k;
    }
    return k;
}

void RtpPacket::attachPcm(const int16_t* samples, size_t count)
{
    _pPcmBuffer.rewind();
    _pPcmBuffer.append(samples, count);
    // A locked buffer keeps what it holds; the view then shows that.
    _pcmSize = _pPcmBuffer.getUsed();
    // Taken after the append, which may have moved the storage.
    _useablePcmBuffer = _pcmSize > 0 ? _pPcmBuffer.getBuffer() : nullptr;
    _useablePcmSize = _pcmSize;
    _usedPcm = 0;
}

void RtpPacket::emptyPcm()
{
    _pPcmBuffer.rewind();
    _pcmSize = 0;
    _useablePcmBuffer = nullptr;
    _useablePcmSize = 0;
    _usedPcm = 0;
}

void RtpPacket::initForUse()
{
    // The borrowed area is forgotten too, so the next owner must call setPcmDecodingBuffer before
    // decodeToPcm, which otherwise returns 0.
    _pcmDecodingBuffer = nullptr;
    _pcmSize = 0;
    _useablePcmBuffer = nullptr;
    _useablePcmSize = 0;
    _usedPcm = 0;
    _procData = 0;
    _buffer.rewind();
    _pPcmBuffer.rewind();
}

size_t RtpPacket::getAllocatedMemorySize()
{
    // Counts capacity rather than use, since an emptied packet still holds its storage.
    return _buffer.getByteCapacity() + _pPcmBuffer.getByteCapacity() + sizeof(RtpPacket);
}
