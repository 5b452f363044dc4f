#pragma once

#include "Crypto.h"
#include "IVerifier.h"

// Connects the RIFF reader with a signature check against the certificate the file carries. The
// certificate is never tested against a trust store: a verified file is unchanged since it was
// signed with that certificate's key, which says nothing about who signed it.
class MyVerifier : public IVerifier
{
public:
    MyVerifier() = default;
    ~MyVerifier() override;

    bool init(const char* certificatePem) override;
    void deinit() override;
    void addData(const uint8_t* data, size_t size) override;
    bool verify(const uint8_t* signature, size_t length) override;
    bool getErrorEncountered() override { return _errorEncountered; }

private:
    MyVerifier(const MyVerifier&) = delete;
    MyVerifier& operator=(const MyVerifier&) = delete;

    bool                _errorEncountered = false;  // set once any step has failed
    Crypto::Verifier    _vr;
};
