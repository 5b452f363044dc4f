/*
 * Encrypts and decrypts packets with ChaCha20 or AES-256-CBC. The key is loaded into the OpenSSL
 * context once, at construction, and each packet then sets only a new IV. Encryption writes a
 * prefix that lets the receiver find that IV: either the random IV itself or a two-byte index into
 * a table both ends hold, so setIvTable has to be called alike on both sides before packets flow.
 * Context, IV buffer and next index are shared by the calls, so one object must not be used by two
 * threads at once.
 */
#include "CryptoTransformer.h"

#include <atomic>
#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "Crypto.h"
#include "CryptoModuleState.h"
#include "Log.h"

namespace Crypto
{
    Transformer::Transformer(Mode_t mode, Algorithm_t algo, const uint8_t* key, size_t keySizeBits)
        : _algo(algo)
    {
        size_t keyBytes = keySizeBits / 8;
        // 256 bits give 32 bytes; a longer key is cut to the size of _key.
        if (keyBytes > sizeof(_key))
            keyBytes = sizeof(_key);
        if (key != nullptr && keyBytes > 0)
            memcpy(_key, key, keyBytes);

        _ctx.reset(EVP_CIPHER_CTX_new());
        if (!_ctx)
        {
            reportOldestOpenSslError();
            return;
        }
        EVP_CIPHER_CTX_reset(_ctx.get());

        const EVP_CIPHER* cipher = nullptr;
        if (algo == chacha20)
            cipher = EVP_chacha20();
        else if (algo == aes256Cbc)
            cipher = EVP_aes_256_cbc();

        if (mode != encryptor && mode != decryptor)
            return;

        int enc = (mode == encryptor) ? 1 : 0;
        // Only key and direction are set here, as the IV comes with each packet. An algorithm
        // matching neither branch above leaves cipher null, which makes this call fail.
        if (EVP_CipherInit_ex(_ctx.get(), cipher, nullptr, _key, nullptr, enc) != 1)
        {
            reportOldestOpenSslError();
            return;
        }
        if (algo == aes256Cbc && EVP_CIPHER_CTX_set_padding(_ctx.get(), 1) != 1)
        {
            reportOldestOpenSslError();
            return;
        }
        // Set last, so a constructor that returned early never takes on the requested mode.
        _mode = mode;
        // The context holds the key from here on; the copy is not needed again.
        OPENSSL_cleanse(_key, sizeof(_key));
    }

    Transformer::~Transformer()
    {
        // The early returns of the constructor leave the key copy in place; this wipes it.
        OPENSSL_cleanse(_key, sizeof(_key));
    }

    // Keeps the pointer and copies nothing, so the table must outlive its use here. The warning
    // flag is tested last and is therefore spent only when a warning is really due, once per
    // process.
    void Transformer::setIvTable(const uint8_t* table, size_t elements)
    {
        _ivTable = table;
        _ivTableElements = elements;

        // A stream cipher must never see one IV twice under one key, and a table of N usable indices
        // offers only N: a long enough stream repeats keystreams however they are picked.
        static std::atomic<bool> warned{false};
        if (_algo == chacha20 && useIvTable() && !warned.exchange(true))
        {
            LOG_W(TAG, "ChaCha20 is used with an IV table: keystreams repeat once a stream has sent "
                       "%zu packets under one key",
                  ivIndexSpan());
        }
    }

    // Needs a table with at least one element. With 10 elements, index 8 takes bytes 8, 9, 0, 1
    // and so on.
    void Transformer::loadIvFromTable(size_t index)
    {
        // Past the table's end the IV carries on from its start.
        for (size_t k = 0; k < sizeof(_ivTmp); k++)
            _ivTmp[k] = _ivTable[(index + k) % _ivTableElements];
    }

    // On success iv points either to _ivTmp or into output, so the prefix must stay unchanged
    // until the cipher has been given the IV.
    bool Transformer::writeIvPrefix(uint8_t* output, const uint8_t** iv)
    {
        if (useIvTable())
        {
            // Indices are handed out in turn from a random start, so every index of the table is
            // used once before any repeats; random picks repeat one within a few dozen packets.
            const size_t span = ivIndexSpan();
            if (!_ivIndexSeeded)
            {
                uint16_t r = 0;
                if (!randomBytes(reinterpret_cast<uint8_t*>(&r), sizeof(r)))
                    return false;
                _nextIvIndex = r;
                _ivIndexSeeded = true;
            }
            // With a span of 1000 a random start of 65535 gives index 535, then 536, and 0 follows
            // 999. Index 300 is sent as the bytes 1 and 44, high byte first.
            size_t index = _nextIvIndex % span;
            _nextIvIndex = (index + 1) % span;
            loadIvFromTable(index);
            output[0] = static_cast<uint8_t>(index >> 8);
            output[1] = static_cast<uint8_t>(index);
            *iv = _ivTmp;
            return true;
        }

        if (!randomBytes(output, CRYPTO_IV_SIZE))
            return false;
        *iv = output;
        return true;
    }

    // Uses up one index of the table. The result is a raw copy of the two prefix bytes; without a
    // table it is 0 and the IV is found only in iv.
    uint16_t Transformer::fillIv(uint8_t* iv)
    {
        const uint8_t* unused = nullptr;
        if (!writeIvPrefix(iv, &unused))
            return 0;
        if (!useIvTable())
            return 0;
        uint16_t v;
        memcpy(&v, iv, sizeof(v));
        return v;
    }

