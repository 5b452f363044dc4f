/*
 * Builds an X.509 certificate in memory, signs it with a key generated in the same call, and hands
 * both back as PEM text. One success flag runs through the whole sequence, so the first OpenSSL
 * call that fails skips the later ones and both output strings end up empty. The order matters:
 * the subject and public key go in before the extensions, and the signature comes last because it
 * covers everything set before it. Key, certificate and memory BIOs sit in holders that release
 * them on every return path.
 */
#include "CryptoCertificates.h"

#include "OpenSslHolders.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Crypto
{
    namespace
    {
        bool addExtension(X509* cert, int nid, const std::string& value)
        {
            // The certificate is passed as both issuer and subject because it signs itself. The
            // "hash" value of the subject key identifier is computed from the subject's public
            // key, so that key must already be set when this runs.
            X509V3_CTX ctx;
            X509V3_set_ctx_nodb(&ctx);
            X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
            OpenSsl::X509Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
            // X509_add_ext stores a copy, so the holder still frees its own extension; -1 appends
            // it after the existing ones.
            return ext && X509_add_ext(cert, ext.get(), -1) == 1;
        }

        std::string bioText(BIO* bio)
        {
            char* data = nullptr;
            // The BIO keeps ownership of the memory behind data, so the text is copied out before
            // the BIO is freed.
            long n = BIO_get_mem_data(bio, &data);
            return (n > 0 && data != nullptr) ? std::string(data, static_cast<size_t>(n)) : std::string();
        }

        bool randomSerial(X509* cert)
        {
            unsigned char bytes[16];
            if (RAND_bytes(bytes, sizeof(bytes)) != 1)
            {
                return false;
            }
            // A DER integer with its top bit set reads as negative, so that bit is cleared. A
            // first byte of 0x9C becomes 0x1C here and 0x5C after the next line, which keeps the
            // serial at 16 bytes.
            bytes[0] &= 0x7F;       // positive
            bytes[0] |= 0x40;       // and of full length
            OpenSsl::BigNum bn(BN_bin2bn(bytes, sizeof(bytes), nullptr));
            return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
        }
    }

    bool createSelfSignedIdentity(const char* commonName, const std::vector<std::string>& dnsNames,
                                  const std::vector<std::string>& ipAddresses, int validDays, std::string& certPem,
                                  std::string& keyPem)
    {
        certPem.clear();
        keyPem.clear();
        if (commonName == nullptr || commonName[0] == 0 || validDays < 1)
        {
            return false;
        }

        OpenSsl::PKey keyHolder(EVP_EC_gen("P-256"));
        OpenSsl::X509Cert certHolder(X509_new());
        OpenSsl::Bio certBio(BIO_new(BIO_s_mem()));
        OpenSsl::Bio keyBio(BIO_new(BIO_s_mem()));
        EVP_PKEY* key = keyHolder.get();
        X509* cert = certHolder.get();
        bool ok = key != nullptr && cert != nullptr && certBio && keyBio;

        ok = ok && X509_set_version(cert, X509_VERSION_3) == 1 && randomSerial(cert);
        // Both offsets count in seconds from now. With validDays 30 the end is 2592000 seconds
        // ahead, so the whole span is 30 days and one hour.
        ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
             X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(validDays) * 86400) != nullptr;
        if (ok)
        {
            // This pointer refers to the name inside the certificate, so the CN entry changes the
            // certificate directly. The issuer is a copy of it and must be set after the CN is in.
            // OpenSSL limits a CN to 64 characters, so a longer commonName ends in false.
            X509_NAME* name = X509_get_subject_name(cert);
            ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1 &&
                 X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1;
        }
        // Entries are joined with commas in OpenSSL's extension syntax: the DNS names a and b give
        // "DNS:a,DNS:b". With both lists empty the text stays empty and the extension is left out.
        std::string san;
        for (const std::string& d : dnsNames)
        {
            san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
        }
        for (const std::string& ip : ipAddresses)
        {
            san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
        }
        ok = ok && addExtension(cert, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(cert, NID_key_usage, "critical,digitalSignature,keyAgreement");
        ok = ok && addExtension(cert, NID_ext_key_usage, "serverAuth,clientAuth");
        ok = ok && addExtension(cert, NID_subject_key_identifier, "hash");
        ok = ok && (san.empty() || addExtension(cert, NID_subject_alt_name, san));
        // X509_sign returns the signature length on success, hence the test for more than zero.
        ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
        ok = ok && PEM_write_bio_X509(certBio.get(), cert) == 1 &&
             PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (ok)
        {
            certPem = bioText(certBio.get());
            keyPem = bioText(keyBio.get());
            ok = !certPem.empty() && !keyPem.empty();
        }
        if (!ok)
        {
            certPem.clear();
            keyPem.clear();
        }
        // Empties the calling thread's whole OpenSSL error queue, on success too, so a caller
        // learns of a failure only through the return value.
        ERR_clear_error();
        return ok;
    }
}
