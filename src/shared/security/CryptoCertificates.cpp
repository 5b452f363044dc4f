/*
 * Turns certificate and key texts into OpenSSL objects, and such objects back into PEM or readable
 * descriptions. A text may be PEM itself or, when its origin is local, a reference beginning with
 * "@" to the certificate store or a file; resolvePemText replaces it before the parsers see it.
 * The loaders hand out raw X509 and EVP_PKEY pointers that the caller owns and releases with the
 * free functions at the end. Inside, holders own these objects until a load has fully succeeded,
 * so a failed load leaves nothing to free.
 */
#include "CryptoCertificates.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Crypto.h"
#include "CryptoModuleState.h"
#include "ByteArray.h"
#include "ConfigurationObjectsTlsCerts.h"
#include "Log.h"
#include "OpenSslHolders.h"
#include "UtilsText.h"
#include "UtilsFiles.h"

namespace Crypto
{
    namespace
    {
        // Selects the certificate store loader and the wording of messages in resolvePemText and
        // whyLocalPemUnusable.
        typedef enum
        {
            pkCertificate,
            pkPrivateKey
        } PemKind_t;

        constexpr char CERTSTORE_PREFIX[] = "@certstore://";
        constexpr char FILE_PREFIX[] = "@file://";
        constexpr char BEGIN_CERTIFICATE[] = "-----BEGIN CERTIFICATE-----";
        constexpr char END_CERTIFICATE[] = "-----END CERTIFICATE-----";

        // Comparing from position 0 also works for a text shorter than the prefix; it is simply
        // unequal.
        bool startsWith(const std::string& s, const char* prefix)
        {
            return s.compare(0, strlen(prefix), prefix) == 0;
        }

        // The one place where certificate and key references are resolved. A reference that gives
        // nothing is logged, or, when the caller asks for it, described in why instead.
        void resolvePemText(std::string& pem, PemKind_t kind, PemOrigin_t origin, std::string* why = nullptr)
        {
            // Only a text that begins with '@' is a reference. Everything else goes straight to
            // the line-end conversion.
            if (!pem.empty() && pem[0] == '@')
            {
                if (origin != poLocal)
                {
                    // Left as it is, the text simply fails to parse as PEM.
                    LOG_W(TAG, "reference in a received certificate or key text refused");
                }
                else if (startsWith(pem, CERTSTORE_PREFIX))
                {
                    ModuleState_t& st = moduleState();
                    CertStorePemLoader_t loader = (kind == pkCertificate)
                                                      ? st._ext_certStoreLoadCertificatePemIntoString
                                                      : st._ext_certStoreLoadPrivateKeyPemIntoString;
                    std::string id = pem.substr(strlen(CERTSTORE_PREFIX));
                    std::string loaded;
                    // Cleared because a loader that reports failure may already have put something
                    // into the string.
                    if (loader == nullptr || !loader(id.c_str(), loaded))
                        loaded.clear();
                    if (loaded.empty() && why != nullptr)
                        *why = "the certificate store holds no " +
                               std::string(kind == pkCertificate ? "certificate" : "private key") + " for '" + id +
                               "'";
                    // Becomes empty when the store had nothing, and the parsers then answer null.
                    pem = loaded;
                }
                else if (startsWith(pem, FILE_PREFIX) || pem.find("://") == std::string::npos)
                {
                    const std::string path = pem.substr(startsWith(pem, FILE_PREFIX) ? strlen(FILE_PREFIX) : 1);
                    // The read reports failure only through an empty text, so errno is the sole
                    // hint at the reason. A value left over from an earlier call would produce a
                    // wrong message.
                    errno = 0;
                    pem = Utils::readTextFile(path.c_str());
                    if (pem.empty())
                    {
                        const std::string reason = errno != 0 ? strerror(errno) : "empty or not a regular file";
                        if (why != nullptr)
                            *why = "cannot read '" + path + "': " + reason;
                        else
                            LOG_E(TAG, "cannot read certificate or key file '%s': %s", path.c_str(), reason.c_str());
                    }
                }
            }

            Utils::convertDosToUnix(pem);
        }

        // Never ask a terminal for a pass phrase: an encrypted PEM simply fails to load.
        int noPassword(char*, int, int, void*)
        {
            return 0;
        }

