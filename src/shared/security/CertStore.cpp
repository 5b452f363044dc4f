/*
 * Keeps certificates, their private keys and key-value entries in one encrypted file, and in
 * memory while the store is open. The file is a header with signature, version, IV and digest,
 * followed by the encrypted JSON of _store. Opening goes from load or setBuffer through openImage
 * and readImage to loadImageCertificates; saving goes from save through writeImage to
 * writeFileAtomically. Both derive the key from the password, the extra salt and the header IV.
 * _valid marks an open store, and the public getters and editors check it. _lock is recursive
 * because public methods call each other.
 */
#include "CertStore.h"

#include "ByteArray.h"
#include "Crypto.h"
#include "Log.h"
#include "OpenSslHolders.h"
#include "UtilsFiles.h"
#include "UtilsText.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using ConfigurationObjects::CertStoreCertificate;

namespace
{
    constexpr const char* TAG = "CertStore";

    // What internalData of a stored certificate points at while the store is open.
    typedef struct
    {
        OpenSsl::X509Cert _cert;
    } CertStoreCertificateAttachment_t;

    std::mutex g_saltLock;                              // guards g_extraSaltHex
    std::string g_extraSaltHex = CERTSTORE_EXTRA_SALT;

    // The text from which the store key is derived: the extra salt (two bytes exchanged), the
    // password hex text and the header IV.
    std::string makeKeyBaseline(const char* appProvidedPasswordHexByteString, const unsigned char* iv)
    {
        std::string saltHex;
        {
            // Working on a copy keeps the lock short while setExtraSalt may replace the text.
            std::lock_guard<std::mutex> g(g_saltLock);
            saltHex = g_extraSaltHex;
        }
        uint8_t salt[CERTSTORE_EXTRA_SALT_SIZE];
        // setExtraSalt accepts only text of exactly 2 * CERTSTORE_EXTRA_SALT_SIZE digits, which is
        // what keeps this write inside salt.
        Utils::hexStringToBytes(saltHex.c_str(), salt);
        // The exchange is part of how stores are keyed: without it the derived key would differ
        // and existing stores could not be decrypted.
        std::swap(salt[CERTSTORE_SALT_SWAP_POSITION_A], salt[CERTSTORE_SALT_SWAP_POSITION_B]);

        std::string rc = Utils::bytesToHexString(salt, sizeof(salt));
        OPENSSL_cleanse(salt, sizeof(salt));
        if (appProvidedPasswordHexByteString != nullptr)
        {
            rc += appProvidedPasswordHexByteString;
        }
        // writeImage makes a new IV for each save, so the same password leads to a different key
        // each time.
        rc += Utils::bytesToHexString(iv, CERTSTORE_IV_SIZE);
        return rc;
    }

    // Owns a derived key and wipes it when the operation ends.
    class StoreKey
    {
    public:
        StoreKey() = default;
        ~StoreKey()
        {
            // The key has to be wiped before delete[], while the memory is still owned. It is null
            // when no key was derived.
            if (_key != nullptr)
            {
                OPENSSL_cleanse(_key, Crypto::KDF_KEY_SIZE);
                delete[] _key;
            }
        }
        // Call it once per object, since _key is the only pointer to the key it yields.
        bool derive(const char* passwordHex, const unsigned char* iv)
        {
            std::string baseline = makeKeyBaseline(passwordHex, iv);
            bool ok = Crypto::aesKeyFromPasswordhexString(baseline.c_str(), &_key);
            // The baseline contains the password text, so it is wiped on failure as well as on
            // success.
            OPENSSL_cleanse(&baseline[0], baseline.size());
            return ok;
        }
        const uint8_t* get() const { return _key; }

    private:
        StoreKey(const StoreKey&) = delete;
        StoreKey& operator=(const StoreKey&) = delete;
        uint8_t* _key = nullptr;
    };

    // A byte buffer that may hold store content in the clear; wiped before it is freed.
    class SecretBuffer
    {
    public:
        // The size is fixed here. A vector that grew later would move to new memory and leave an
        // unwiped copy behind.
        explicit SecretBuffer(size_t size) : _data(size, 0) {}
        ~SecretBuffer() { OPENSSL_cleanse(_data.data(), _data.size()); }
        uint8_t* data() { return _data.data(); }
        size_t size() const { return _data.size(); }

