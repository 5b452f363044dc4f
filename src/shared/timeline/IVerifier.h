#pragma once

#include <cstddef>
#include <cstdint>

// Checks a signature over the bytes a file reader hands it, in order.
class IVerifier
{
public:
    virtual ~IVerifier() = default;

    virtual bool init(const char* certificatePem) = 0;
    virtual void deinit() = 0;
    virtual void addData(const uint8_t* data, size_t size) = 0;
    virtual bool verify(const uint8_t* signature, size_t size) = 0;
    virtual bool getErrorEncountered() = 0;
};
