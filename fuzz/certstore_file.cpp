// Certificate store files opened from a buffer, with a fixed test password. The first input byte
// chooses how the rest is used, so the fuzzer reaches past the digest and the cipher:
//   0: the file image as it is;
//   1: the file image with its digest made right, so the checks behind the digest are reached;
//   2: the store's clear content, which the harness encrypts into a correct image.

#include "CertStore.h"
#include "Crypto.h"
#include "CryptoTransformer.h"
#include "FuzzSupport.h"
#include "UtilsText.h"

#include <openssl/evp.h>

#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Every image opened costs the store key's 15,000 rounds of PBKDF2, tens of milliseconds under the
// sanitizers, which would leave the fuzzer a few executions a second. The derivation is a pure
// function, so this program answers repeats from a small memo and hands the rest to OpenSSL's own
// (found behind this definition); the time then goes to the code that reads the store.
extern "C" int PKCS5_PBKDF2_HMAC_SHA1(const char* pass, int passlen, const unsigned char* salt, int saltlen,
                                      int iter, int keylen, unsigned char* out)
{
    typedef int (*Pbkdf2_t)(const char*, int, const unsigned char*, int, int, int, unsigned char*);
    static const Pbkdf2_t real = reinterpret_cast<Pbkdf2_t>(dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC_SHA1"));
    static std::map<std::string, std::string> memo;
    if (real == nullptr || passlen < 0 || saltlen < 0 || keylen <= 0)
        abort();

    std::string request = std::to_string(iter) + ":" + std::to_string(keylen) + ":" + std::to_string(saltlen) + ":" +
                          std::string(reinterpret_cast<const char*>(salt), static_cast<size_t>(saltlen)) +
                          std::string(pass, static_cast<size_t>(passlen));
    auto it = memo.find(request);
    if (it == memo.end())
    {
        std::string key(static_cast<size_t>(keylen), '\0');
        if (real(pass, passlen, salt, saltlen, iter, keylen, reinterpret_cast<unsigned char*>(&key[0])) != 1)
            return 0;
        if (memo.size() >= 256)
            memo.clear();
        it = memo.emplace(request, key).first;
    }
    memcpy(out, it->second.data(), static_cast<size_t>(keylen));
    return 1;
}

namespace
{
    constexpr char PASSWORD[] = "00112233445566778899AABBCCDDEEFF";

    uint8_t* g_contentKey = nullptr;    // the key of images made from clear content (all-zero header IV)

    void setDigest(std::vector<uint8_t>& image)
    {
        Crypto::Digester d;
        d.open();
        d.add(image.data(), CERTSTORE_DIGESTED_HEADER_BYTES);
        if (image.size() > CERTSTORE_HEADER_SIZE)
            d.add(image.data() + CERTSTORE_HEADER_SIZE, image.size() - CERTSTORE_HEADER_SIZE);
        d.finalize();
        memcpy(image.data() + CERTSTORE_DIGESTED_HEADER_BYTES, d.getDigest(), CERTSTORE_DIGEST_SIZE);
    }

    // The store key from the default extra salt (two bytes exchanged), the password and the IV.
    uint8_t* deriveKey(const uint8_t* iv)
    {
        uint8_t salt[CERTSTORE_EXTRA_SALT_SIZE];
        Utils::hexStringToBytes(CERTSTORE_EXTRA_SALT, salt);
        std::swap(salt[CERTSTORE_SALT_SWAP_POSITION_A], salt[CERTSTORE_SALT_SWAP_POSITION_B]);
        std::string baseline = Utils::bytesToHexString(salt, sizeof(salt)) + PASSWORD +
                               Utils::bytesToHexString(iv, CERTSTORE_IV_SIZE);
        uint8_t* key = nullptr;
        if (!Crypto::aesKeyFromPasswordhexString(baseline.c_str(), &key))
            abort();
        return key;
    }

    std::vector<uint8_t> imageFromContent(const uint8_t* content, size_t size)
    {
        std::vector<uint8_t> image(CERTSTORE_HEADER_SIZE + size + 32, 0);
        memcpy(image.data(), CERTSTORE_SIGNATURE, CERTSTORE_SIGNATURE_LENGTH);
        image[32] = CERTSTORE_MAX_SUPPORTED_VERSION;
        size_t payload = 0;
        if (size > 0)
        {
            std::unique_ptr<Crypto::Transformer> enc(
                Crypto::newEncryptor(Crypto::Transformer::aes256Cbc, g_contentKey, Crypto::KDF_KEY_SIZE * 8));
            payload = enc->transform(content, size, 0, image.data() + CERTSTORE_HEADER_SIZE);
            if (payload == 0)
                abort();
        }
        image.resize(CERTSTORE_HEADER_SIZE + payload);
        setDigest(image);
        return image;
    }

    // What a caller does with a store it has opened.
    void useStore(CertStore& cs)
    {
        ConfigurationObjects::CertStoreDescriptor kd;
        if (!cs.getDescriptor(&kd, true))
            FuzzSupport::fail("an open store gives no descriptor", "", "");
        kd.serialize(-1);
        for (const auto& c : kd.certificates)
        {
            std::string pem;
            if (!cs.loadCertificatePemIntoString(c.id.c_str(), pem))
                FuzzSupport::fail("a listed certificate cannot be read", c.id, "");
            cs.loadPrivateKeyPemIntoString(c.id.c_str(), pem);
            std::vector<std::string> tags = Utils::splitTagList(c.tags.c_str());
            if (!tags.empty() && !cs.getIdOfElementWithTag(tags.front().c_str(), pem))
                FuzzSupport::fail("a listed tag is not found", c.id, c.tags);
        }
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Crypto::initialize(nullptr, nullptr);
    const uint8_t zeroIv[CERTSTORE_IV_SIZE] = {};
    g_contentKey = deriveKey(zeroIv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> image;
    switch (data[0] % 3)
    {
        case 0:
            image.assign(data + 1, data + size);
            break;
        case 1:
            image.assign(data + 1, data + size);
            if (image.size() >= CERTSTORE_HEADER_SIZE)
                setDigest(image);
            break;
        default:
            image = imageFromContent(data + 1, size - 1);
            break;
    }

    CertStore cs;
    if (cs.setBuffer(image.data(), static_cast<unsigned int>(image.size()), PASSWORD))
        useStore(cs);
    return 0;
}
