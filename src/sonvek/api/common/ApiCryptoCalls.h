#pragma once

#include "CryptoTransformer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Encryption, signatures and the FIPS switch as both bindings offer them, on the caller's thread,
// with plain C arguments (null texts read as empty). The caller has checked that its buffers hold
// what the call reads and writes. Nothing is thrown.
namespace SonvekApi
{
    // The two steps of both, for a caller that may hold its buffers only while the cipher runs: the
    // AES-256-CBC cipher under the password's key (null, logged, when the password is unusable or the
    // cipher cannot be made), then one run of it; src may be null when size is 0.
    std::unique_ptr<Crypto::Transformer> passwordCipher(bool encrypt, const char* passwordHexByteString);
    int runCipher(Crypto::Transformer& cipher, const uint8_t* src, size_t size, uint8_t* dst);

    // A random 16-byte IV, then AES-256-CBC of src under the password's key: dst takes
    // 16 + 16 * (size / 16 + 1) bytes. The byte count written, or SONVEK_RESULT_GENERAL_FAILURE.
    int encrypt(const uint8_t* src, size_t size, uint8_t* dst, const char* passwordHexByteString);
    // The reverse into dst (size bytes always suffice): the plaintext length, or
    // SONVEK_RESULT_GENERAL_FAILURE.
    int decrypt(const uint8_t* src, size_t size, uint8_t* dst, const char* passwordHexByteString);

    // The one FIPS provider attempt of the process, made only when the settings ask for it.
    int setFipsCrypto(const char* json);
    int isCryptoFipsValidated();

    // A secure signature document over the block, or the empty text.
    const char* generateSignature(const uint8_t* block, size_t size, const char* securityCertificateJson);
    // Whether the document's signature matches the block under the certificate it carries (literal
    // PEM only): SONVEK_RESULT_OK, SONVEK_RESULT_INVALID_PARAMETERS or SONVEK_RESULT_GENERAL_FAILURE.
    int verifySignature(const uint8_t* block, size_t size, const char* secureSignatureJson);
}
