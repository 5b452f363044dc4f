/*
 * Passes an event file's bytes to a Crypto::Verifier in the order init(), addData() for each
 * block, verify(), and keeps the first failure for the object's lifetime, even across deinit().
 */
#include "EventVerifier.h"

EventVerifier::~EventVerifier()
{
    _vr.close();
}

bool EventVerifier::init(const char* certificatePem)
{
    return certificatePem != nullptr && _vr.open(certificatePem, Crypto::poReceived);
}

void EventVerifier::deinit()
{
    _vr.close();
}

void EventVerifier::addData(const uint8_t* data, size_t size)
{
    if (!_errorEncountered && !_vr.add(data, size))
    {
        _errorEncountered = true;
    }
}

bool EventVerifier::verify(const uint8_t* signature, size_t size)
{
    if (_errorEncountered)
    {
        return false;
    }
    bool ok = _vr.verify(signature, size);
    if (!ok)
    {
        // A mismatch is remembered too, so a second try with another signature answers false
        // without reaching _vr.
        _errorEncountered = true;
    }
    return ok;
}
