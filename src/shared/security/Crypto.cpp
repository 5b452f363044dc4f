/*
 * Sets OpenSSL up for the process, can switch it to the FIPS provider, and offers random bytes,
 * digests and key derivation. initialize fills the state behind moduleState(), and setFipsEngine
 * refuses to work until that has succeeded; isOk and isFips140Validated read the outcome back.
 * When OpenSSL fails, small helpers turn its error queue into log text and the caller gets a
 * false, zero or empty result. MD5 is computed here without calling OpenSSL.
 * createRandomBytesFromPassphrase joins the pieces: PBKDF2 gives it a key and a starting block,
 * which AES then stretches to the wanted length.
 */
#include "Crypto.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "CryptoModuleState.h"
#include "Log.h"
#include "NeverDestroyed.h"
#include "SecretBytes.h"
#include "UtilsText.h"

namespace Crypto
{
    namespace
    {
        char        _errorDescriptionBuffer[1024];
        std::mutex  _errorDescriptionBufferLock;    // guards _errorDescriptionBuffer and the log call reading it

        // Kept for the life of the process once a failed FIPS attempt had to bring the default provider back.
        OSSL_PROVIDER* _restoredDefaultProvider = nullptr;

        // Answers outLen on success and 0 on failure, so callers compare the result with the size
        // they asked for. Both the salt and the hash are fixed, which makes the output depend on
        // the material, the iteration count and the length alone.
        size_t pbkdf2Sha1(const uint8_t* material, size_t len, int iterations, uint8_t* out, size_t outLen)
        {
            // OpenSSL takes both lengths as int; a larger size_t would be cut or turn negative in
            // the casts below.
            if (len > static_cast<size_t>(INT_MAX) || outLen > static_cast<size_t>(INT_MAX))
                return 0;

            // Gives OpenSSL a real address when there is no material. Just one byte stands behind
            // it, so null material must come with a len of 0.
            static const uint8_t emptyMaterial = 0;
            const char* pass = reinterpret_cast<const char*>(material != nullptr ? material : &emptyMaterial);
            if (PKCS5_PBKDF2_HMAC_SHA1(pass, static_cast<int>(len),
                                       reinterpret_cast<const unsigned char*>(KDF_FIXED_SALT),
                                       static_cast<int>(KDF_FIXED_TEXT_LENGTH), iterations,
                                       static_cast<int>(outLen), out) != 1)
            {
                return 0;
            }
            return outLen;
        }

        // Undoes a failed FIPS attempt: with "null" loaded and no working provider behind it, nothing could
        // be fetched any more, and the stated intent is that work carries on without FIPS restrictions.
        void restoreDefaultProviders(OSSL_PROVIDER* nullProv, OSSL_PROVIDER* fipsProv, OSSL_PROVIDER* baseProv)
        {
            // The fips=yes default has to go first: while it is set, the default provider loaded
            // below could not satisfy an ordinary fetch. A null library context means the
            // process-wide default one.
            EVP_default_properties_enable_fips(nullptr, 0);
            // Unloading runs against the order of loading. Each handle may be null, because the
            // attempt can stop before that provider was loaded.
            if (baseProv != nullptr)
                OSSL_PROVIDER_unload(baseProv);
            if (fipsProv != nullptr)
                OSSL_PROVIDER_unload(fipsProv);
            if (nullProv != nullptr)
                OSSL_PROVIDER_unload(nullProv);

            // Loaded explicitly, because OpenSSL stops falling back to the default provider by
            // itself once other providers have been loaded.
            if (_restoredDefaultProvider == nullptr)
                _restoredDefaultProvider = OSSL_PROVIDER_load(nullptr, "default");
            if (_restoredDefaultProvider == nullptr)
            {
                LOG_F(TAG, "cannot restore the default provider after a failed fips attempt");
            }
        }

