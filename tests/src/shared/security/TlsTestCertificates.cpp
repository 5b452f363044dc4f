/*
 * Builds X.509 certificates with fresh P-256 keys in memory, signed either by themselves or by a
 * certificate made earlier. make() fills in the fields, adds the extensions, signs, and then
 * stores PEM text of both certificate and key beside the OpenSSL objects, which the returned Cert
 * frees. Serial numbers come from one counter shared by all calls.
 */
#include "TlsTestCertificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace TlsTest
{
    namespace
    {
        long g_serial = 100;

        void addExtension(X509* cert, X509* issuer, int nid, const char* value)
        {
            X509V3_CTX ctx;
            X509V3_set_ctx_nodb(&ctx);
            // The "hash" and "keyid" values are worked out from the subject and issuer given here,
            // so both must already hold their public keys.
            X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            if (ext != nullptr)
            {
                X509_add_ext(cert, ext, -1);
                X509_EXTENSION_free(ext);
            }
        }

        std::string toPem(X509* cert)
        {
            BIO* bio = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(bio, cert);
            char* data = nullptr;
            long len = BIO_get_mem_data(bio, &data);
            // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is
            // freed.
            std::string s(data, static_cast<size_t>(len));
            BIO_free(bio);
            return s;
        }

        std::string keyToPem(EVP_PKEY* key)
        {
            BIO* bio = BIO_new(BIO_s_mem());
            PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
            char* data = nullptr;
            long len = BIO_get_mem_data(bio, &data);
            std::string s(data, static_cast<size_t>(len));
            BIO_free(bio);
            return s;
        }
    }

    Cert::~Cert()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    std::unique_ptr<Cert> make(const CertParams& params)
    {
        std::unique_ptr<Cert> c(new Cert());
        c->key = EVP_EC_gen("P-256");
        c->cert = X509_new();
        X509* x = c->cert;
        // Versions are stored counting from zero, so 2 means X.509 v3, the version that allows
        // extensions.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), g_serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), params.notBeforeOffset);
        X509_gmtime_adj(X509_getm_notAfter(x), params.notAfterOffset);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(params.cn), -1, -1, 0);
        // Without an issuer the certificate names itself as issuer and is signed with its own key.
        X509* issuerCert = (params.issuer != nullptr) ? params.issuer->cert : x;
        EVP_PKEY* issuerKey = (params.issuer != nullptr) ? params.issuer->key : c->key;
        X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
        X509_set_pubkey(x, c->key);

        addExtension(x, issuerCert, NID_basic_constraints, params.ca ? "critical,CA:TRUE" : "CA:FALSE");
        addExtension(x, issuerCert, NID_key_usage,
                     params.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
        addExtension(x, issuerCert, NID_subject_key_identifier, "hash");
        if (params.issuer != nullptr)
        {
            // This copies the issuer's subject key identifier, which make() gave the issuer when
            // it was built.
            addExtension(x, issuerCert, NID_authority_key_identifier, "keyid");
        }

        // The signature covers every field and extension, so anything set after this point would
        // invalidate it.
        X509_sign(x, issuerKey, EVP_sha256());
        c->pem = toPem(x);
        c->keyPem = keyToPem(c->key);
        return c;
    }
}
