#include "ApiCryptoCalls.h"
#include "SonvekInterface.h"

// Encryption, signatures and the FIPS switch: the bodies are the API layer's, shared with the Java
// binding. A C caller's buffers are taken at its word.
extern "C" {

SONVEK_API int sonvekEncrypt(const uint8_t* src, size_t size, uint8_t* dst, const char* passwordHexByteString)
{
    return SonvekApi::encrypt(src, size, dst, passwordHexByteString);
}

SONVEK_API int sonvekDecrypt(const uint8_t* src, size_t size, uint8_t* dst, const char* passwordHexByteString)
{
    return SonvekApi::decrypt(src, size, dst, passwordHexByteString);
}

SONVEK_API int sonvekSetFipsCrypto(const char* str1)
{
    return SonvekApi::setFipsCrypto(str1);
}

SONVEK_API int sonvekIsCryptoFipsValidated(void)
{
    return SonvekApi::isCryptoFipsValidated();
}

SONVEK_API const char* sonvekGenerateSignature(const uint8_t* block, size_t size, const char* securityCertificateJson)
{
    return SonvekApi::generateSignature(block, size, securityCertificateJson);
}

SONVEK_API int sonvekVerifySignature(const uint8_t* block, size_t size, const char* secureSignatureJson)
{
    return SonvekApi::verifySignature(block, size, secureSignatureJson);
}

}
