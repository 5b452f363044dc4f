#pragma once

#include "CryptoSignatures.h"
#include "IVerifier.h"

// Verifies event files against the certificate they carry, which is received data: literal PEM
// only. Once a step fails every later verify answers false.
class EventVerifier : public IVerifier
{
public:
    EventVerifier() = default;
    ~EventVerifier() override;

    bool init(const char* certificatePem) override;
    void deinit() override;
    void addData(const uint8_t* data, size_t size) override;
    bool verify(const uint8_t* signature, size_t size) override;
    bool getErrorEncountered() override { return _errorEncountered; }

private:
    EventVerifier(const EventVerifier&) = delete;
    EventVerifier& operator=(const EventVerifier&) = delete;

    bool              _errorEncountered = false;    // never cleared
    Crypto::Verifier  _vr;
};