        // Empties the calling thread's OpenSSL error queue into the log, one entry a line, oldest
        // first. One failed provider load can leave several entries, and the later ones often name
        // the actual cause.
        void logPendingOpenSslErrors()
        {
            for (const std::string& s : getOpenSslErrorStack())
            {
                LOG_E(TAG, "%s", s.c_str());
            }
        }
    }

    ModuleState_t& moduleState()
    {
        // Never destroyed: OpenSSL's own exit handler may run first, and its cached store must not
        // be freed after that. Kept in the library's own storage, so a library unloaded with dlclose
        // leaves no block of it behind.
        static NeverDestroyed<ModuleState_t> state;
        return state.object;
    }

    // A repeated call returns the first call's result and ignores its own loaders; new loaders
    // take effect only after deinitialize. A loader may be null, and a certificate store reference
    // then resolves to nothing.
    bool initialize(CertStorePemLoader_t csPemLoader, CertStorePemLoader_t csPkLoader)
    {
        ModuleState_t& st = moduleState();
        if (st._initCalled)
            return st._initOk;

        // No OpenSSL exit handler: it frees OpenSSL's state at exit whatever still uses it. Registered
        // by a later call it would run before the library's unload has stopped the engine, and a host
        // that exits inside an event leaves the engine running to the very end; the state now lasts as
        // long as the process. (The error texts are what a later initialisation loads anyway.)
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);

        // Marked as called before the rest is filled in, while _initOk stays false until the last
        // step.
        st._initCalled = true;
        st._initOk = false;
        st._isCryptoProviderFips = false;
        // Starts with no cached CA store and a rebuild time of 0, so nothing from before a
        // deinitialize is carried over.
        st._cachedCaCertStoreLastRebuildTime = 0;
        st._cachedCaCertStore.reset();

        // Owned through a raw pointer: deinitialize deletes it and sets it to null, which lets the
        // next initialize allocate again without a leak.
        st._systemCaBundles = new std::vector<std::string>();
        st._ext_certStoreLoadCertificatePemIntoString = csPemLoader;
        st._ext_certStoreLoadPrivateKeyPemIntoString = csPkLoader;

