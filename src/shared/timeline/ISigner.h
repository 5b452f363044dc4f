#pragma once

#include <cstddef>
#include <cstdint>

// Signs the bytes a file writer hands it, in order.
class ISigner
{
public:
    virtual ~ISigner() = default;

    virtual bool init(const char* certificatePem, const char* keyPem) = 0;
    virtual void deinit() = 0;
    virtual void addData(const uint8_t* data, size_t size) = 0;
    virtual void finalize() = 0;
    virtual bool getErrorEncountered() = 0;
    virtual const char* getCertificatePem() = 0;
    virtual const char* getSignatureHexString() = 0;
};
