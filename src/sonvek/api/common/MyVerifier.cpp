#include "MyVerifier.h"

MyVerifier::~MyVerifier()
{
    _vr.close();
}

bool MyVerifier::init(const char* certificatePem)
{
    // The certificate comes out of the file being checked: literal PEM only, never a reference.
    return _vr.open(certificatePem, Crypto::poReceived);
}

void MyVerifier::deinit()
{
    _vr.close();
}

void MyVerifier::addData(const uint8_t* data, size_t size)
{
    if (_errorEncountered)
    {
        return;
    }
    if (!_vr.add(data, size))
    {
        _errorEncountered = true;
    }
}

bool MyVerifier::verify(const uint8_t* signature, size_t length)
{
    if (_errorEncountered)
    {
        return false;
    }
    bool rc = _vr.verify(signature, length);
    if (!rc)
    {
        _errorEncountered = true;
    }
    return rc;
}
