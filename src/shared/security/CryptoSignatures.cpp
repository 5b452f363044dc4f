/*
 * Makes and checks SHA-256 signatures with certificate keys, either over data fed in pieces
 * through Signer and Verifier or over one buffer through the free functions. Both ways load PEM
 * text with loadCertificateAndKeysFromBuffers, put the raw results into holders and run an OpenSSL
 * digest context. The classes need open first, then add for each piece in order, then finalize or
 * verify. Signing from PEM text treats it as local configuration, while verification leaves the
 * origin to the caller. The last two functions generate an RSA key pair as DER and read such a
 * public key back.
 */
#include "CryptoSignatures.h"

#include <climits>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Crypto.h"
#include "CryptoModuleState.h"
#include "Log.h"
#include "SmartBuffer.h"
#include "UtilsText.h"

namespace Crypto
{
    namespace
    {
        // A key that does not belong to the certificate would give signatures that never verify
        // against the certificate that travels with them.
        bool keyBelongsToCertificate(X509* cert, EVP_PKEY* key)
        {
            bool rc = X509_check_private_key(cert, key) == 1;
            if (!rc)
                getOpenSslErrorStack();
            return rc;
        }
    }

    Signer::~Signer()
    {
        close();
    }

    bool Signer::open(const char* certificatePem, const char* privateKeyPem)
    {
        // Drops the state of an earlier open, so one object can be opened again for another
        // signature.
        close();

        std::string errMsg;
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        // Signing uses this node's own certificate and key, named by its configuration.
        if (!loadCertificateAndKeysFromBuffers(certificatePem, privateKeyPem, &cert, nullptr, &key, errMsg, poLocal))
            return false;
        // The loader returns raw pointers; from here the holders own them, so the early returns
        // below leak nothing.
        _cert.reset(cert);
        _privateKey.reset(key);

        // Keeps the certificate text itself: finalizeCertPem replaces a reference such as "@path"
        // by what it refers to, so _certPem holds PEM and not the configured name.
        _certPem = certificatePem;
        finalizeCertPem(_certPem, poLocal);

        if (!_privateKey || !keyBelongsToCertificate(_cert.get(), _privateKey.get()))
            return false;

        _ctx.reset(EVP_MD_CTX_new());
        if (!_ctx)
            return false;
        _md = EVP_get_digestbyname("SHA256");
        if (_md == nullptr)
            return false;
        if (EVP_DigestInit_ex(_ctx.get(), _md, nullptr) != 1)
            return false;
        return EVP_DigestSignInit(_ctx.get(), nullptr, _md, nullptr, _privateKey.get()) == 1;
    }

    bool Signer::add(const uint8_t* data, size_t size)
    {
        // Pieces form one continuous message: adding "ab" and then "c" signs the same bytes as
        // adding "abc". Without a context, as before open or after close, the result is false.
        return _ctx && EVP_DigestSignUpdate(_ctx.get(), data, size) == 1;
    }

    bool Signer::finalize()
    {
        if (!_ctx)
            return false;

        // With a null buffer the call only reports the largest size the signature can take, which
        // is used for the allocation.
        size_t len = 0;
        if (EVP_DigestSignFinal(_ctx.get(), nullptr, &len) != 1 || len == 0)
            return false;

        delete[] _signature;
        _signature = new uint8_t[len];
        // Stays 0 until the second call succeeds, so a failure there does not leave a size that
        // claims valid bytes in the new buffer.
        _signatureSize = 0;
        if (EVP_DigestSignFinal(_ctx.get(), _signature, &len) != 1)
            return false;

        // The second call sets len to the bytes really written. This can be less than the first
        // answer: an ECDSA signature on P-256 may be announced as 72 bytes and come out as 70.
        _signatureSize = len;
        _signatureHexString = Utils::bytesToHexString(_signature, _signatureSize);
        return true;
    }

    void Signer::close()
    {
        _privateKey.reset();
        _cert.reset();
        _ctx.reset();
        _md = nullptr;
        delete[] _signature;
        _signature = nullptr;
        _signatureSize = 0;
    }

    Verifier::~Verifier()
    {
        close();
    }

