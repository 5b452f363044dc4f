#pragma once

#include <cstddef>
#include <cstdint>

// A byte container that can be read in place and refilled with a copy of other bytes.
class IBuffer
{
public:
    virtual ~IBuffer() = default;

    virtual uint8_t* getBuffer() = 0;
    virtual size_t getSize() = 0;
    virtual void assignBuffer(const uint8_t* src, size_t size) = 0;
};