    private:
        std::vector<uint8_t> _data;
    };

    // Overwrites the characters but keeps the length: the string then holds zero bytes and has to
    // be assigned anew or discarded.
    void wipe(std::string& s)
    {
        if (!s.empty())
        {
            OPENSSL_cleanse(&s[0], s.size());
        }
    }

    // SHA-256 over the header bytes before the digest field and the payload.
    bool digestImage(const uint8_t* header, const uint8_t* payload, size_t payloadSize, uint8_t* digest)
    {
        Crypto::Digester d;
        if (!d.open())
        {
            LOG_E(TAG, "Cannot create digestor");
            return false;
        }
        // The digest cannot cover its own field. Stopping before it lets writeImage fill the field
        // in afterwards without changing the result.
        if (!d.add(header, CERTSTORE_DIGESTED_HEADER_BYTES))
        {
            LOG_E(TAG, "Cannot digest chunk 1");
            return false;
        }
        if (payloadSize > 0 && !d.add(payload, payloadSize))
        {
            LOG_E(TAG, "Cannot digest chunk 2");
            return false;
        }
        // The size test protects the memcpy below, which takes CERTSTORE_DIGEST_SIZE bytes
        // whatever the digester produced.
        if (!d.finalize() || d.getDigestSize() != CERTSTORE_DIGEST_SIZE)
        {
            LOG_E(TAG, "Digest failure");
            return false;
        }
        memcpy(digest, d.getDigest(), CERTSTORE_DIGEST_SIZE);
        return true;
    }

    // Writes the image to a new file in the target's directory and renames it over the target, so
    // readers see either the old store or the new one, never a part of either.
    bool writeFileAtomically(const std::string& fileName, const uint8_t* data, size_t size)
    {
        std::string tmpl = fileName + ".XXXXXX";
        // mkstemp writes the chosen name into its argument, so it needs a writable array that ends
        // in zero.
        std::vector<char> tmpName(tmpl.begin(), tmpl.end());
        tmpName.push_back(0);

        // The temporary file has to sit beside the target, because rename cannot cross file
        // systems.
        int fd = mkstemp(tmpName.data());
        if (fd < 0)
        {
            LOG_E(TAG, "Cannot open '%s' for writing", fileName.c_str());
            return false;
        }

        // mkstemp creates the file with access for its owner only. An existing store's permission
        // bits are carried over; a new store keeps the narrow ones.
        struct stat st;
        if (stat(fileName.c_str(), &st) == 0)
        {
            fchmod(fd, st.st_mode & 07777);
        }

        size_t written = 0;
        while (written < size)
        {
            // write may take fewer bytes than asked: if 4096 of 5000 go out, the next call offers
            // the remaining 904.
            ssize_t n = write(fd, data + written, size - written);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                break;
            }
            written += static_cast<size_t>(n);
        }
        // The content has to be on disk before the rename, or a power cut could leave the store's
        // name on an incomplete file.
        bool ok = (written == size) && fsync(fd) == 0;
        // close stands first in the condition so that the descriptor is released even when ok is
        // already false.
        ok = (close(fd) == 0) && ok;
        if (!ok)
        {
            unlink(tmpName.data());
            LOG_E(TAG, "Cannot write to '%s'", fileName.c_str());
            return false;
        }
        if (rename(tmpName.data(), fileName.c_str()) != 0)
        {
            // Kept at once, because unlink and the logging may change errno.
            int err = errno;
            unlink(tmpName.data());
            LOG_E(TAG, "Cannot replace '%s': %s", fileName.c_str(), strerror(err));
            return false;
        }

