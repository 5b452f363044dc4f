#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "CryptoSharedConstants.h"
#include "OpenSslHolders.h"

// The one place where the system touches OpenSSL. Operations report failure by their result (false,
// 0, null or an empty text) and never throw.
namespace Crypto
{
    // Fills pem with the certificate (or private key) PEM of a certificate-store element; false when
    // the store holds no such element.
    typedef bool (*CertStorePemLoader_t)(const char* elementId, std::string& pem);

    bool initialize(CertStorePemLoader_t csPemLoader, CertStorePemLoader_t csPkLoader);
    void deinitialize();
    bool isOk();

    // One attempt per process; after a failed attempt cryptography carries on without FIPS.
    bool setFipsEngine(const char* path, bool debug, const char* curves, const char* ciphers);
    bool isFips140Validated();

    void processOpenSslError(unsigned long errCode);
    std::vector<std::string> getOpenSslErrorStack();

    // A generator failure is logged and answered with false (or, through ok, by the value helpers).
    bool randomBytes(uint8_t* buf, size_t sz);
    uint16_t random16(bool* ok = nullptr);
    uint32_t random32(bool* ok = nullptr);
    uint64_t random64(bool* ok = nullptr);

    // Streaming SHA-256: open, any number of add, finalize, then the getters.
    class Digester
    {
    public:
        Digester() = default;
        virtual ~Digester();

        bool open();
        bool add(const void* data, size_t size);
        bool finalize();
        void close();

        size_t getDigestSize() const { return _digestSize; }
        const uint8_t* getDigest() const { return _digest; }
        const char* getDigestHexString() const { return _digestHexString.c_str(); }

    private:
        Digester(const Digester&) = delete;
        Digester& operator=(const Digester&) = delete;

        OpenSsl::MdCtx  _mdctx;
        uint8_t*        _digest = nullptr;      // owned, allocated by finalize
        size_t          _digestSize = 0;
        std::string     _digestHexString;
    };

    // SHA-256 of a file as upper-case hex; empty when the file cannot be read whole.
    std::string fileDigest(const char* fn);

    std::string md5Digest(const uint8_t* buff, size_t sz);

    namespace MyMd5
    {
        struct MD5Context
        {
            uint64_t size;          // bytes absorbed so far
            uint32_t buffer[4];     // A, B, C, D
            uint8_t  input[64];     // the pending block
            uint8_t  digest[16];
        };

        extern const uint32_t K[64];
        extern const uint32_t S[64];
        extern const uint8_t PADDING[64];

        void md5Init(MD5Context* ctx);
        void md5Update(MD5Context* ctx, const uint8_t* input, size_t len);
        void md5Finalize(MD5Context* ctx);
        void md5Step(uint32_t* buffer, const uint32_t* input);
    }

    // SHA-1 of n bytes into the 20 bytes at result; false (result zeroed) when it cannot be computed.
    bool generateSHA1(const uint8_t* d, size_t n, uint8_t* result);

    // PBKDF2-HMAC-SHA1 with the fixed salt; returns KDF_KEY_SIZE on success, 0 on failure.
    size_t aesKeyFromPassword(const uint8_t* password, size_t len, uint8_t* output);

    // key receives a new KDF_KEY_SIZE array that the caller frees with delete[].
    bool aesKeyFromPasswordhexString(const char* hexString, uint8_t** key);

    bool doesCryptoPasswordPassSniffTest(const char* pwd);

    // The same inputs give the same bytes on every node. result receives a new array (freed with
    // delete[]) of which the first maxBytes bytes are used; null on failure and when maxBytes is 0.
    bool createRandomBytesFromPassphrase(const uint8_t* passPhrase, size_t passPhraseSize, size_t maxBytes,
                                         uint8_t** result, const char* certificatePem, const char* privateKeyPem);
}

#include "CryptoTransformer.h"
#include "CryptoCertificates.h"
#include "CryptoSignatures.h"
#include "CryptoTls.h"