        // Returns the first certificate in the text, owned by the caller, or null. The size check
        // is there because the BIO takes an int length. The BIO reads the string's memory without
        // copying it, so pem has to outlive it.
        X509* parseFirstCertificate(const std::string& pem)
        {
            if (pem.empty() || pem.size() > static_cast<size_t>(INT_MAX))
                return nullptr;
            OpenSsl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
            if (!bio)
                return nullptr;
            return PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr);
        }

        // Same limits and ownership as parseFirstCertificate. noPassword makes an encrypted key
        // come back as null.
        EVP_PKEY* parseFirstPrivateKey(const std::string& pem)
        {
            if (pem.empty() || pem.size() > static_cast<size_t>(INT_MAX))
                return nullptr;
            OpenSsl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
            if (!bio)
                return nullptr;
            return PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr);
        }

        // An empty answer means the text can be used; otherwise it is a phrase for the user. It
        // goes through the same resolving and parsing as a real load, so both come to the same
        // verdict.
        std::string whyLocalPemUnusable(const char* text, PemKind_t kind)
        {
            const bool isCert = (kind == pkCertificate);
            const char* what = isCert ? "PEM certificate" : "unencrypted PEM private key";
            if (text == nullptr || text[0] == 0)
                return isCert ? "no certificate given" : "no private key given";
            std::string pem(text);
            std::string why;
            resolvePemText(pem, kind, poLocal, &why);
            if (!why.empty())
                return why;
            // The holders are temporaries: the parsed object is freed again at the end of this
            // statement, and only the answer stays.
            const bool parses = isCert ? OpenSsl::X509Cert(parseFirstCertificate(pem)).get() != nullptr
                                       : OpenSsl::PKey(parseFirstPrivateKey(pem)).get() != nullptr;
            if (parses)
                return std::string();
            // Keys are read without a pass phrase: name the one that needs it for what it is.
            if (!isCert && pem.find("-----BEGIN") != std::string::npos && pem.find("ENCRYPTED") != std::string::npos)
                return (text[0] == '@') ? std::string("'") + text + "' holds a private key protected by a pass phrase"
                                        : std::string("the private key is protected by a pass phrase");
            // Only a reference is quoted. Text given directly could be key material, so it is not
            // repeated in the message.
            return (text[0] == '@') ? std::string("'") + text + "' holds no " + what
                                    : std::string("the text is not a ") + what;
        }

        // BIO_get_mem_data points into memory owned by the BIO, so the bytes are copied into a
        // string before the BIO goes away.
        std::string readMemoryBio(BIO* bio)
        {
            char* data = nullptr;
            long len = BIO_get_mem_data(bio, &data);
            if (len <= 0 || data == nullptr)
                return std::string();
            return std::string(data, static_cast<size_t>(len));
        }

        // Runs a PEM writer against a memory BIO and returns the text. A null object or a failed
        // writer gives an empty string, so callers can pass on the result of a lookup unchecked.
        template <typename T, typename W>
        std::string pemOf(T* obj, W writer)
        {
            if (obj == nullptr)
                return std::string();
            OpenSsl::Bio bio(BIO_new(BIO_s_mem()));
            if (!bio)
                return std::string();
            if (writer(bio.get(), obj) != 1)
                return std::string();
            return readMemoryBio(bio.get());
        }

        // Fits the longer OpenSSL call to the two arguments pemOf supplies. The null cipher means
        // that the key is written unencrypted.
        int writePrivateKey(BIO* bio, const EVP_PKEY* key)
        {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        }

        // A list and not a map, because a name may hold the same element several times, for
        // instance two OU entries, and their order matters.
        typedef std::vector<std::pair<std::string, std::string>> NameParts_t;

        // The one-line form of a name ("/" before each element, "=" between short name and value),
        // split at every "/" and each part at its first "=".
        std::string oneLineName(X509_NAME* name, NameParts_t* parts)
        {
            // With a null buffer OpenSSL allocates the line, and the holder frees it.
            OpenSsl::Text line((name != nullptr) ? X509_NAME_oneline(name, nullptr, 0) : nullptr);
            if (!line)
                return std::string();
            std::string text(line.get());

            if (parts != nullptr)
            {
                // "/C=DE/CN=node1" starts with an empty part, which is skipped, and then gives
                // ("C", "DE") and ("CN", "node1"). New pairs are appended; what parts already
                // holds stays.
                size_t pos = 0;
                while (pos < text.size())
                {
                    size_t next = text.find('/', pos);
                    if (next == std::string::npos)
                        next = text.size();
                    std::string part = text.substr(pos, next - pos);
                    pos = next + 1;
                    if (part.empty())
                        continue;
                    // A part without "=" is kept as a name with an empty value. Only the first "="
                    // splits, so "CN=a=b" gives the value "a=b".
                    size_t eq = part.find('=');
                    if (eq == std::string::npos)
                        parts->emplace_back(part, std::string());
                    else
                        parts->emplace_back(part.substr(0, eq), part.substr(eq + 1));
                }
            }
            return text;
        }

        // Only the first character of separator counts; null and an empty text both pass on 0.
        std::string hexWithSeparator(const uint8_t* bytes, size_t sz, const char* separator)
        {
            char sep = (separator != nullptr) ? separator[0] : 0;
            return Utils::bytesToHexStringWithSep(bytes, sz, sep);
        }
    }

    std::string whyLocalCertificateUnusable(const char* text)
    {
        return whyLocalPemUnusable(text, pkCertificate);
    }

    std::string whyLocalPrivateKeyUnusable(const char* text)
    {
        return whyLocalPemUnusable(text, pkPrivateKey);
    }

    // Changes pem in place: a local reference becomes the text it names, while a text that is no
    // reference only has its line ends converted.
    void finalizeCertPem(std::string& pem, PemOrigin_t origin)
    {
        resolvePemText(pem, pkCertificate, origin);
    }

    void finalizeKeyPem(std::string& pem, PemOrigin_t origin)
    {
        resolvePemText(pem, pkPrivateKey, origin);
    }

    // Reads the first certificate only; certificateCollectionFromPem is the one for a chain. The
    // caller frees the result with freeX509.
    X509* certificateFromPem(const char* pem, PemOrigin_t origin)
    {
        if (pem == nullptr || pem[0] == 0)
            return nullptr;
        std::string text(pem);
        finalizeCertPem(text, origin);
        return parseFirstCertificate(text);
    }

    // Returns null, not an empty collection, when no certificate could be read. Otherwise the
    // caller owns both the vector and the certificates in it, and freeX509Collection releases them
    // together.
    X509Collection_t* certificateCollectionFromPem(const char* pem, PemOrigin_t origin)
    {
        if (pem == nullptr || pem[0] == 0)
            return nullptr;

        std::string text(pem);
        finalizeCertPem(text, origin);

        X509Collection_t* rc = nullptr;
        size_t pos = 0;
        while (pos < text.size())
        {
            size_t begin = text.find(BEGIN_CERTIFICATE, pos);
            if (begin == std::string::npos)
                break;
            // Searched from the begin marker, so an end marker standing before it is not matched.
            // A block without an end stops the scan, and the certificates found so far are kept.
            size_t end = text.find(END_CERTIFICATE, begin);
            if (end == std::string::npos)
                break;
            end += strlen(END_CERTIFICATE);
            // Steps over the character behind the marker as well, normally the line end, without
            // going past the end of the text.
            pos = (end < text.size()) ? end + 1 : end;

            // Each block is parsed alone, so one that cannot be read is left out and the ones
            // after it still load.
            X509* cert = parseFirstCertificate(text.substr(begin, end - begin) + "\n");
            if (cert != nullptr)
            {
                if (rc == nullptr)
                    rc = new X509Collection_t();
                rc->push_back(cert);
            }
        }
        return rc;
    }

    // The certificate is required, and the two keys are loaded only when asked for. The out
    // pointers are set to null first and filled at the very end, so after a false they hold
    // nothing to free.
    bool loadCertificateAndKeysFromBuffers(const char* certBuffer, const char* privKeyBuffer, X509** cert,
                                           EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& errMsg,
                                           PemOrigin_t origin)
    {
        if (cert != nullptr)
            *cert = nullptr;
        if (publicKey != nullptr)
            *publicKey = nullptr;
        if (privateKey != nullptr)
            *privateKey = nullptr;

        // These cases return before any OpenSSL call and leave errMsg as it was.
        if (certBuffer == nullptr || certBuffer[0] == 0 || cert == nullptr)
            return false;

        std::string certText(certBuffer);
        finalizeCertPem(certText, origin);
        OpenSsl::X509Cert c(parseFirstCertificate(certText));
        if (!c)
        {
            errMsg = "PEM_read_bio_X509() failed";
            return false;
        }

        OpenSsl::PKey pub;
        if (publicKey != nullptr)
        {
            pub.reset(X509_get_pubkey(c.get()));
            if (!pub)
            {
                errMsg = "X509_get_pubkey() failed";
                return false;
            }
        }

        OpenSsl::PKey priv;
        // An absent or empty key text is not an error: the call can succeed with *privateKey null,
        // so a caller who needs the key has to check it.
        if (privKeyBuffer != nullptr && privKeyBuffer[0] != 0 && privateKey != nullptr)
        {
            std::string keyText(privKeyBuffer);
            finalizeKeyPem(keyText, origin);
            priv.reset(parseFirstPrivateKey(keyText));
            if (!priv)
            {
                errMsg = "PEM_read_bio_PrivateKey() failed";
                return false;
            }
        }

        *cert = c.release();
        // Ownership leaves the holders only here, after the last step that can fail.
        if (publicKey != nullptr)
            *publicKey = pub.release();
        if (privateKey != nullptr)
            *privateKey = priv.release();
        return true;
    }

    // True promises a certificate, but not a key: *privateKey stays null when the bundle has none.
    bool loadCertificateAndPrivateKeyP12FromByteArray(const ByteArray& ba, const char* password, X509** cert,
                                                      EVP_PKEY** privateKey, std::string& errMsg)
    {
        *cert = nullptr;
        *privateKey = nullptr;

        OpenSsl::Pkcs12 p12;
        // Data that is missing, empty or too long for an int length skips the parse and is
        // reported like a blob that is not PKCS12.
        if (ba.getBuffer() != nullptr && ba.getSize() > 0 && ba.getSize() <= static_cast<size_t>(INT_MAX))
        {
            OpenSsl::Bio bio(BIO_new_mem_buf(ba.getBuffer(), static_cast<int>(ba.getSize())));
            if (bio)
                p12.reset(d2i_PKCS12_bio(bio.get(), nullptr));
        }
        if (!p12)
        {
            errMsg = "d2i_PKCS12_bio() failed";
            return false;
        }

        // Old entries are dropped so that the reason peeked at further down belongs to this parse.
        ERR_clear_error();
        EVP_PKEY* parsedKey = nullptr;
        X509* parsedCert = nullptr;
        bool ok = PKCS12_parse(p12.get(), password, &parsedKey, &parsedCert, nullptr) == 1;
        // The holders take over both pointers whatever the result was, so all later returns free
        // them.
        OpenSsl::PKey key(parsedKey);
        OpenSsl::X509Cert c(parsedCert);
        // PKCS12_parse hands out as its certificate only the one that matches the private key. In
        // a bundle without such a match, the certificates are reachable only through the CA stack,
        // so a second parse collects it. The key from the first parse is the one kept.
        if (ok && !c)
        {
            EVP_PKEY* ignoredKey = nullptr;
            X509* ignoredCert = nullptr;
            STACK_OF(X509)* caCerts = nullptr;
            ok = PKCS12_parse(p12.get(), password, &ignoredKey, &ignoredCert, &caCerts) == 1;
            OpenSsl::PKey ignoredKeyHolder(ignoredKey);
            OpenSsl::X509Cert ignoredCertHolder(ignoredCert);
            OpenSsl::X509Stack ca(caCerts);
            // Popping takes the certificate off the stack, which leaves c as its single owner when
            // the stack is freed.
            if (ok && ca && sk_X509_num(ca.get()) > 0)
                c.reset(sk_X509_pop(ca.get()));
        }

        // A blob without any certificate is no certificate and key pair.
        if (!ok || !c)
        {
            // OpenSSL's first reason tells a wrong password from a cipher this build does not read
            // (such as the RC2 of bundles exported with -legacy).
            errMsg = "PKCS12_parse() failed";
            unsigned long reason = ERR_peek_error();
            const char* reasonText = (reason != 0) ? ERR_reason_error_string(reason) : nullptr;
            if (reasonText != nullptr)
                errMsg += std::string(": ") + reasonText;
            ERR_clear_error();
            return false;
        }

        *cert = c.release();
        *privateKey = key.release();
        return true;
    }

    std::string pemFromCertificate(X509* cert)
    {
        return pemOf<X509>(cert, PEM_write_bio_X509);
    }

    std::string pemFromPublicKey(EVP_PKEY* key)
    {
        return pemOf<EVP_PKEY>(key, PEM_write_bio_PUBKEY);
    }

    // The text holds the key unencrypted.
    std::string pemFromPrivateKey(EVP_PKEY* key)
    {
        return pemOf<EVP_PKEY>(key, writePrivateKey);
    }

    // X509_get_pubkey gives a reference of its own: the caller frees it with freeKey, and it stays
    // valid after the certificate is freed.
    EVP_PKEY* getPublicKeyOfCertificate(X509* cert)
    {
        return (cert != nullptr) ? X509_get_pubkey(cert) : nullptr;
    }

    // elementName is the short name as it stands in the one-line form, such as "CN", compared with
    // regard to case. With several elements of that name the first one wins, and an empty text
    // means that there is none or that its value is empty.
    std::string getCertificateSubjectFieldValueByElementName(X509* cert, const char* elementName)
    {
        if (cert == nullptr || elementName == nullptr)
            return std::string();

        NameParts_t parts;
        oneLineName(X509_get_subject_name(cert), &parts);
        for (const auto& p : parts)
        {
            if (p.first == elementName)
                return p.second;
        }
        return std::string();
    }

    // Gives the serial as hex, highest byte first: 4660 is 0x1234 and becomes "12:34" with ":" as
    // separator.
    std::string getCertificateSerial(X509* cert, const char* separator)
    {
        if (cert == nullptr)
            return std::string();

        OpenSsl::BigNum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
        if (!bn)
            return std::string();

        std::string rc;
        // A serial of 0 has no bits and therefore no bytes; the result is then an empty text.
        if (BN_num_bits(bn.get()) > 0)
        {
            std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn.get())));
            int n = BN_bn2bin(bn.get(), bytes.data());
            if (n > 0)
                rc = hexWithSeparator(bytes.data(), static_cast<size_t>(n), separator);
        }
        return rc;
    }

    // SHA-1 over the whole encoded certificate, so the text stands for 20 bytes.
    std::string getCertificateFingerprint(X509* cert, const char* separator)
    {
        if (cert == nullptr)
            return std::string();

        uint8_t md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (X509_digest(cert, EVP_sha1(), md, &n) != 1)
            return std::string();
        return hexWithSeparator(md, n, separator);
    }

    // Gives the time in OpenSSL's readable form. result is changed only on success.
    bool convert_ASN1TIME(const ASN1_TIME* t, std::string& result)
    {
        if (t == nullptr)
            return false;
        OpenSsl::Bio bio(BIO_new(BIO_s_mem()));
        if (!bio || ASN1_TIME_print(bio.get(), t) != 1)
            return false;

        std::string printed = readMemoryBio(bio.get());
        // Keeps the first line, at most 255 characters long.
        size_t eol = printed.find('\n');
        if (eol != std::string::npos)
            printed.resize(eol);
        if (printed.size() > 255)
            printed.resize(255);
        result = printed;
        return true;
    }

    // A null certificate and a start time that cannot be read both count as not yet valid, so
    // neither can come out as cdOk.
    CertificateDateValidity_t checkCertificateDateValidity(X509* cert)
    {
        if (cert == nullptr)
            return cdNotYetValid;

        // The comparison is negative when the time lies in the past or is now, positive when it is
        // still to come, and 0 on an error. For the start date, 0 is therefore treated like a
        // future date.
        int cmp = X509_cmp_current_time(X509_get0_notBefore(cert));
        if (cmp >= 0)
            return cdNotYetValid;

        // Only a clearly positive answer passes; an end date that cannot be read gives 0 and is
        // reported as expired.
        if (X509_cmp_current_time(X509_get0_notAfter(cert)) > 0)
            return cdOk;
        return cdExpired;
    }

    // True when X509_check_ca answers 1, which it does for a certificate whose basic constraints
    // mark it as a CA, or when the certificate can count as its own issuer. The second test also
    // covers old self-issued certificates without that extension.
    bool isCertRootCa(X509* cert)
    {
        if (cert == nullptr)
            return false;
        return X509_check_ca(cert) == 1 || X509_check_issued(cert, cert) == X509_V_OK;
    }

    // Returns the value of the first element with exactly this name. An element with an empty
    // value looks the same as a missing one.
    std::string elementValueOf(const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
                               const char* elementName)
    {
        if (elementName == nullptr)
            return std::string();
        for (const auto& e : elements)
        {
            if (e.name == elementName)
                return e.value;
        }
        return std::string();
    }

    // The elements are appended to the lists in cd, so it should come in fresh; a reused one would
    // mix the names of two certificates.
    bool getCertificateDescriptor(X509* cert, ConfigurationObjects::CertificateDescriptor& cd)
    {
        if (cert == nullptr)
            return false;

        NameParts_t parts;
        cd.subject = oneLineName(X509_get_subject_name(cert), &parts);
        for (const auto& p : parts)
        {
            ConfigurationObjects::CertificateSubjectElement e;
            e.name = p.first;
            e.value = p.second;
            cd.subjectElements.push_back(e);
        }

        // oneLineName appends, so without this the subject's parts would turn up again among the
        // issuer's.
        parts.clear();
        cd.issuer = oneLineName(X509_get_issuer_name(cert), &parts);
        for (const auto& p : parts)
        {
            ConfigurationObjects::CertificateSubjectElement e;
            e.name = p.first;
            e.value = p.second;
            cd.issuerElements.push_back(e);
        }

        // Checks whether the certificate fits as its own issuer by its names and extensions; the
        // signature itself is not verified here.
        cd.selfSigned = X509_check_issued(cert, cert) == X509_V_OK;
        // The encoded version counts from 0, so a v3 certificate stores 2 and is shown as 3.
        cd.version = static_cast<int32_t>(X509_get_version(cert) + 1);
        convert_ASN1TIME(X509_get0_notBefore(cert), cd.notBefore);
        convert_ASN1TIME(X509_get0_notAfter(cert), cd.notAfter);
        cd.serial = getCertificateSerial(cert, ":");
        cd.fingerprint = getCertificateFingerprint(cert, ":");
        cd.certificatePem = pemFromCertificate(cert);

        // If the public key cannot be read, pub is empty and publicKeyPem becomes an empty text;
        // the other fields are still good and the call returns true.
        OpenSsl::PKey pub(X509_get_pubkey(cert));
        cd.publicKeyPem = pemFromPublicKey(pub.get());
        return true;
    }

    // A short text for logs and people. The PEM texts and the single name elements are left out.
    std::string getCertificateDescriptor(X509* cert)
    {
        ConfigurationObjects::CertificateDescriptor cd;
        if (!getCertificateDescriptor(cert, cd))
            return "null certificate";

        std::string rc;
        rc += "subject..........: [" + cd.subject + "]\n";
        rc += "issuer...........: [" + cd.issuer + "]\n";
        rc += std::string("selfSigned.......: [") + (cd.selfSigned ? "1" : "0") + "]\n";
        rc += "version..........: [" + std::to_string(cd.version) + "]\n";
        rc += "notBefore........: [" + cd.notBefore + "]\n";
        rc += "notAfter.........: [" + cd.notAfter + "]\n";
        rc += "serial...........: [" + cd.serial + "]\n";
        rc += "fingerprint......: [" + cd.fingerprint + "]";
        return rc;
    }

    // When loading fails, the error text is returned in place of the description, so the result
    // alone does not tell success from failure.
    std::string getCertificateDescriptor(const char* pemBuffer, PemOrigin_t origin)
    {
        X509* loaded = nullptr;
        std::string errMsg;
        if (!loadCertificateAndKeysFromBuffers(pemBuffer, nullptr, &loaded, nullptr, nullptr, errMsg, origin))
            return errMsg;
        OpenSsl::X509Cert cert(loaded);
        return getCertificateDescriptor(cert.get());
    }

    // The holder takes ownership and frees the certificate when the function returns, so the
    // caller's pointer must not be used afterwards.
    void freeX509(X509* cert)
    {
        OpenSsl::X509Cert owned(cert);
    }

    void freeKey(EVP_PKEY* key)
    {
        OpenSsl::PKey owned(key);
    }

    // Frees the certificates but keeps the vector, which can be filled again.
    void clearX509Collection(X509Collection_t* collection)
    {
        if (collection == nullptr)
            return;
        for (X509* c : *collection)
            OpenSsl::X509Cert owned(c);
        collection->clear();
    }

    // Accepts null: clearX509Collection returns at once, and deleting a null pointer does nothing.
    void freeX509Collection(X509Collection_t* collection)
    {
        clearX509Collection(collection);
        delete collection;
    }
}