        // The new name lives in the directory: until that reaches the disk a power cut can bring
        // back the old file, or none at all.
        std::string dir = fileName.substr(0, fileName.find_last_of('/') + 1);
        // For "/a/store" dir is "/a/". For "store" find_last_of gives npos, npos + 1 is 0, and dir
        // comes out empty.
        if (dir.empty())
        {
            dir = ".";
        }
        int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0 || fsync(dirFd) != 0)
        {
            int err = errno;
            if (dirFd >= 0)
            {
                close(dirFd);
            }
            LOG_E(TAG, "Cannot sync the directory of '%s': %s", fileName.c_str(), strerror(err));
            // The rename has already happened, so false here means that the new store is in place
            // but may not survive a power cut.
            return false;
        }
        close(dirFd);
        return true;
    }

    // The whole of an open store file; false (logged) for a size no store has or a failed read.
    bool readStoreFile(FILE* fp, std::vector<uint8_t>& image)
    {
        // Stays -1 when seeking fails, and ftell returns -1 on failure too, so the lower bound
        // below rejects both.
        long size = -1;
        if (fseek(fp, 0, SEEK_END) == 0)
        {
            size = ftell(fp);
        }
        // A store is a few kilobytes; a file far larger is no store, and reading it whole could
        // exhaust memory.
        if (size < static_cast<long>(CERTSTORE_HEADER_SIZE) || size > static_cast<long>(CERTSTORE_MAX_FILE_SIZE))
        {
            LOG_E(TAG, "Invalid certstore file size");
            return false;
        }

        image.resize(static_cast<size_t>(size));
        // Measuring left the position at the end, hence the seek back. A short read counts as a
        // failure, so a partly filled image is not used.
        if (fseek(fp, 0, SEEK_SET) != 0 || fread(image.data(), 1, image.size(), fp) != image.size())
        {
            LOG_E(TAG, "Cannot read certstore");
            return false;
        }
        return true;
    }

    bool isOpen(bool valid)
    {
        if (!valid)
        {
            LOG_D(TAG, "No or invalid certstore");
        }
        return valid;
    }

    bool isValidId(const char* id)
    {
        if (id == nullptr || id[0] == 0)
        {
            LOG_E(TAG, "No or invalid ID");
            return false;
        }
        return true;
    }

    // Makes null arguments usable where a std::string is assigned or a %s is logged.
    const char* textOrEmpty(const char* s)
    {
        return (s != nullptr) ? s : "";
    }
}

// The salt is shared by the whole process and enters each key derived after the call, so a store
// saved under another salt no longer decrypts. Null brings back the built-in salt; text of the
// wrong length or with characters that are not hex is refused and changes nothing.
bool CertStore::setExtraSalt(const char* saltHex)
{
    std::string salt = (saltHex != nullptr) ? saltHex : CERTSTORE_EXTRA_SALT;
    if (salt.size() != 2 * CERTSTORE_EXTRA_SALT_SIZE || !Utils::isValidHexString(salt.c_str(), salt.size()))
    {
        return false;
    }
    std::lock_guard<std::mutex> g(g_saltLock);
    g_extraSaltHex = salt;
    return true;
}

CertStore::CertStore()
{
    memset(&_header, 0, sizeof(_header));
}

CertStore::~CertStore()
{
    clear();
}

// internalData is an untyped pointer, so the cast is needed for the certificate's destructor to
// run. Setting it to null makes a second call harmless.
void CertStore::deleteKca(CertStoreCertificate& cert)
{
    CertStoreCertificateAttachment_t* kca = static_cast<CertStoreCertificateAttachment_t*>(cert.internalData);
    delete kca;
    cert.internalData = nullptr;
}

// Callers hold _lock, and the pointer they get is good only until the certificate list changes. If
// two elements had the same id, the first would be found.
CertStoreCertificate* CertStore::findCertificate(const char* id)
{
    if (id == nullptr)
    {
        return nullptr;
    }
    for (CertStoreCertificate& c : _store.certificates)
    {
        if (c.id == id)
        {
            return &c;
        }
    }
    return nullptr;
}

// Closes the store in memory; the file on disk and _fileName stay as they are.
void CertStore::clear()
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    // The attachments and key texts have to be dealt with before the list is cleared, as nothing
    // would lead to them afterwards.
    for (CertStoreCertificate& c : _store.certificates)
    {
        deleteKca(c);
        wipe(c.privateKeyPem);
    }
    _store.id.clear();
    _store.certificates.clear();
    _store.kvp.clear();
    _valid = false;
}

