#pragma once

#include <cstddef>
#include <cstdint>

// Bit packing of codec frames that are not whole bytes long: frames follow each other with no fill
// bits, most significant bit first. Neither class checks bounds: the packer's array must be
// allocated for every bit appended, and readers stop when pullBlock answers false.
class WirelineBuffer
{
public:
    static constexpr unsigned BITS_PER_BYTE = 8;

    WirelineBuffer();
    virtual ~WirelineBuffer();

    WirelineBuffer(const WirelineBuffer&) = delete;
    WirelineBuffer& operator=(const WirelineBuffer&) = delete;

    virtual void clear();
    uint8_t* getBuffer() const { return _buffer; }
    size_t getBufferSize() const { return _bufferByteCount; }

    // Mask of the n most significant bits of a byte; 0 outside 1 to 8.
    static uint8_t topBits(unsigned n);

protected:
    size_t _bufferByteCount = 0;
    uint8_t* _buffer = nullptr;     // owned
};

class WirelineBitPacker : public WirelineBuffer
{
public:
    // Room for bitCount bits, zeroed, at the first byte.
    void allocate(size_t bitCount);
    void reset();
    void clear() override;
    // The numBits (1 to 8) most significant bits of value.
    void appendBits(uint8_t value, unsigned numBits);
    // Whole bytes of block, then the top numBits % 8 bits of the next one.
    void appendBlock(const uint8_t* block, size_t numBits);

private:
    uint8_t _bitsAvailableInCurrentTarget = 0;
    size_t _currentTargetByte = 0;
};

class WirelineBitUnpacker : public WirelineBuffer
{
public:
    // Copies the bytes and starts reading at the first bit.
    void assign(const uint8_t* src, size_t bytes);
    // The next numBits (1 to 8) bits as the top bits of a byte.
    uint8_t pullBits(unsigned numBits);
    // False when fewer than numBits bits are left; otherwise numBits / 8 whole bytes and, for a
    // remainder, one byte holding it at its top.
    bool pullBlock(uint8_t* block, size_t numBits);
    void clear() override;

private:
    size_t _currentByte = 0;
    uint8_t _bitsAvailableInCurrentByte = 0;
    size_t _bitsExtracted = 0;
};
