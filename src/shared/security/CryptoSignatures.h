#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/types.h>

#include "CryptoCertificates.h"
#include "OpenSslHolders.h"

template <typename T>
class SmartBuffer;

// Every signature is a SHA-256 digest signature with the key's default scheme (PKCS#1 v1.5 for RSA,
// DER-encoded ECDSA for EC keys), made with the private key that belongs to a certificate.
namespace Crypto
{
    // open, any number of add, finalize, then the getters; close or destruction frees everything.
    class Signer
    {
    public:
        Signer() = default;
        virtual ~Signer();

        // Texts may be references; a key that does not belong to the certificate is refused.
        bool open(const char* certificatePem, const char* privateKeyPem);
        bool add(const uint8_t* data, size_t size);
        bool finalize();
        void close();

        const char* getCertificatePem() const { return _certPem.c_str(); }
        const char* getSignatureHexString() const { return _signatureHexString.c_str(); }
        const uint8_t* getSignature() const { return _signature; }
        size_t getSignatureSize() const { return _signatureSize; }

    private:
        Signer(const Signer&) = delete;
        Signer& operator=(const Signer&) = delete;

        OpenSsl::X509Cert _cert;
        OpenSsl::PKey   _privateKey;
        OpenSsl::MdCtx  _ctx;
        const EVP_MD*   _md = nullptr;              // borrowed
        uint8_t*        _signature = nullptr;       // owned
        size_t          _signatureSize = 0;
        std::string     _certPem;
        std::string     _signatureHexString;
    };

    // open, any number of add, then verify. The certificate is not checked against any trust store.
    class Verifier
    {
    public:
        Verifier() = default;
        virtual ~Verifier();

        // A verified certificate normally comes with the signed data, so it is taken as received
        // data (literal PEM only) unless the caller says it is local.
        bool open(const char* certificatePem, PemOrigin_t origin = poReceived);
        bool add(const uint8_t* data, size_t size);
        bool verify(const uint8_t* signature, size_t size);
        void close();

    private:
        Verifier(const Verifier&) = delete;
        Verifier& operator=(const Verifier&) = delete;

        OpenSsl::X509Cert _cert;
        OpenSsl::PKey   _publicKey;
        OpenSsl::MdCtx  _ctx;
        const EVP_MD*   _md = nullptr;              // borrowed
    };

    // sig receives a new array that the caller frees with delete[].
    bool signUsingCertificate(const uint8_t* buf, size_t bufSize, X509* cert, EVP_PKEY* privateKey,
                              uint8_t** sig, size_t* sigLen, std::string& errMsg);
    bool signUsingCertificateFromBuffers(const uint8_t* buf, size_t bufSize, const char* certBuffer,
                                         const char* privKeyBuffer, uint8_t** sig, size_t* sigLen,
                                         std::string& errMsg);

    bool verifySignature(const uint8_t* buf, size_t bufSize, EVP_PKEY* publicKey, const uint8_t* sig,
                         size_t sigLen, std::string& errMsg);
    bool verifyUsingCertificateFromBuffers(const uint8_t* buf, size_t bufSize, const char* certBuffer,
                                           const uint8_t* sig, size_t sigLen, std::string& errMsg,
                                           PemOrigin_t origin = poReceived);

    // A new 2048-bit RSA key; pubKey receives its DER SubjectPublicKeyInfo, privKey its PKCS#1
    // RSAPrivateKey DER. Null (and both buffers empty) on failure.
    EVP_PKEY* createKeyPair(SmartBuffer<uint8_t>& pubKey, SmartBuffer<uint8_t>& privKey);

    // DER SubjectPublicKeyInfo.
    EVP_PKEY* publicKeyFromRawBuffer(const uint8_t* buffer, size_t len);
}