void CertStore::setFileName(const char* fn)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    // Changes only where the next save() goes; nothing is written now.
    _fileName = textOrEmpty(fn);
}

bool CertStore::create(const char* fn, const char* passwordHexByteString)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    // Tested before clear(), so a refused call leaves the open store untouched.
    if (passwordHexByteString == nullptr || passwordHexByteString[0] == 0)
    {
        LOG_E(TAG, "Refusing to create a certstore without a password");
        return false;
    }
    clear();
    _appPasswordHex = passwordHexByteString;
    memset(&_header, 0, sizeof(_header));
    _fileName = textOrEmpty(fn);
    // clear() has set this to false and writeImage refuses an invalid store, so it must be true
    // before save() is called.
    _valid = true;
    return save();
}

bool CertStore::save()
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    // Exceptions, such as a failed allocation, become false here, so callers have one kind of
    // failure to handle.
    try
    {
        return writeImage();
    }
    catch (...)
    {
        LOG_E(TAG, "Unexpected failure while saving '%s'", _fileName.c_str());
        return false;
    }
}

bool CertStore::writeImage()
{
    // A store opened with setBuffer has no file name, so saving it ends here until setFileName
    // gives it one.
    if (!_valid || _fileName.empty())
    {
        return false;
    }
    if (_appPasswordHex.empty())
    {
        LOG_E(TAG, "Refusing to save a certstore without a password");
        return false;
    }

    LOG_I(TAG, "Saving '%s'", _fileName.c_str());

    // The header is rebuilt for each save: whatever version was read, the highest supported one is
    // written, with flags 0.
    memset(&_header, 0, sizeof(_header));
    memcpy(_header.signature, CERTSTORE_SIGNATURE, CERTSTORE_SIGNATURE_LENGTH);
    _header.version = CERTSTORE_MAX_SUPPORTED_VERSION;
    if (!Crypto::randomBytes(_header.iv, sizeof(_header.iv)))
    {
        LOG_E(TAG, "Cannot make a certstore IV");
        return false;
    }

    // Made once: later saves find the id set and keep it.
    if (_store.id.empty())
    {
        _store.id = Utils::makeUuidString();
    }

    std::string json = _store.serialize(-1);
    // Wipes the clear JSON on each way out, including the early returns and any exception below.
    struct WipeOnExit
    {
        std::string& s;
        ~WipeOnExit() { wipe(s); }
    } jsonWiper{json};
    if (json.size() < 3 || json == "{}")
    {
        // The content could not be rendered; writing this would empty the store on disk.
        LOG_E(TAG, "Cannot render certstore content");
        return false;
    }

    // The key depends on the IV, so it cannot be derived before the new IV is in the header.
    StoreKey key;
    if (!key.derive(_appPasswordHex.c_str(), _header.iv))
    {
        LOG_E(TAG, "Password failure");
        return false;
    }

    std::unique_ptr<Crypto::Transformer> enc(
        Crypto::newEncryptor(Crypto::Transformer::aes256Cbc, key.get(), Crypto::KDF_KEY_SIZE * 8));
    if (!enc)
    {
        LOG_E(TAG, "newEncryptor failed");
        return false;
    }

    // An upper bound, since encryption adds no more than an IV and a padding block. For 100 bytes
    // of JSON, 233 bytes are reserved behind the header, and the resize below cuts them down to
    // encSize.
    std::vector<uint8_t> image(CERTSTORE_HEADER_SIZE + 2 * json.size() + 33, 0);
    size_t encSize = enc->transform(reinterpret_cast<const uint8_t*>(json.data()), json.size(), 0,
                                    image.data() + CERTSTORE_HEADER_SIZE);
    wipe(json);
    if (encSize == 0)
    {
        LOG_E(TAG, "Cannot encrypt certstore");
        return false;
    }
    image.resize(CERTSTORE_HEADER_SIZE + encSize);

    // The header is copied twice: the digest is taken over the bytes as they will stand in the
    // file, and the second copy then adds the digest itself.
    memcpy(image.data(), &_header, CERTSTORE_HEADER_SIZE);
    if (!digestImage(image.data(), image.data() + CERTSTORE_HEADER_SIZE, encSize, _header.digest))
    {
        return false;
    }
    memcpy(image.data(), &_header, CERTSTORE_HEADER_SIZE);

    return writeFileAtomically(_fileName, image.data(), image.size());
}

