/*
 * Exports the cryptographic calls with C linkage and forwards each to one function of the API
 * layer. A call that gives an int turns any exception into a result through failedCall, while the
 * signature text is returned as the pointer the API layer supplies. No key, mode or buffer is held
 * here between calls.
 */
#include "ApiCallGuard.h"
#include "ApiCryptoCalls.h"
#include "SonvekInterface.h"

// Encryption, signatures and the FIPS switch: the bodies are the API layer's, shared with the Java
// binding. A C caller's buffers are taken at its word.
extern "C" {

// There is no parameter for the room at dst, so the caller has to provide enough of it before
// calling.
SONVEK_API int sonvekEncrypt(const uint8_t* src, size_t size, uint8_t* dst, const char* passwordHexByteString)
{
    try
    {
        return SonvekApi::encrypt(src, size, dst, passwordHexByteString);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekEncrypt");
    }
}

SONVEK_API int sonvekDecrypt(const uint8_t* src, size_t size, uint8_t* dst, const char* passwordHexByteString)
{
    try
    {
        return SonvekApi::decrypt(src, size, dst, passwordHexByteString);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekDecrypt");
    }
}

SONVEK_API int sonvekSetFipsCrypto(const char* str1)
{
    try
    {
        return SonvekApi::setFipsCrypto(str1);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetFipsCrypto");
    }
}

// The answer and a failure share one int: an exception comes back as failedCall's value through
// the same return.
SONVEK_API int sonvekIsCryptoFipsValidated(void)
{
    try
    {
        return SonvekApi::isCryptoFipsValidated();
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekIsCryptoFipsValidated");
    }
}

SONVEK_API const char* sonvekGenerateSignature(const uint8_t* block, size_t size, const char* securityCertificateJson)
{
    return SonvekApi::generateSignature(block, size, securityCertificateJson);
}

SONVEK_API int sonvekVerifySignature(const uint8_t* block, size_t size, const char* secureSignatureJson)
{
    try
    {
        return SonvekApi::verifySignature(block, size, secureSignatureJson);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekVerifySignature");
    }
}

}
