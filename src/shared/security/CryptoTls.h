#pragma once

#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "CryptoCertificates.h"

class ByteArray;

// The trust side of Crypto: the cached trusted roots, verification against configured certificates
// and TLS contexts. Every store, stack or context returned belongs to the caller.
namespace Crypto
{
    // Replaces the CA bundle locations; null restores the platform's defaults. Takes effect at the
    // next rebuild of the root cache.
    void setCaBundles(const std::vector<std::string>* caBundles);

    // Adds every cached trusted root to store; the cache is rebuilt when older than a minute.
    void appendCachedCaCertificates(X509_STORE* store);
    void appendCachedCaCertificatesAsPem(std::string& caBundle);

    // Self-signed peers (a self-signed leaf, or a chain ending in an untrusted self-signed root) are
    // refused unless the store allows them, which mirrors the far end's allowSelfSignedCertificates.
    // For a TLS context that uses x509_verification_callback, set it on SSL_CTX_get_cert_store.
    void setStoreAllowsSelfSigned(X509_STORE* store, bool allow);
    bool storeAllowsSelfSigned(X509_STORE* store);

    // A store that trusts the configured CA certificates of collection (each that is a CA or issued
    // by itself) and nothing else; the other configured certificates go onto an untrusted stack.
    // Only an empty collection trusts the cached platform roots instead. The stack borrows the
    // collection's certificates: free it with sk_X509_free.
    bool getVerificationStoreForCollection(const X509Collection_t* collection, std::string* errMsg,
                                           X509_STORE** rcStore, STACK_OF(X509)** rcStack,
                                           bool allowSelfSigned = false);

    // Verifies cert against the configured collection (or the given store and stack). presented are
    // the certificates the far end sent with it: they only ever serve as untrusted intermediates.
    bool isCertVerifiedByCollection(X509* cert, const X509Collection_t* collection, std::string* errMsg,
                                    X509_STORE* storeToUse, STACK_OF(X509)* stackToUse,
                                    const X509Collection_t* presented = nullptr, bool allowSelfSigned = false);

    // The verify callback of these stores; usable with SSL_CTX_set_verify as well. Accepts what
    // OpenSSL refuses only for errors of form and of time.
    int x509_verification_callback(int ok, X509_STORE_CTX* ctx);

    // A TLS context for method, never below TLS 1.2 (TLS 1.3 with the FIPS groups and suites while
    // the FIPS provider is active); null on failure.
    SSL_CTX* createSslCtx(const SSL_METHOD* method);

    bool loadTlsCtxCertificateFromBuffers(SSL_CTX* ctx, const char* certBuffer, const char* privKeyBuffer,
                                          std::string& errMsg);
    bool loadTlsCtxCertificateP12FromByteArray(SSL_CTX* ctx, const ByteArray& ba, const char* password,
                                               std::string& errMsg);
}