// The common part of load and setBuffer, which hold _lock. The old store is dropped first, so a
// failed open leaves no store open rather than the previous one.
bool CertStore::openImage(const unsigned char* buff, size_t sz, const char* passwordHexByteString)
{
    clear();
    _appPasswordHex = textOrEmpty(passwordHexByteString);

    bool ok = false;
    try
    {
        ok = readImage(buff, sz);
    }
    catch (...)
    {
        LOG_E(TAG, "Unexpected failure while opening a certstore");
    }
    if (!ok)
    {
        // Releases what readImage built before it failed, such as the attachments of certificates
        // loaded so far.
        clear();
        return false;
    }
    _valid = true;
    return true;
}

bool CertStore::readImage(const unsigned char* buff, size_t sz)
{
    if (buff == nullptr || sz < CERTSTORE_HEADER_SIZE)
    {
        LOG_E(TAG, "Invalid certstore file size");
        return false;
    }
    memcpy(&_header, buff, CERTSTORE_HEADER_SIZE);

    // Signature and version come before the digest, so that a foreign file or an unsupported
    // version gets its own message instead of being called corrupted.
    if (memcmp(_header.signature, CERTSTORE_SIGNATURE, CERTSTORE_SIGNATURE_LENGTH) != 0)
    {
        LOG_E(TAG, "Not an Sonvek CertStore");
        return false;
    }
    if (_header.version < CERTSTORE_MIN_SUPPORTED_VERSION || _header.version > CERTSTORE_MAX_SUPPORTED_VERSION)
    {
        LOG_E(TAG, "Unsupported certstore version");
        return false;
    }

    const uint8_t* payload = buff + CERTSTORE_HEADER_SIZE;
    size_t payloadSize = sz - CERTSTORE_HEADER_SIZE;
    uint8_t digest[CERTSTORE_DIGEST_SIZE];
    // Done before decryption, so that damage to the file is told apart from a wrong password,
    // which shows only when decrypting or parsing.
    if (!digestImage(buff, payload, payloadSize, digest))
    {
        return false;
    }
    if (memcmp(digest, _header.digest, CERTSTORE_DIGEST_SIZE) != 0)
    {
        LOG_E(TAG, "CertStore has been corrupted");
        return false;
    }

    if (_appPasswordHex.empty())
    {
        LOG_W(TAG, "Opening a certstore that has no password; it cannot be saved");
    }
    // A header without payload is a store with no content. The lists are already empty from the
    // clear() in openImage.
    if (payloadSize == 0)
    {
        return true;
    }

    StoreKey key;
    if (!key.derive(_appPasswordHex.c_str(), _header.iv))
    {
        LOG_E(TAG, "Password failure");
        return false;
    }

    std::unique_ptr<Crypto::Transformer> dec(
        Crypto::newDecryptor(Crypto::Transformer::aes256Cbc, key.get(), Crypto::KDF_KEY_SIZE * 8));
    if (!dec)
    {
        LOG_E(TAG, "newDecryptor failed");
        return false;
    }

    SecretBuffer clearText(2 * payloadSize + 33);
    size_t decSize = dec->transform(payload, payloadSize, 0, clearText.data());
    // The upper test keeps one byte free for the terminator written next, by which deserialize
    // finds the end of the text.
    if (decSize == 0 || decSize >= clearText.size())
    {
        LOG_E(TAG, "Cannot decrypt certstore");
        return false;
    }
    clearText.data()[decSize] = 0;

    if (!_store.deserialize(reinterpret_cast<const char*>(clearText.data())))
    {
        LOG_E(TAG, "CertStore is corrupted");
        return false;
    }
    return loadImageCertificates();
}

