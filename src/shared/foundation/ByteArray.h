#pragma once

#include <cstddef>
#include <cstdint>

// A plain growable byte array that grows to the exact size needed.
class ByteArray
{
public:
    ByteArray();
    ByteArray(const uint8_t* src, size_t n);
    ByteArray(const ByteArray& other);
    ByteArray& operator=(const ByteArray&) = delete;
    virtual ~ByteArray();

    void assign(const uint8_t* src, size_t n);
    void append(const uint8_t* src, size_t n);
    size_t getSize() const;
    uint8_t* getBuffer() const;
    void clear();

private:
    void init();

    uint8_t* _buff;                     // owned
    size_t _allocated;
    size_t _used;
};
