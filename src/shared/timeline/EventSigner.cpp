/*
 * Passes an event file's bytes to a Crypto::Signer and remembers the first failure of addData() or
 * finalize(). The order is init(), addData() for each block in file order, finalize(), then the
 * getters. Neither deinit() nor a new init() clears the failure, so a failed object cannot be
 * reused.
 */
#include "EventSigner.h"

#include <string>

#include "CryptoCertificates.h"

EventSigner::~EventSigner()
{
    _sg.close();
}

bool EventSigner::init(const char* certificatePem, const char* keyPem)
{
    if (certificatePem == nullptr || keyPem == nullptr)
    {
        return false;
    }
    // The signing material is the engine's own configuration, so references resolve here.
    std::string cert(certificatePem);
    std::string key(keyPem);
    Crypto::finalizeCertPem(cert, Crypto::poLocal);
    Crypto::finalizeKeyPem(key, Crypto::poLocal);
    return _sg.open(cert.c_str(), key.c_str());
}

void EventSigner::deinit()
{
    _sg.close();
}

void EventSigner::addData(const uint8_t* data, size_t size)
{
    if (!_errorEncountered && !_sg.add(data, size))
    {
        _errorEncountered = true;
    }
}

void EventSigner::finalize()
{
    if (!_errorEncountered && !_sg.finalize())
    {
        _errorEncountered = true;
    }
}

const char* EventSigner::getCertificatePem()
{
    // Null after a failure keeps a caller from storing a certificate without a valid signature.
    return _errorEncountered ? nullptr : _sg.getCertificatePem();
}

const char* EventSigner::getSignatureHexString()
{
    return _errorEncountered ? nullptr : _sg.getSignatureHexString();
}