// Parses each certificate at open time; private keys stay as text and are not parsed here. One
// unusable element fails the whole open.
bool CertStore::loadImageCertificates()
{
    for (CertStoreCertificate& c : _store.certificates)
    {
        if (c.id.empty())
        {
            LOG_E(TAG, "Certificate has no ID");
            return false;
        }
        if (c.certificatePem.empty())
        {
            LOG_E(TAG, "Certificate has no content");
            return false;
        }

        X509* cert = nullptr;
        std::string err;
        // The store's content is the application's own, opened with its password.
        if (!Crypto::loadCertificateAndKeysFromBuffers(c.certificatePem.c_str(), nullptr, &cert, nullptr, nullptr,
                                                       err, Crypto::poLocal))
        {
            LOG_E(TAG, "Certificate and/or keys could not be loaded [%s] for '%s'", err.c_str(), c.id.c_str());
            return false;
        }
        // The attachment takes over cert, and deleteKca releases both later.
        c.internalData = new CertStoreCertificateAttachment_t{OpenSsl::X509Cert(cert)};
        LOG_I(TAG, "loaded '%s'", c.id.c_str());
    }
    return true;
}

bool CertStore::setBuffer(const unsigned char* buff, unsigned int sz, const char* passwordHexByteString)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    // Whatever was open before is replaced; its file must not receive this content.
    _fileName.clear();
    return openImage(buff, sz, passwordHexByteString);
}

// A file that cannot be read leaves the open store as it was. One that is read but does not open
// leaves no store open, because openImage clears first.
bool CertStore::load(const char* fn, const char* passwordHexByteString)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (fn == nullptr)
    {
        return false;
    }
    LOG_I(TAG, "Loading '%s'", fn);

    FILE* fp = Utils::fileOpen(fn, "rb", Utils::flmExclusive);
    if (fp == nullptr)
    {
        return false;
    }

    bool ok = false;
    try
    {
        std::vector<uint8_t> image;
        ok = readStoreFile(fp, image) && openImage(image.data(), image.size(), passwordHexByteString);
        if (ok)
        {
            // Set only after a successful open, so that later saves go to the file the content
            // came from.
            _fileName = fn;
        }
    }
    catch (...)
    {
        LOG_E(TAG, "Unexpected failure while loading '%s'", fn);
        ok = false;
    }
    // Reached after an exception as well, so the file is closed on each path that opened it.
    Utils::fileClose(fp);
    return ok;
}

// Adds an element or replaces the one with the same id, then saves the store. A null or empty
// keyPem means no key, and replacing an element that way drops the key it had.
bool CertStore::putElementsFromPem(const char* id, const char* certPem, const char* keyPem, const char* tags)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    try
    {
        if (!isOpen(_valid) || !isValidId(id))
        {
            return false;
        }

        // A reference is resolved here and the element keeps the text itself: a store that held
        // "@file://..." would lose its certificate with the file, and one holding a reference to
        // its own element could never read it back.
        std::string certText(textOrEmpty(certPem));
        Crypto::finalizeCertPem(certText, Crypto::poLocal);
        bool keyGiven = (keyPem != nullptr && keyPem[0] != 0);
        std::string keyText(textOrEmpty(keyPem));
        if (keyGiven)
        {
            Crypto::finalizeKeyPem(keyText, Crypto::poLocal);
        }
        struct WipeOnExit
        {
            std::string& s;
            ~WipeOnExit() { wipe(s); }
        } keyTextWiper{keyText};
        // Tells a key that was given but came out empty from no key at all. Without this the
        // element would be stored silently without its key.
        if (keyGiven && keyText.empty())
        {
            LOG_E(TAG, "Certificate and/or keys could not be loaded [the private key reference gave no key]");
            return false;
        }
        // key and certPem now point into the local strings, which must not change until the
        // element has copied them.
        const char* key = keyGiven ? keyText.c_str() : nullptr;
        certPem = certText.c_str();

        X509* cert = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string err;
        if (!Crypto::loadCertificateAndKeysFromBuffers(certPem, key, &cert, nullptr,
                                                       (key != nullptr) ? &privateKey : nullptr, err,
                                                       Crypto::poReceived))
        {
            LOG_E(TAG, "Certificate and/or keys could not be loaded [%s]", err.c_str());
            return false;
        }
        // Takes ownership of the certificate at once, so that the returns below free it.
        std::unique_ptr<CertStoreCertificateAttachment_t> kca(
            new CertStoreCertificateAttachment_t{OpenSsl::X509Cert(cert)});

        if (privateKey != nullptr)
        {
            // The key was parsed only to be compared with the certificate. The element keeps the
            // PEM text, and this holder frees the key object at the end of the block.
            OpenSsl::PKey keyHolder(privateKey);
            if (X509_check_private_key(cert, privateKey) != 1)
            {
                LOG_E(TAG, "Private key does not belong to certificate '%s'", id);
                return false;
            }
        }

        // The store has not been touched up to here, so input refused above leaves it as it was.
        CertStoreCertificate* existing = findCertificate(id);
        if (existing != nullptr)
        {
            deleteKca(*existing);
            // Wiped before the assignment below, which may move the string to new memory and free
            // the old text as it stands.
            wipe(existing->privateKeyPem);
            existing->certificatePem = certPem;
            existing->privateKeyPem = textOrEmpty(key);
            existing->internalData = kca.release();
            existing->tags = textOrEmpty(tags);
        }
        else
        {
            CertStoreCertificate c;
            c.id = id;
            c.certificatePem = certPem;
            c.privateKeyPem = textOrEmpty(key);
            // release() hands the attachment to the element; from then on deleteKca is what frees
            // it.
            c.internalData = kca.release();
            c.tags = textOrEmpty(tags);
            _store.certificates.push_back(std::move(c));
        }

        // The element is already in memory at this point; a failure here concerns the write to the
        // file.
        if (!save())
        {
            LOG_W(TAG, "General failure while trying to put certificate '%s'", id);
            return false;
        }
        LOG_I(TAG, "Added/updated certificate '%s'", id);
        return true;
    }
    catch (...)
    {
        LOG_E(TAG, "Unexpected failure while putting a certificate");
    }
    return false;
}

