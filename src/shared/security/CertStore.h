#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "ConfigurationObjectsTlsCerts.h"

// The store file: a 98-byte header, then the store's compact JSON encrypted with AES-256-CBC (16 IV
// bytes, then the ciphertext). The key comes from the extra salt, the password hex text and the
// header's IV, which changes with every save; the header digest covers header and payload.
constexpr char CERTSTORE_SIGNATURE[] = "Sonvek CertStore";
constexpr size_t CERTSTORE_SIGNATURE_LENGTH = 16;
constexpr uint8_t CERTSTORE_MIN_SUPPORTED_VERSION = 1;
constexpr uint8_t CERTSTORE_MAX_SUPPORTED_VERSION = 1;
constexpr size_t CERTSTORE_IV_SIZE = 16;
constexpr size_t CERTSTORE_DIGEST_SIZE = 32;

// The default extra salt (64 bytes as hex). Every build that must read the same store files uses
// the same value and the same two exchanged positions; a deployment may set its own.
constexpr char CERTSTORE_EXTRA_SALT[] =
    "c3a5791853be80010dfc767ca51ee9ac6528b3143aea32b8b216f26c8a9e63c8"
    "990cc21d695ad327a63fe7d92403a36bda50360801a66690aefd9cd54b901b00";
constexpr size_t CERTSTORE_EXTRA_SALT_SIZE = 64;
constexpr size_t CERTSTORE_SALT_SWAP_POSITION_A = 7;
constexpr size_t CERTSTORE_SALT_SWAP_POSITION_B = 41;
static_assert(sizeof(CERTSTORE_EXTRA_SALT) == 2 * CERTSTORE_EXTRA_SALT_SIZE + 1, "salt is 64 bytes as hex");
static_assert(sizeof(CERTSTORE_SIGNATURE) == CERTSTORE_SIGNATURE_LENGTH + 1, "signature is 16 characters");

#pragma pack(push, 1)
typedef struct
{
    uint8_t signature[32];      // CERTSTORE_SIGNATURE, then zeros
    uint8_t version;
    uint8_t flags;
    uint8_t rfu[16];
    uint8_t iv[CERTSTORE_IV_SIZE];
    uint8_t digest[CERTSTORE_DIGEST_SIZE];  // SHA-256 over bytes 0..65 and the payload
} CertStoreHeader_t;
#pragma pack(pop)

constexpr size_t CERTSTORE_HEADER_SIZE = sizeof(CertStoreHeader_t);
// load refuses larger files before reading them.
constexpr size_t CERTSTORE_MAX_FILE_SIZE = 16 * 1024 * 1024;
constexpr size_t CERTSTORE_DIGESTED_HEADER_BYTES = CERTSTORE_HEADER_SIZE - CERTSTORE_DIGEST_SIZE;
static_assert(CERTSTORE_HEADER_SIZE == 98, "the header is 98 bytes without padding");

// One encrypted certificate store file, held open in memory. Every operation runs under one
// recursive lock, so a descriptor, a look-up or a save never sees a half-changed store. Failures are
// logged once under "CertStore" and reported as false; no password or key text is ever logged.
class CertStore
{
public:
    CertStore();
    virtual ~CertStore();

    // Replaces the extra salt of every store of the process (128 hex characters); null restores the
    // built-in default. False, with nothing changed, for any other text.
    static bool setExtraSalt(const char* saltHex);

    // A new empty store for fn, written at once. The password must be non-empty hex text.
    bool create(const char* fn, const char* passwordHexByteString);

    // Opens fn. On any failure the store stays bound to the file it had (an open store stays open
    // unless the image was read and refused, which closes it).
    bool load(const char* fn, const char* passwordHexByteString);

    // Opens a store from a file image. The store then has no file until setFileName gives one.
    bool setBuffer(const unsigned char* buff, unsigned int sz, const char* passwordHexByteString);

    // The file that later saves write; the open content is kept.
    void setFileName(const char* fn);

    // Writes the open store to a temporary file beside its file and moves it into place, so a
    // failed save leaves the previous file as it was.
    bool save();

    void clear();

    // Adds or replaces certificate id, then saves. A key given must be the certificate's own.
    bool putElementsFromPem(const char* id, const char* certPem, const char* keyPem, const char* tags);
    bool putElementsFromP12(const char* id, const unsigned char* buff, unsigned int buffSize, const char* password,
                            const char* tags);
    bool putElementTags(const char* id, const char* tags);
    bool delCert(const char* id);

    // Changes (or, with an empty value, removes) an existing pair in memory only.
    bool setKvp(const char* key, const char* value);

    bool getDescriptor(ConfigurationObjects::CertStoreDescriptor* kd, bool includeCertifcatePem);
    bool loadCertificatePemIntoString(const char* kn, std::string& str);
    bool loadPrivateKeyPemIntoString(const char* kn, std::string& str);

    // The first element whose comma-separated tag list holds tag as one whole tag.
    bool getIdOfElementWithTag(const char* tag, std::string& str);

private:
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    bool openImage(const unsigned char* buff, size_t sz, const char* passwordHexByteString);
    // The steps of openImage after the store was cleared: header, digest, decryption, content.
    bool readImage(const unsigned char* buff, size_t sz);
    bool loadImageCertificates();
    bool writeImage();
    void deleteKca(ConfigurationObjects::CertStoreCertificate& cert);
    ConfigurationObjects::CertStoreCertificate* findCertificate(const char* id);

    ConfigurationObjects::CertStore     _store;
    std::recursive_mutex                _lock;          // guards every member
    std::string                         _fileName;
    std::string                         _appPasswordHex;
    bool                                _valid = false;
    CertStoreHeader_t                   _header;
};
