#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

// Owning holders for OpenSSL handles: the handle is freed when the holder goes, on every path.
// Hand a handle to OpenSSL (a call that takes ownership) with release().
namespace OpenSsl
{
    template <typename T, void (*Free)(T*)>
    struct Deleter
    {
        void operator()(T* p) const
        {
            Free(p);
        }
    };

    template <typename T, void (*Free)(T*)>
    using Holder = std::unique_ptr<T, Deleter<T, Free>>;

    using Ssl = Holder<SSL, SSL_free>;
    using SslCtx = Holder<SSL_CTX, SSL_CTX_free>;
    using X509Cert = Holder<X509, X509_free>;
    using X509Store = Holder<X509_STORE, X509_STORE_free>;
    using X509StoreCtx = Holder<X509_STORE_CTX, X509_STORE_CTX_free>;
    using X509Extension = Holder<X509_EXTENSION, X509_EXTENSION_free>;
    using GeneralNames = Holder<GENERAL_NAMES, GENERAL_NAMES_free>;
    using PKey = Holder<EVP_PKEY, EVP_PKEY_free>;
    using PKeyCtx = Holder<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
    using MdCtx = Holder<EVP_MD_CTX, EVP_MD_CTX_free>;
    using CipherCtx = Holder<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
    using EncoderCtx = Holder<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
    using Pkcs12 = Holder<PKCS12, PKCS12_free>;
    using BigNum = Holder<BIGNUM, BN_free>;

    // Bytes OpenSSL handed out (ASN1_STRING_to_UTF8 and the like).
    inline void freeBytes(unsigned char* p)
    {
        OPENSSL_free(p);
    }
    using Bytes = Holder<unsigned char, freeBytes>;

    inline void freeBio(BIO* b)
    {
        BIO_free(b);                    // BIO_free answers an int the holder has no use for
    }
    using Bio = Holder<BIO, freeBio>;
    using BioMethod = Holder<BIO_METHOD, BIO_meth_free>;

    // Memory OpenSSL allocated for the caller: a one-line name, a DER encoding.
    template <typename T>
    inline void freeMemory(T* p)
    {
        OPENSSL_free(p);
    }
    using Text = Holder<char, freeMemory<char>>;
    using Der = Holder<unsigned char, freeMemory<unsigned char>>;

    using Conf = Holder<CONF, NCONF_free>;

    // A certificate stack that owns its certificates (freed with it) ...
    inline void freeCertsAndStack(STACK_OF(X509)* s)
    {
        sk_X509_pop_free(s, X509_free);
    }
    using X509Stack = Holder<STACK_OF(X509), freeCertsAndStack>;

    // ... and one that only borrows them (the stack goes, the certificates stay).
    inline void freeStackOnly(STACK_OF(X509)* s)
    {
        sk_X509_free(s);
    }
    using X509StackView = Holder<STACK_OF(X509), freeStackOnly>;
}