// Converts the P12 content to PEM and leaves the rest to putElementsFromPem, which takes the lock
// and checks the id and the store's state.
bool CertStore::putElementsFromP12(const char* id, const unsigned char* buff, unsigned int buffSize,
                                   const char* password, const char* tags)
{
    // A null buff gets length 0, so that buffSize cannot describe memory that is not there.
    ByteArray ba(buff, (buff != nullptr) ? buffSize : 0);
    X509* cert = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string err;
    if (!Crypto::loadCertificateAndPrivateKeyP12FromByteArray(ba, password, &cert, &privateKey, err))
    {
        LOG_E(TAG, "Certificate and/or keys could not be loaded [%s]", err.c_str());
        return false;
    }
    OpenSsl::X509Cert certHolder(cert);
    OpenSsl::PKey keyHolder(privateKey);
    std::string certPem = Crypto::pemFromCertificate(cert);
    std::string keyPem = Crypto::pemFromPrivateKey(privateKey);
    // The PEM texts are copies of their own, and putElementsFromPem parses new objects from them,
    // so these can go now.
    certHolder.reset();
    keyHolder.reset();

    bool ok = putElementsFromPem(id, certPem.c_str(), keyPem.c_str(), tags);
    // keyPem holds the private key in clear, and the callee wipes only its own copy.
    wipe(keyPem);
    return ok;
}

bool CertStore::putElementTags(const char* id, const char* tags)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    try
    {
        if (!isOpen(_valid) || !isValidId(id))
        {
            return false;
        }
        CertStoreCertificate* c = findCertificate(id);
        if (c == nullptr)
        {
            LOG_W(TAG, "Element '%s' not found", id);
            return false;
        }
        // Replaces the whole tag text; null empties it.
        c->tags = textOrEmpty(tags);
        if (!save())
        {
            LOG_W(TAG, "General failure while trying to save tags for '%s'", id);
            return false;
        }
        LOG_I(TAG, "Updated tags for '%s'", id);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool CertStore::delCert(const char* id)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    try
    {
        if (!isOpen(_valid) || !isValidId(id))
        {
            return false;
        }
        for (auto it = _store.certificates.begin(); it != _store.certificates.end(); ++it)
        {
            if (it->id == id)
            {
                // Both calls need the element, so they come before erase. The iterator is invalid
                // afterwards, which is why each path below returns instead of going on with the
                // loop.
                deleteKca(*it);
                wipe(it->privateKeyPem);
                _store.certificates.erase(it);
                if (!save())
                {
                    LOG_W(TAG, "General failure while trying to delete certificate '%s'", id);
                    return false;
                }
                LOG_I(TAG, "Deleted certificate '%s'", id);
                return true;
            }
        }
        LOG_W(TAG, "Certificate '%s' not found", id);
        return false;
    }
    catch (...)
    {
        return false;
    }
}

