#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Asked by a packet transformer for material it needs (for instance key bytes) while it works on a
// packet; answers how many bytes it wrote to output, 0 for none.
class IPacketTransformerInformationProvider
{
public:
    virtual ~IPacketTransformerInformationProvider() = default;

    virtual ssize_t onPacketTransformerRequest(int requestType, const uint8_t* input, size_t inputSize,
                                               uint8_t* output, size_t outputSize) = 0;
};