        st._initOk = true;
        return true;
    }

    // Makes a new initialize possible. _hasSetProviderBeenCalled is left as it is, so the single
    // FIPS attempt stays used up even after the module is initialised again.
    void deinitialize()
    {
        ModuleState_t& st = moduleState();
        st._initCalled = false;
        st._initOk = false;
        st._isCryptoProviderFips = false;

        delete st._systemCaBundles;
        st._systemCaBundles = nullptr;

        std::lock_guard<std::mutex> g(st._cachedCaCertStoreMutex);
        st._cachedCaCertStore.reset();
    }

    bool isOk()
    {
        return moduleState()._initOk;
    }

    bool isFips140Validated()
    {
        return moduleState()._isCryptoProviderFips;
    }

    // Writes an OpenSSL configuration in memory, loads the providers from it and makes fips=yes
    // the default for fetches. On success the providers stay loaded for the life of the process;
    // on failure they are unloaded and the default provider is brought back. Returns false at once
    // before initialize or on a second call.
    bool setFipsEngine(const char* path, bool debug, const char* curves, const char* ciphers)
    {
        (void)debug;

        ModuleState_t& st = moduleState();
        if (!st._initOk || st._hasSetProviderBeenCalled)
            return false;

        // Set before the path is checked, so a call with a path that is too long uses up the
        // attempt as well.
        st._hasSetProviderBeenCalled = true;

        const char* dir = (path != nullptr) ? path : "";
        // Strictly less, because the terminating zero needs a place too: a buffer of 256 would
        // take 255 characters.
        bool pathFits = strlen(dir) < sizeof(st._fipsCryptoProviderPath);
        snprintf(st._fipsCryptoProviderPath, sizeof(st._fipsCryptoProviderPath), "%s", dir);

        // Null and an empty text both select the default list.
        st._fipsCurves = (curves != nullptr && curves[0] != 0) ? curves : FIPS_DEFAULT_CURVES;
        st._fipsCiphers = (ciphers != nullptr && ciphers[0] != 0) ? ciphers : FIPS_DEFAULT_CIPHERS;
        st._isCryptoProviderFips = false;

        if (!pathFits)
        {
            // A cut path could name another file than the one the caller meant.
            LOG_F(TAG, "fips module directory is longer than %zu characters",
                  sizeof(st._fipsCryptoProviderPath) - 1);
            return false;
        }

        std::string modulePath = Utils::replaceString(std::string(st._fipsCryptoProviderPath) + FIPS_MODULE_FILE_NAME,
                                               "\\", "/");

        // The sections form a chain: openssl_conf names openssl_init, which names provider_sect,
        // which names fips_sect with the module's settings. A section renamed in one place only
        // would break the chain and the module would not be activated.
        std::string cfg;
        cfg += "openssl_conf = openssl_init\n";
        cfg += "config_diagnostics = 1\n";
        cfg += "[openssl_init]\n";
        cfg += "providers = provider_sect\n";
        cfg += "[provider_sect]\n";
        cfg += "fips = fips_sect\n";
        cfg += "[fips_sect]\n";
        cfg += "activate = 1\n";
        cfg += "conditional-errors = 1\n";
        cfg += "security-checks = 1\n";
        cfg += "module = @QMX_FIPS_MODULE@\n";
        cfg += "module-mac = ";
        cfg += FIPS_MODULE_MAC;
        cfg += "\n";
        // The path is put in last, at the marker left in the module line.
        cfg = Utils::replaceString(cfg, "@QMX_FIPS_MODULE@", modulePath);

        LOG_I(TAG, "loading fips module '%s'\n%s", modulePath.c_str(), cfg.c_str());

        OSSL_PROVIDER* nullProv = nullptr;
        OSSL_PROVIDER* fipsProv = nullptr;
        OSSL_PROVIDER* baseProv = nullptr;
        OpenSsl::Bio bio(BIO_new(BIO_s_mem()));

        // Runs once; each break leaves with _isCryptoProviderFips still false, so the clean-up
        // after the loop serves every failed step.
        do
        {
            if (!bio)
            {
                LOG_F(TAG, "BIO_new failed\n");
                break;
            }

            // The null provider offers no algorithms. Having it loaded keeps OpenSSL from quietly
            // loading the default provider, which would let non-FIPS implementations answer a
            // fetch.
            nullProv = OSSL_PROVIDER_load(nullptr, "null");

            if (BIO_puts(bio.get(), cfg.c_str()) < 1)
            {
                LOG_F(TAG, "BIO_puts failed\n");
                break;
            }

            // No message of its own when parsing fails; the reason is in the OpenSSL error queue,
            // which is logged after the loop.
            OpenSsl::Conf conf(NCONF_new(nullptr));
            if (!conf || NCONF_load_bio(conf.get(), bio.get(), nullptr) <= 0)
            {
                break;
            }
            // Carries out the configuration, which activates the FIPS module under the path and
            // MAC given above.
            if (CONF_modules_load(conf.get(), nullptr, 0) <= 0)
            {
                LOG_F(TAG, "CONF_modules_load failed");
                break;
            }

            // The configuration keeps its provider handle to itself. Loading by name gives one
            // that restoreDefaultProviders can unload if a later step fails.
            fipsProv = OSSL_PROVIDER_load(nullptr, "fips");
            if (fipsProv == nullptr)
            {
                LOG_F(TAG, "OSSL_PROVIDER_load (fips) failed");
                break;
            }

            // The FIPS provider has no encoders or decoders; the base provider supplies them, and
            // reading or writing keys as PEM or DER needs them.
            baseProv = OSSL_PROVIDER_load(nullptr, "base");
            if (baseProv == nullptr)
            {
                LOG_F(TAG, "OSSL_PROVIDER_load (base) failed");
                break;
            }

            // From here on, fetches without a property query of their own accept only
            // implementations marked fips=yes.
            if (EVP_default_properties_enable_fips(nullptr, 1) != 1)
            {
                LOG_F(TAG, "EVP_default_properties_enable_fips failed");
                break;
            }

            st._isCryptoProviderFips = true;
        } while (false);

        if (!st._isCryptoProviderFips)
        {
            // Logged before the providers are restored, so that the queue still shows what the
            // attempt itself ran into.
            logPendingOpenSslErrors();
            restoreDefaultProviders(nullProv, fipsProv, baseProv);
        }
        return st._isCryptoProviderFips;
    }

    // Formats into the shared buffer and logs it under the same lock, so that two threads cannot
    // mix their texts. A text that does not fit is cut and still ends in a zero.
    void processOpenSslError(unsigned long errCode)
    {
        std::lock_guard<std::mutex> g(_errorDescriptionBufferLock);
        ERR_error_string_n(errCode, _errorDescriptionBuffer, sizeof(_errorDescriptionBuffer));
        LOG_E(TAG, "%s", _errorDescriptionBuffer);
    }

    // Takes one entry off the queue and leaves later ones there. With an empty queue the code is
    // 0, and the text logged is OpenSSL's text for code 0.
    void reportOldestOpenSslError()
    {
        processOpenSslError(ERR_get_error());
    }

    // Reading removes the entries: a second call right after returns an empty vector. The queue
    // belongs to the calling thread, so errors raised on other threads do not show up here.
    std::vector<std::string> getOpenSslErrorStack()
    {
        std::vector<std::string> rc;
        unsigned long code;
        while ((code = ERR_get_error()) != 0)
        {
            char buf[1024];
            ERR_error_string_n(code, buf, sizeof(buf));
            rc.emplace_back(buf);
        }
        return rc;
    }

    // A size of 0 succeeds without touching buf. After a failure part of buf may already be
    // filled, so its content must not be used.
    bool randomBytes(uint8_t* buf, size_t sz)
    {
        while (sz > 0)
        {
            // RAND_bytes takes an int count, so larger requests are split: INT_MAX + 10 bytes
            // become one round of INT_MAX and one of 10.
            int chunk = (sz > static_cast<size_t>(INT_MAX)) ? INT_MAX : static_cast<int>(sz);
            if (RAND_bytes(buf, chunk) != 1)
            {
                LOG_E(TAG, "random generator failed");
                return false;
            }
            buf += chunk;
            sz -= static_cast<size_t>(chunk);
        }
        return true;
    }

    namespace
    {
        // Returns 0 when the generator fails. As 0 is also a legitimate random value, a caller who
        // must tell the two apart has to pass ok.
        template <typename T>
        T randomValue(bool* ok)
        {
            T v = 0;
            bool rc = randomBytes(reinterpret_cast<uint8_t*>(&v), sizeof(v));
            if (ok != nullptr)
                *ok = rc;
            return rc ? v : 0;
        }
    }

    uint16_t random16(bool* ok) { return randomValue<uint16_t>(ok); }
    uint32_t random32(bool* ok) { return randomValue<uint32_t>(ok); }
    uint64_t random64(bool* ok) { return randomValue<uint64_t>(ok); }

    Digester::~Digester()
    {
        close();
    }

    // Can be called again on a used object: close drops the former context and digest first, which
    // ends the life of any pointer taken from getDigest.
    bool Digester::open()
    {
        close();
        _mdctx.reset(EVP_MD_CTX_new());
        if (!_mdctx || EVP_DigestInit_ex(_mdctx.get(), EVP_sha256(), nullptr) != 1)
        {
            reportOldestOpenSslError();
            return false;
        }
        return true;
    }

    // Fails when open was not called or did not succeed, as there is no context to feed.
    bool Digester::add(const void* data, size_t size)
    {
        if (!_mdctx || EVP_DigestUpdate(_mdctx.get(), data, size) != 1)
        {
            reportOldestOpenSslError();
            return false;
        }
        return true;
    }

    // Ends the message; the next one needs a new open. The digest has 32 bytes, which makes 64 hex
    // characters, and the array from an earlier finalize is freed here.
    bool Digester::finalize()
    {
        delete[] _digest;
        _digestSize = static_cast<size_t>(EVP_MD_get_size(EVP_sha256()));
        _digest = new uint8_t[_digestSize];

        unsigned int written = 0;
        if (!_mdctx || EVP_DigestFinal_ex(_mdctx.get(), _digest, &written) != 1)
        {
            reportOldestOpenSslError();
            return false;
        }
        _digestHexString = Utils::bytesToHexString(_digest, _digestSize);
        return true;
    }

    // Sets the pointer to null after freeing it, because open and the destructor both call close
    // and the array would otherwise be freed twice.
    void Digester::close()
    {
        _mdctx.reset();
        delete[] _digest;
        _digest = nullptr;
        _digestSize = 0;
    }

    // An existing empty file gives the digest of zero bytes, not an empty text; the empty text is
    // kept for failure.
    std::string fileDigest(const char* fn)
    {
        FILE* fp = (fn != nullptr) ? fopen(fn, "rb") : nullptr;
        if (fp == nullptr)
            return std::string();

        Digester dg;
        bool ok = dg.open();
        uint8_t buf[2048];
        while (ok)
        {
            size_t n = fread(buf, 1, sizeof(buf), fp);
            if (n > 0 && !dg.add(buf, n))
                ok = false;
            // A short read means end of file or a read error, and ferror tells them apart below. A
            // file of 5000 bytes is read as 2048, 2048 and 904; one of 4096 bytes needs a third
            // read that returns 0.
            if (n < sizeof(buf))
                break;
        }

        // A digest of part of a file would pass for the digest of the file.
        if (ferror(fp) != 0)
            ok = false;
        fclose(fp);

        if (!ok || !dg.finalize())
            return std::string();
        return dg.getDigestHexString();
    }

    namespace MyMd5
    {
        // One additive constant for each of the 64 steps, picked by the step number in md5Step.
        const uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
            0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
            0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
            0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
            0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
            0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
            0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
            0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
            0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
        };

        // Rotation count of each step, one row for each round of 16. The values run from 4 to 23,
        // which keeps both shifts in rotateLeft below 32.
        const uint32_t S[64] = {
            7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
        };

        // MD5 padding is one 0x80 byte followed by zeros; the entries not listed are zero by the
        // rules of C++. The longest padding needed is 64 bytes, the whole array.
        const uint8_t PADDING[64] = {0x80};

        namespace
        {
            // n must lie between 1 and 31: with 0 the right shift would be by 32, which is
            // undefined for a 32-bit value.
            inline uint32_t rotateLeft(uint32_t x, uint32_t n)
            {
                return (x << n) | (x >> (32 - n));
            }

            // MD5 reads its words low byte first. Building them by shifts gives the same result on
            // any byte order and alignment: the bytes 01 02 03 04 become 0x04030201.
            void blockToWords(const uint8_t* block, uint32_t* words, size_t count)
            {
                for (size_t i = 0; i < count; i++)
                {
                    words[i] = static_cast<uint32_t>(block[i * 4]) |
                               (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
                               (static_cast<uint32_t>(block[i * 4 + 2]) << 16) |
                               (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
                }
            }
        }

        // Leaves input and digest unset, since both are written before they are read. Must run
        // before md5Update, which takes its position in the block from size.
        void md5Init(MD5Context* ctx)
        {
            ctx->size = 0;
            ctx->buffer[0] = 0x67452301;
            ctx->buffer[1] = 0xefcdab89;
            ctx->buffer[2] = 0x98badcfe;
            ctx->buffer[3] = 0x10325476;
        }

        // Mixes one block of 16 words into the four state words over 64 steps, and finally adds
        // the result to the state the block started from.
        void md5Step(uint32_t* buffer, const uint32_t* input)
        {
            uint32_t a = buffer[0];
            uint32_t b = buffer[1];
            uint32_t c = buffer[2];
            uint32_t d = buffer[3];

            for (uint32_t i = 0; i < 64; i++)
            {
                uint32_t f;
                uint32_t g;
                // Each round of 16 steps has its own mixing function f and its own order g of
                // reading the words. Step 17 reads word (17*5+1)%16 = 6, step 33 word (33*3+5)%16
                // = 8, and step 50 word (50*7)%16 = 14.
                switch (i / 16)
                {
                    case 0:
                        f = (b & c) | (~b & d);
                        g = i;
                        break;
                    case 1:
                        f = (b & d) | (c & ~d);
                        g = (i * 5 + 1) % 16;
                        break;
                    case 2:
                        f = b ^ c ^ d;
                        g = (i * 3 + 5) % 16;
                        break;
                    default:
                        f = c ^ (b | ~d);
                        g = (i * 7) % 16;
                        break;
                }

                // The four values move one place on. b has to be computed while a still holds its
                // old value, which is why the old d waits in t.
                uint32_t t = d;
                d = c;
                c = b;
                b = b + rotateLeft(a + f + K[i] + input[g], S[i]);
                a = t;
            }

            buffer[0] += a;
            buffer[1] += b;
            buffer[2] += c;
            buffer[3] += d;
        }

        // Can be called with pieces of any length. With 60 bytes absorbed and 10 more coming, 4
        // complete the block, md5Step runs, and the other 6 wait at the start of input; the next
        // call finds them through 70 % 64 = 6.
        void md5Update(MD5Context* ctx, const uint8_t* input, size_t len)
        {
            size_t offset = ctx->size % 64;
            ctx->size += len;

            uint32_t words[16];
            for (size_t i = 0; i < len; i++)
            {
                ctx->input[offset++] = input[i];
                if (offset == 64)
                {
                    blockToWords(ctx->input, words, 16);
                    md5Step(ctx->buffer, words);
                    offset = 0;
                }
            }
        }

        // Pads the message, adds its length and writes the digest. The context is used up
        // afterwards and needs md5Init before another message.
        void md5Finalize(MD5Context* ctx)
        {
            size_t offset = ctx->size % 64;
            // Fills up to byte 56, leaving 8 bytes for the length. After 3 bytes the padding is 53
            // long; after 60 there is no room left, so 60 bytes of padding run through the end of
            // this block into the next.
            size_t paddingLength = (offset < 56) ? (56 - offset) : (56 + 64 - offset);
            // Taken before the padding goes in, because md5Update adds the padding to size as
            // well.
            uint64_t bitLength = ctx->size * 8;

            md5Update(ctx, PADDING, paddingLength);

            uint32_t words[16];
            // Only 14 words come from input; the last two are the message length in bits, low half
            // first.
            blockToWords(ctx->input, words, 14);
            words[14] = static_cast<uint32_t>(bitLength);
            words[15] = static_cast<uint32_t>(bitLength >> 32);
            md5Step(ctx->buffer, words);

            for (size_t i = 0; i < 4; i++)
            {
                ctx->digest[i * 4] = static_cast<uint8_t>(ctx->buffer[i]);
                ctx->digest[i * 4 + 1] = static_cast<uint8_t>(ctx->buffer[i] >> 8);
                ctx->digest[i * 4 + 2] = static_cast<uint8_t>(ctx->buffer[i] >> 16);
                ctx->digest[i * 4 + 3] = static_cast<uint8_t>(ctx->buffer[i] >> 24);
            }
        }
    }

    // buff may be null when sz is 0, since md5Update is skipped then.
    std::string md5Digest(const uint8_t* buff, size_t sz)
    {
        MyMd5::MD5Context ctx;
        MyMd5::md5Init(&ctx);
        if (sz > 0)
            MyMd5::md5Update(&ctx, buff, sz);
        MyMd5::md5Finalize(&ctx);
        return Utils::bytesToHexString(ctx.digest, sizeof(ctx.digest));
    }

    bool generateSHA1(const uint8_t* d, size_t n, uint8_t* result)
    {
        // Stands in for a null d with an n of 0, so that the digest of an empty input can still be
        // computed.
        static const uint8_t nothing = 0;
        if (result == nullptr)
            return false;
        if (EVP_Digest(d != nullptr ? d : &nothing, n, result, nullptr, EVP_sha1(), nullptr) != 1)
        {
            // Zeros would pass for a digest; the caller must see that there is none.
            memset(result, 0, 20);
            reportOldestOpenSslError();
            return false;
        }
        return true;
    }

    // output must have room for KDF_KEY_SIZE bytes.
    size_t aesKeyFromPassword(const uint8_t* password, size_t len, uint8_t* output)
    {
        return pbkdf2Sha1(password, len, KDF_ITERATIONS, output, KDF_KEY_SIZE);
    }

    // The password is decoded from hex to bytes before the derivation. *key is written only on
    // success, so after a false it still holds what the caller had put there.
    bool aesKeyFromPasswordhexString(const char* hexString, uint8_t** key)
    {
        size_t len = (hexString != nullptr) ? strlen(hexString) : 0;
        // The extra byte keeps the buffer from being empty when there is no text. "a1b2c3" has 6
        // characters and gives 3 bytes in a buffer of 4; "a1b" is refused for its odd length.
        SecretBytes pwd(len / 2 + 1);
        if (len == 0 || (len % 2) != 0 || Utils::hexStringToBytes(hexString, pwd.data()) != len / 2)
        {
            LOG_E(TAG, "crypto password size invalid");
            return false;
        }

        uint8_t* derived = new uint8_t[KDF_KEY_SIZE];
        if (aesKeyFromPassword(pwd.data(), len / 2, derived) != KDF_KEY_SIZE)
        {
            OPENSSL_cleanse(derived, KDF_KEY_SIZE);
            delete[] derived;
            LOG_E(TAG, "PBKDF2 algorithm failed");
            return false;
        }
        *key = derived;
        return true;
    }

    // Looks at no more than 514 characters, so a text of 513 is the longest that can pass, and one
    // without an end in that range is refused.
    bool doesCryptoPasswordPassSniffTest(const char* pwd)
    {
        if (pwd == nullptr)
            return false;
        size_t len = strnlen(pwd, 514);
        return len < 514 && Utils::isValidHexString(pwd, len);
    }

    namespace
    {
        // The key as OpenSSL's encoder writes the whole of it (pair and parameters) in its own DER form.
        void appendTypeSpecificKeyDer(EVP_PKEY* key, SecretBytes& material)
        {
            OpenSsl::EncoderCtx ectx(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "DER",
                                                                   "type-specific", nullptr));
            if (!ectx)
                return;

            // A null data pointer asks the encoder to allocate the output itself, which is why it
            // is freed here with OpenSSL's own call.
            unsigned char* data = nullptr;
            size_t len = 0;
            if (OSSL_ENCODER_to_data(ectx.get(), &data, &len) == 1 && data != nullptr && len > 0)
                material.insert(material.end(), data, data + len);
            // The private key in the clear: wiped before it is freed.
            OPENSSL_clear_free(data, len);
        }
    }

    bool createRandomBytesFromPassphrase(const uint8_t* passPhrase, size_t passPhraseSize, size_t maxBytes,
                                         uint8_t** result, const char* certificatePem, const char* privateKeyPem)
    {
        *result = nullptr;

        // The key, the material (passphrase and private key) and the chaining block are secrets:
        // every way out of here wipes them.
        uint8_t k[KDF_KEY_SIZE];
        uint8_t b[PASSPHRASE_MATERIAL_SIZE];
        SecretBytes material;
        // Runs on every return, while k and b still exist. The output block is not covered: fail
        // wipes it on the other paths, and on success it passes to the caller.
        struct Wipe
        {
            uint8_t* k;
            uint8_t* b;
            ~Wipe()
            {
                OPENSSL_cleanse(k, KDF_KEY_SIZE);
                OPENSSL_cleanse(b, PASSPHRASE_MATERIAL_SIZE);
            }
        } wipe{k, b};

        // Rounds write whole pieces, so the last one can run past maxBytes, and the cipher's
        // padding follows it. The 1024 spare bytes take both.
        uint8_t* block = new uint8_t[maxBytes + 1024];
        memset(block, 0, maxBytes);
        auto fail = [&](bool rc) {
            OPENSSL_cleanse(block, maxBytes + 1024);
            delete[] block;
            return rc;
        };

        // Encrypting with a key that was never derived would hand out bytes that no peer can reproduce.
        if (pbkdf2Sha1(passPhrase, passPhraseSize, KDF_ITERATIONS, k, sizeof(k)) != sizeof(k))
            return fail(false);

        if (passPhraseSize > 0)
            material.insert(material.end(), passPhrase, passPhrase + passPhraseSize);
        // The order of passphrase, suffix, certificate and key is part of the result: changing it
        // gives other bytes, and nodes with the old order would no longer agree.
        material.insert(material.end(), PASSPHRASE_MATERIAL_SUFFIX, PASSPHRASE_MATERIAL_SUFFIX + KDF_FIXED_TEXT_LENGTH);

        // Certificate and key count only as a pair; when one is missing or empty, the bytes depend
        // on the passphrase alone.
        if (certificatePem != nullptr && certificatePem[0] != 0 && privateKeyPem != nullptr && privateKeyPem[0] != 0)
        {
            X509* cert = nullptr;
            EVP_PKEY* key = nullptr;
            std::string errMsg;
            if (!loadCertificateAndKeysFromBuffers(certificatePem, privateKeyPem, &cert, nullptr, &key, errMsg,
                                                   poLocal))
                return fail(false);
            OpenSsl::X509Cert certHolder(cert);
            OpenSsl::PKey keyHolder(key);

            // With a null pointer i2d_X509 allocates the buffer, and der takes over freeing it.
            unsigned char* encoded = nullptr;
            int derLen = i2d_X509(cert, &encoded);
            OpenSsl::Der der(encoded);
            if (derLen > 0)
                material.insert(material.end(), der.get(), der.get() + derLen);

            appendTypeSpecificKeyDer(key, material);
        }

        // Condenses material of any length into the fixed-size block that starts the chain.
        if (pbkdf2Sha1(material.data(), material.size(), PASSPHRASE_MATERIAL_ITERATIONS, b, sizeof(b)) != sizeof(b))
            return fail(false);

        OpenSsl::CipherCtx ctx(EVP_CIPHER_CTX_new());
        bool ok = (ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, k, nullptr) == 1);

        size_t produced = 0;
        // Each round encrypts b under k, and its output is both the next piece of the result and
        // the next b. This chaining makes the pieces differ, as ECB alone would repeat the same
        // output for the same input.
        while (ok && produced < maxBytes)
        {
            int n = 0;
            if (EVP_EncryptUpdate(ctx.get(), block + produced, &n, b, static_cast<int>(sizeof(b) - 1)) != 1)
            {
                ok = false;
                break;
            }
            memcpy(b, block + produced, static_cast<size_t>(n));
            produced += static_cast<size_t>(n);
        }

        // The padding is written behind the produced bytes, past maxBytes, and is not part of the
        // result.
        int finalLen = 0;
        if (ok && EVP_EncryptFinal_ex(ctx.get(), block + produced, &finalLen) != 1)
            ok = false;
        ctx.reset();

        // With maxBytes at 0 the loop never runs: the block is freed, true is returned and *result
        // stays null.
        if (!ok || produced == 0)
            return fail(ok);

        *result = block;
        return true;
    }
}
