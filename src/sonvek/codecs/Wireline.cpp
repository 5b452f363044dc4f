/*
 * Joins runs of bits into a byte array and takes them out again, through a base class that owns
 * the array. Each side keeps a cursor: a byte index and the number of bits left in that byte,
 * which stays between 1 and 8 from one call to the next. The block methods split their work into
 * calls of at most 8 bits. allocate or assign must come first, because clear leaves no array to
 * work on.
 */
#include "Wireline.h"

#include <cstring>

WirelineBuffer::WirelineBuffer() = default;

WirelineBuffer::~WirelineBuffer()
{
    delete[] _buffer;
}

void WirelineBuffer::clear()
{
    delete[] _buffer;
    _buffer = nullptr;
    _bufferByteCount = 0;
}

uint8_t WirelineBuffer::topBits(unsigned n)
{
    if (n < 1 || n > 8)
    {
        return 0;
    }
    // For n = 3 the shift gives 0x1FE0, and the cast keeps the low byte, 0xE0.
    return static_cast<uint8_t>(0xFF00u >> n);
}

void WirelineBitPacker::allocate(size_t bitCount)
{
    WirelineBuffer::clear();
    // Rounds up: 33 bits take 4 bytes plus 1 for the odd bit.
    _bufferByteCount = bitCount / BITS_PER_BYTE + (bitCount % BITS_PER_BYTE != 0 ? 1 : 0);
    // At least one byte, so _buffer is not null even for zero bits. The zero fill matters because
    // appendBits ORs into partly filled bytes.
    _buffer = new uint8_t[_bufferByteCount > 0 ? _bufferByteCount : 1]();
    _currentTargetByte = 0;
    _bitsAvailableInCurrentTarget = BITS_PER_BYTE;
}

void WirelineBitPacker::reset()
{
    if (_buffer != nullptr)
    {
        std::memset(_buffer, 0, _bufferByteCount);
    }
    _currentTargetByte = 0;
    _bitsAvailableInCurrentTarget = BITS_PER_BYTE;
}

void WirelineBitPacker::clear()
{
    WirelineBuffer::clear();
    _currentTargetByte = 0;
    _bitsAvailableInCurrentTarget = 0;
}

void WirelineBitPacker::appendBits(uint8_t value, unsigned numBits)
{
    unsigned free = _bitsAvailableInCurrentTarget;
    // An aligned whole byte is stored as it is, and the cursor still has 8 bits free afterwards.
    if (numBits == BITS_PER_BYTE && free == BITS_PER_BYTE)
    {
        _buffer[_currentTargetByte++] = value;
        return;
    }
    if (numBits <= free)
    {
        // The shift skips the bits already used: with 5 free, the 3 bits of 0xA0 move right by 3
        // and are ORed in as 0x14.
        _buffer[_currentTargetByte] |= static_cast<uint8_t>((value & topBits(numBits)) >> (BITS_PER_BYTE - free));
        free -= numBits;
        if (free == 0)
        {
            _currentTargetByte++;
            free = BITS_PER_BYTE;
        }
        _bitsAvailableInCurrentTarget = static_cast<uint8_t>(free);
        return;
    }
    // The value straddles two bytes. With 3 free and the 5 bits 10111 (0xB8), 101 ends this byte
    // as 0x05 and 11 opens the next as 0xC0, leaving 6 free.
    _buffer[_currentTargetByte] |= static_cast<uint8_t>((value & topBits(free)) >> (BITS_PER_BYTE - free));
    _currentTargetByte++;
    _buffer[_currentTargetByte] = static_cast<uint8_t>((value << free) & topBits(numBits - free));
    _bitsAvailableInCurrentTarget = static_cast<uint8_t>(BITS_PER_BYTE - (numBits - free));
}

void WirelineBitPacker::appendBlock(const uint8_t* block, size_t numBits)
{
    size_t whole = numBits / BITS_PER_BYTE;
    for (size_t i = 0; i < whole; i++)
    {
        appendBits(block[i], BITS_PER_BYTE);
    }
    unsigned rest = static_cast<unsigned>(numBits % BITS_PER_BYTE);
    if (rest != 0)
    {
        appendBits(block[whole], rest);
    }
}

void WirelineBitUnpacker::assign(const uint8_t* src, size_t bytes)
{
    // An array of the same size is reused; the null test covers a first call with zero bytes.
    if (bytes != _bufferByteCount || _buffer == nullptr)
    {
        WirelineBuffer::clear();
        _buffer = new uint8_t[bytes > 0 ? bytes : 1];
        _bufferByteCount = bytes;
    }
    if (bytes > 0)
    {
        // Reading needs its own copy, since pullBits shifts the bytes as it consumes them.
        std::memcpy(_buffer, src, bytes);
    }
    _currentByte = 0;
    _bitsAvailableInCurrentByte = BITS_PER_BYTE;
    _bitsExtracted = 0;
}

uint8_t WirelineBitUnpacker::pullBits(unsigned numBits)
{
    unsigned avail = _bitsAvailableInCurrentByte;
    uint8_t out;
    if (numBits <= avail)
    {
        out = static_cast<uint8_t>(_buffer[_currentByte] & topBits(numBits));
        // Moves the unread bits to the top, where the next pull expects them.
        _buffer[_currentByte] = static_cast<uint8_t>(_buffer[_currentByte] << numBits);
        avail -= numBits;
        if (avail == 0)
        {
            _currentByte++;
            avail = BITS_PER_BYTE;
        }
    }
    else
    {
        // The unread bits of this byte sit at its top; the rest come from the top of the next one.
        out = static_cast<uint8_t>(_buffer[_currentByte] & topBits(avail));
        _currentByte++;
        // With 3 bits left and 5 wanted, 2 come from the next byte, shifted right by 3 to follow
        // the first ones; 6 then remain there.
        unsigned more = numBits - avail;
        out = static_cast<uint8_t>(out | ((_buffer[_currentByte] & topBits(more)) >> avail));
        _buffer[_currentByte] = static_cast<uint8_t>(_buffer[_currentByte] << more);
        avail = BITS_PER_BYTE - more;
    }
    _bitsAvailableInCurrentByte = static_cast<uint8_t>(avail);
    _bitsExtracted += numBits;
    return out;
}

bool WirelineBitUnpacker::pullBlock(uint8_t* block, size_t numBits)
{
    size_t total = _bufferByteCount * BITS_PER_BYTE;
    // Checked before the first pull, so a refusal leaves block and cursor unchanged. In 5 bytes
    // (40 bits), one 33-bit frame fits and a second is refused, with 7 left.
    if (_bitsExtracted > total || total - _bitsExtracted < numBits)
    {
        return false;
    }
    size_t whole = numBits / BITS_PER_BYTE;
    for (size_t i = 0; i < whole; i++)
    {
        block[i] = pullBits(BITS_PER_BYTE);
    }
    unsigned rest = static_cast<unsigned>(numBits % BITS_PER_BYTE);
    if (rest != 0)
    {
        // Writes a full byte with zeros below the remainder, so block needs numBits rounded up to
        // whole bytes.
        block[whole] = pullBits(rest);
    }
    return true;
}

void WirelineBitUnpacker::clear()
{
    WirelineBuffer::clear();
    _currentByte = 0;
    _bitsAvailableInCurrentByte = 0;
    _bitsExtracted = 0;
}