    bool Verifier::open(const char* certificatePem, PemOrigin_t origin)
    {
        close();

        std::string errMsg;
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        // Only the certificate and its public key are requested; no private key takes part in
        // verifying. The origin decides whether the text may be a reference or must be literal
        // PEM.
        if (!loadCertificateAndKeysFromBuffers(certificatePem, nullptr, &cert, &key, nullptr, errMsg, origin))
            return false;
        _cert.reset(cert);
        _publicKey.reset(key);

        _ctx.reset(EVP_MD_CTX_new());
        if (!_ctx)
            return false;
        _md = EVP_get_digestbyname("SHA256");
        if (_md == nullptr)
            return false;
        return EVP_DigestVerifyInit(_ctx.get(), nullptr, _md, nullptr, _publicKey.get()) == 1;
    }

    bool Verifier::add(const uint8_t* data, size_t size)
    {
        return _ctx && EVP_DigestVerifyUpdate(_ctx.get(), data, size) == 1;
    }

    bool Verifier::verify(const uint8_t* signature, size_t size)
    {
        // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
        // errors. Comparing with 1 turns everything but a match into false, which a plain truth
        // test would not do for negative values.
        return _ctx && EVP_DigestVerifyFinal(_ctx.get(), signature, size) == 1;
    }

    void Verifier::close()
    {
        _publicKey.reset();
        _cert.reset();
        _ctx.reset();
        _md = nullptr;
    }

