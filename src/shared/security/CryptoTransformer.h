#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

#include "CryptoSharedConstants.h"
#include "OpenSslHolders.h"

namespace Crypto
{
    // The one symmetric cipher object. An encrypted buffer is: the 16-byte IV (or, with an IV table, a
    // 2-byte big-endian index into it), the preserved clear bytes, then the ciphertext.
    class Transformer
    {
    public:
        typedef enum
        {
            none = 0,
            encryptor = 1,
            decryptor = 2
        } Mode_t;

        typedef enum
        {
            unknown = 0,
            aes256Cbc = 1,
            chacha20 = 2
        } Algorithm_t;

        typedef struct
        {
            const uint8_t*  input;
            size_t          size;
        } EncryptionSource_t;

        Transformer(Mode_t mode, Algorithm_t algo, const uint8_t* key, size_t keySizeBits);
        virtual ~Transformer();

        // The table belongs to the caller and must outlive the object; (null, 0) turns it off. An
        // encryptor takes the table's indices in turn from a random start.
        void setIvTable(const uint8_t* table, size_t elements);
        bool useIvTable() const { return _ivTable != nullptr && _ivTableElements != 0; }

        Mode_t getMode() const { return _mode; }
        Algorithm_t getAlgorithm() const { return _algo; }

        // Bytes written to output, 0 on any failure. Encryption writes at most inputSize + 32 bytes.
        size_t transform(const uint8_t* input, size_t inputSize, size_t clearBytesToPreserve, uint8_t* output);

        // The same, with success reported apart from the size: an empty plaintext decrypts to 0 bytes.
        bool transform(const uint8_t* input, size_t inputSize, size_t clearBytesToPreserve, uint8_t* output,
                       size_t* produced);

        // Encrypts the pieces as one continuous plaintext; encryptors only.
        size_t encryptSources(const EncryptionSource_t* sources, size_t sourceCount, uint8_t* output);

        // Writes the IV prefix of the next buffer: with the table the 2-byte index (returned as read in
        // host order), without it 16 random bytes (returning 0).
        uint16_t fillIv(uint8_t* iv);

    private:
        Transformer(const Transformer&) = delete;
        Transformer& operator=(const Transformer&) = delete;

        size_t prefixSize() const { return useIvTable() ? LB_IV_IDX_SIZE : CRYPTO_IV_SIZE; }
        // The indices an encryptor hands out: every element of the table, as far as 16 bits reach.
        size_t ivIndexSpan() const { return _ivTableElements < 65536 ? _ivTableElements : 65536; }
        void loadIvFromTable(size_t index);
        bool writeIvPrefix(uint8_t* output, const uint8_t** iv);

        Mode_t              _mode = none;
        Algorithm_t         _algo = unknown;
        uint8_t             _key[32] = {};
        OpenSsl::CipherCtx  _ctx;                   // keyed once, re-armed with an IV per buffer
        const uint8_t*      _ivTable = nullptr;     // borrowed
        size_t              _ivTableElements = 0;
        uint8_t             _ivTmp[CRYPTO_IV_SIZE] = {};
        size_t              _nextIvIndex = 0;       // the table index the next buffer takes
        bool                _ivIndexSeeded = false; // _nextIvIndex has its random start
    };

    Transformer* newTransformer(Transformer::Mode_t mode, Transformer::Algorithm_t algo, const uint8_t* key,
                                size_t keySizeBits);
    Transformer* newEncryptor(Transformer::Algorithm_t algo, const uint8_t* key, size_t keySizeBits);
    Transformer* newDecryptor(Transformer::Algorithm_t algo, const uint8_t* key, size_t keySizeBits);
}
