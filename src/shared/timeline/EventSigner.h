#pragma once

#include "CryptoSignatures.h"
#include "ISigner.h"

// Signs event files with a certificate and key from local configuration (references such as
// "@certstore://" resolve). Once a step fails it ignores further data and hands out nothing.
class EventSigner : public ISigner
{
public:
    EventSigner() = default;
    ~EventSigner() override;

    bool init(const char* certificatePem, const char* keyPem) override;
    void deinit() override;
    void addData(const uint8_t* data, size_t size) override;
    void finalize() override;
    bool getErrorEncountered() override { return _errorEncountered; }
    const char* getCertificatePem() override;
    const char* getSignatureHexString() override;

private:
    EventSigner(const EventSigner&) = delete;
    EventSigner& operator=(const EventSigner&) = delete;

    bool            _errorEncountered = false;      // never cleared
    Crypto::Signer  _sg;
};