    // Signs one buffer in a single call. On success *sig is an array from new[] that the caller
    // must release with delete[]; on failure it is null with length 0 and errMsg names the step.
    // The certificate serves only to check that the key belongs to it, and both stay owned by the
    // caller.
    bool signUsingCertificate(const uint8_t* buf, size_t bufSize, X509* cert, EVP_PKEY* privateKey,
                              uint8_t** sig, size_t* sigLen, std::string& errMsg)
    {
        *sig = nullptr;
        *sigLen = 0;

        if (cert == nullptr || privateKey == nullptr)
        {
            errMsg = "signUsingCertificate(): cert or privateKey is nullptr";
            return false;
        }
        if (!keyBelongsToCertificate(cert, privateKey))
        {
            errMsg = "signUsingCertificate(): privateKey does not belong to cert";
            return false;
        }

        OpenSsl::MdCtx ctx(EVP_MD_CTX_new());
        if (!ctx)
        {
            errMsg = "EVP_MD_CTX_create() failed";
            return false;
        }

        // The chain stops at the first failing step and keeps its text. Its last calls ask for the
        // signature size, so nothing is allocated unless all the steps before have worked.
        const char* failure = nullptr;
        size_t len = 0;
        const EVP_MD* md = EVP_get_digestbyname("SHA256");
        if (md == nullptr)
            failure = "EVP_get_digestbyname() failed";
        else if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
            failure = "EVP_DigestInit_ex() failed";
        else if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, privateKey) != 1)
            failure = "EVP_DigestSignInit() failed";
        else if (EVP_DigestSignUpdate(ctx.get(), buf, bufSize) != 1)
            failure = "EVP_DigestSignUpdate() failed";
        else if (EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
            failure = "EVP_DigestSignFinal()[1] failed";
        else if (len == 0)
            failure = "EVP_DigestSignFinal()[2] failed";

        if (failure != nullptr)
        {
            errMsg = failure;
            return false;
        }

        *sigLen = len;
        *sig = new uint8_t[len];
        // sigLen goes in as the capacity of the buffer and comes back as the actual signature
        // length.
        if (EVP_DigestSignFinal(ctx.get(), *sig, sigLen) != 1)
        {
            delete[] *sig;
            *sig = nullptr;
            *sigLen = 0;
            errMsg = "EVP_DigestSignFinal()[3] failed";
            return false;
        }
        return true;
    }

    bool signUsingCertificateFromBuffers(const uint8_t* buf, size_t bufSize, const char* certBuffer,
                                         const char* privKeyBuffer, uint8_t** sig, size_t* sigLen,
                                         std::string& errMsg)
    {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        if (!loadCertificateAndKeysFromBuffers(certBuffer, privKeyBuffer, &cert, nullptr, &key, errMsg, poLocal))
            return false;
        // signUsingCertificate does not take ownership, so these holders free the certificate and
        // key once it has returned.
        OpenSsl::X509Cert certHolder(cert);
        OpenSsl::PKey keyHolder(key);
        return signUsingCertificate(buf, bufSize, cert, key, sig, sigLen, errMsg);
    }

    // Returns true only for a matching signature. errMsg is written when a preparing step fails; a
    // signature that simply does not match returns false and leaves errMsg as it was.
    bool verifySignature(const uint8_t* buf, size_t bufSize, EVP_PKEY* publicKey, const uint8_t* sig,
                         size_t sigLen, std::string& errMsg)
    {
        OpenSsl::MdCtx ctx(EVP_MD_CTX_new());
        if (!ctx)
        {
            errMsg = "EVP_MD_CTX_create() failed";
            return false;
        }

        const EVP_MD* md = EVP_get_digestbyname("SHA256");
        if (md == nullptr)
            errMsg = "EVP_get_digestbyname() failed";
        else if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, publicKey) != 1)
            errMsg = "EVP_DigestVerifyInit() failed";
        else if (EVP_DigestVerifyUpdate(ctx.get(), buf, bufSize) != 1)
            errMsg = "EVP_DigestVerifyUpdate() failed";
        else
            return EVP_DigestVerifyFinal(ctx.get(), sig, sigLen) == 1;
        return false;
    }

    bool verifyUsingCertificateFromBuffers(const uint8_t* buf, size_t bufSize, const char* certBuffer,
                                           const uint8_t* sig, size_t sigLen, std::string& errMsg,
                                           PemOrigin_t origin)
    {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        if (!loadCertificateAndKeysFromBuffers(certBuffer, nullptr, &cert, &key, nullptr, errMsg, origin))
            return false;
        OpenSsl::X509Cert certHolder(cert);
        OpenSsl::PKey keyHolder(key);
        return verifySignature(buf, bufSize, key, sig, sigLen, errMsg);
    }

    // Generates a 2048-bit RSA key and fills both buffers with its DER encodings. The returned key
    // belongs to the caller. On failure the result is null, both buffers are empty and the reason
    // is logged.
    EVP_PKEY* createKeyPair(SmartBuffer<uint8_t>& pubKey, SmartBuffer<uint8_t>& privKey)
    {
        pubKey.clear();
        privKey.clear();

        OpenSsl::PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
        EVP_PKEY* generated = nullptr;
        const char* failure = nullptr;

        if (!ctx)
            failure = "createKeyPair: EVP_PKEY_CTX_new_id failed";
        else if (EVP_PKEY_keygen_init(ctx.get()) <= 0)
            failure = "createKeyPair: EVP_PKEY_keygen_init failed";
        else if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0)
            failure = "createKeyPair: EVP_PKEY_CTX_set_rsa_keygen_bits failed";
        else if (EVP_PKEY_keygen(ctx.get(), &generated) <= 0)
            failure = "createKeyPair: EVP_PKEY_keygen failed";
        // Takes over the key whether or not the chain succeeded; after a failed step it holds
        // null, and the encoding blocks below are skipped.
        OpenSsl::PKey key(generated);

        if (failure == nullptr)
        {
            unsigned char* encoded = nullptr;
            // A null output pointer makes OpenSSL allocate the buffer, which the holder then
            // frees. The encoding is SubjectPublicKeyInfo, the form publicKeyFromRawBuffer reads.
            int len = i2d_PUBKEY(key.get(), &encoded);
            OpenSsl::Der der(encoded);
            if (len <= 0)
                failure = "createKeyPair: i2d_PublicKey failed";
            else
                pubKey.append(der.get(), static_cast<size_t>(len));
        }

        if (failure == nullptr)
        {
            unsigned char* der = nullptr;
            int len = i2d_PrivateKey(key.get(), &der);
            if (len <= 0)
                failure = "createKeyPair: i2d_PrivateKey failed";
            else
                privKey.append(der, static_cast<size_t>(len));
            // The private key in the clear: wiped before it is freed.
            OPENSSL_clear_free(der, len > 0 ? static_cast<size_t>(len) : 0);
        }

        if (failure != nullptr)
        {
            LOG_E(TAG, "%s", failure);
            // The public part may already be stored when encoding the private part fails, so both
            // are cleared to avoid returning half a pair.
            pubKey.clear();
            privKey.clear();
            return nullptr;
        }
        // Gives up the holder's ownership; otherwise the key would be freed on return.
        return key.release();
    }

    EVP_PKEY* publicKeyFromRawBuffer(const uint8_t* buffer, size_t len)
    {
        // d2i_PUBKEY takes its length as a long, so a larger size is refused before the cast could
        // change its value.
        if (buffer == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX))
            return nullptr;
        std::vector<uint8_t> copy(buffer, buffer + len);
        // The decoder moves the pointer it is given past the bytes it has read, so it gets a
        // separate variable. Bytes that do not decode as a public key give null; otherwise the
        // caller owns the new key.
        const unsigned char* p = copy.data();
        return d2i_PUBKEY(nullptr, &p, static_cast<long>(len));
    }
}