    // A valid packet with an empty result also gives 0; the overload below tells that apart from
    // failure.
    size_t Transformer::transform(const uint8_t* input, size_t inputSize, size_t clearBytesToPreserve, uint8_t* output)
    {
        size_t produced = 0;
        return transform(input, inputSize, clearBytesToPreserve, output, &produced) ? produced : 0;
    }

    // A packet is laid out as prefix, clear bytes, ciphertext; decryption drops the prefix. With
    // CBC, a 2-byte prefix and 4 clear bytes, 30 bytes of input have 26 encrypted into 32, giving
    // 38; decrypting those yields 4 + 16 + 10 = 30. The buffers must not overlap, since encryption
    // writes the prefix before it reads the input.
    bool Transformer::transform(const uint8_t* input, size_t inputSize, size_t clearBytesToPreserve, uint8_t* output,
                                size_t* produced)
    {
        *produced = 0;
        if (_mode == none)
        {
            LOG_F(TAG, "no crypto");
            return false;
        }

        const size_t p = prefixSize();
        const size_t c = clearBytesToPreserve;
        const size_t minBlock = (_algo == aes256Cbc) ? 16 : 0;
        int n = 0;
        int finalLen = 0;

        if (_mode == encryptor)
        {
            // Testing c first keeps the subtraction from wrapping. The margin of 32 leaves room
            // for CBC padding, as OpenSSL counts lengths in int.
            if (c > inputSize || inputSize - c > static_cast<size_t>(INT_MAX) - 32)
                return false;

            const uint8_t* iv = nullptr;
            if (!writeIvPrefix(output, &iv))
                return false;
            // Nulls and -1 keep the cipher, key and direction set at construction.
            if (EVP_CipherInit_ex(_ctx.get(), nullptr, nullptr, nullptr, iv, -1) != 1)
                return false;
            if (c > 0)
                memcpy(output + p, input, c);
            if (EVP_CipherUpdate(_ctx.get(), output + p + c, &n, input + c, static_cast<int>(inputSize - c)) != 1)
                return false;
            if (EVP_CipherFinal_ex(_ctx.get(), output + p + c + n, &finalLen) != 1)
                return false;
            *produced = p + c + static_cast<size_t>(n) + static_cast<size_t>(finalLen);
            return true;
        }

        // Padding makes CBC ciphertext at least one 16-byte block long, even for empty text.
        if (inputSize < c + p + minBlock || inputSize - c - p > static_cast<size_t>(INT_MAX))
            return false;

        const uint8_t* iv = input;
        if (useIvTable())
        {
            size_t index = (static_cast<size_t>(input[0]) << 8) | input[1];
            if (index > _ivTableElements)
                return false;
            loadIvFromTable(index);
            iv = _ivTmp;
        }

        if (EVP_CipherInit_ex(_ctx.get(), nullptr, nullptr, nullptr, iv, -1) != 1)
            return false;
        if (c > 0)
            memcpy(output, input + p, c);
        if (EVP_CipherUpdate(_ctx.get(), output + c, &n, input + p + c, static_cast<int>(inputSize - p - c)) != 1)
            return false;
        // Fails on bad CBC padding; output may then hold decrypted bytes already, but produced
        // stays 0.
        if (EVP_CipherFinal_ex(_ctx.get(), output + c + n, &finalLen) != 1)
            return false;
        *produced = c + static_cast<size_t>(n) + static_cast<size_t>(finalLen);
        return true;
    }

    // Encrypts the sources as one continuous text, so the result decrypts as a single packet
    // without clear bytes. Two CBC sources of 10 bytes yield 0, then 16, then a final 16 after the
    // prefix.
    size_t Transformer::encryptSources(const EncryptionSource_t* sources, size_t sourceCount, uint8_t* output)
    {
        if (_mode != encryptor)
        {
            LOG_F(TAG, "encryptSources called but this is a decryptor!");
            return 0;
        }

        const uint8_t* iv = nullptr;
        if (!writeIvPrefix(output, &iv))
            return 0;
        if (EVP_CipherInit_ex(_ctx.get(), nullptr, nullptr, nullptr, iv, -1) != 1)
            return 0;

        size_t produced = prefixSize();
        for (size_t i = 0; i < sourceCount; i++)
        {
            if (sources[i].size > static_cast<size_t>(INT_MAX) - 32)
                return 0;
            int n = 0;
            if (EVP_CipherUpdate(_ctx.get(), output + produced, &n, sources[i].input, static_cast<int>(sources[i].size)) != 1)
                return 0;
            produced += static_cast<size_t>(n);
        }

        int finalLen = 0;
        if (EVP_CipherFinal_ex(_ctx.get(), output + produced, &finalLen) != 1)
            return 0;
        return produced + static_cast<size_t>(finalLen);
    }

    // The caller owns the object. A failed setup does not give null; it shows only when the object
    // is used.
    Transformer* newTransformer(Transformer::Mode_t mode, Transformer::Algorithm_t algo, const uint8_t* key,
                                size_t keySizeBits)
    {
        return new Transformer(mode, algo, key, keySizeBits);
    }

    Transformer* newEncryptor(Transformer::Algorithm_t algo, const uint8_t* key, size_t keySizeBits)
    {
        return newTransformer(Transformer::encryptor, algo, key, keySizeBits);
    }

    Transformer* newDecryptor(Transformer::Algorithm_t algo, const uint8_t* key, size_t keySizeBits)
    {
        return newTransformer(Transformer::decryptor, algo, key, keySizeBits);
    }
}