bool CertStore::setKvp(const char* key, const char* value)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    try
    {
        if (key == nullptr || key[0] == 0)
        {
            LOG_E(TAG, "No or invalid key");
            return false;
        }
        if (!isOpen(_valid))
        {
            return false;
        }
        for (auto it = _store.kvp.begin(); it != _store.kvp.end(); ++it)
        {
            if (it->key == key)
            {
                if (value != nullptr && value[0] != 0)
                {
                    it->value = value;
                }
                else
                {
                    // A null or empty value removes the entry. Erasing invalidates the iterator,
                    // so the loop has to end at the break that follows.
                    _store.kvp.erase(it);
                }
                break;
            }
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool CertStore::getDescriptor(ConfigurationObjects::CertStoreDescriptor* kd, bool includeCertifcatePem)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (kd == nullptr)
    {
        return false;
    }
    try
    {
        // Cleared before the state is tested, so a closed store gives an empty descriptor along
        // with false.
        kd->clear();
        if (!isOpen(_valid))
        {
            return false;
        }
        kd->id = _store.id;
        kd->fileName = _fileName;
        kd->version = _header.version;
        kd->flags = _header.flags;
        kd->kvp = _store.kvp;
        for (const CertStoreCertificate& c : _store.certificates)
        {
            ConfigurationObjects::CertStoreCertificateElement e;
            e.id = c.id;
            // Reports only whether a key exists; its text is not copied into the descriptor.
            e.hasPrivateKey = !c.privateKeyPem.empty();
            e.tags = c.tags;
            if (includeCertifcatePem)
            {
                e.certificatePem = c.certificatePem;
            }
            kd->certificates.push_back(e);
        }
        return true;
    }
    catch (...)
    {
        kd->clear();
        return false;
    }
}

bool CertStore::loadCertificatePemIntoString(const char* kn, std::string& str)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (!_valid)
    {
        LOG_D(TAG, "No or invalid certstore");
    }
    // A closed store and a null kn both end as a null pointer here, so the one branch below
    // handles them like an unknown id and empties str.
    const CertStoreCertificate* c = _valid ? findCertificate(kn) : nullptr;
    if (c == nullptr)
    {
        LOG_E(TAG, "Cannot find certificate for '%s'", textOrEmpty(kn));
        str.clear();
        return false;
    }
    str = c->certificatePem;
    return true;
}

bool CertStore::loadPrivateKeyPemIntoString(const char* kn, std::string& str)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (!_valid)
    {
        LOG_D(TAG, "No or invalid certstore");
    }
    const CertStoreCertificate* c = _valid ? findCertificate(kn) : nullptr;
    if (c == nullptr)
    {
        LOG_E(TAG, "Cannot find private key for '%s'", textOrEmpty(kn));
        str.clear();
        return false;
    }
    // An element without a key gives true and an empty str; only a missing element is a failure.
    // str is a clear copy, which the store does not wipe.
    str = c->privateKeyPem;
    return true;
}

bool CertStore::getIdOfElementWithTag(const char* tag, std::string& str)
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (!_valid)
    {
        LOG_D(TAG, "No or invalid certstore");
    }
    if (_valid && tag != nullptr)
    {
        for (const CertStoreCertificate& c : _store.certificates)
        {
            if (c.tags.empty())
            {
                continue;
            }
            // Whole tags are compared, so "web" does not match "webserver". The first match in
            // list order wins.
            for (const std::string& t : Utils::splitTagList(c.tags.c_str()))
            {
                if (t == tag)
                {
                    str = c.id;
                    return true;
                }
            }
        }
    }
    LOG_D(TAG, "Cannot find element with tag '%s'", textOrEmpty(tag));
    str.clear();
    return false;
}
