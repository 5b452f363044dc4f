#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

// Certificates built in memory for the trust tests, where dates and CA markings must be exact.
namespace TlsTest
{
    struct Cert
    {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        std::string pem;
        std::string keyPem;

        Cert() = default;
        Cert(const Cert&) = delete;
        Cert& operator=(const Cert&) = delete;
        ~Cert();
    };

    struct CertParams
    {
        const char* cn;
        const Cert* issuer = nullptr;   // null: self-signed
        bool ca = false;
        long notBeforeOffset = -3600;   // seconds from now
        long notAfterOffset = 30L * 86400L;
    };

    std::unique_ptr<Cert> make(const CertParams& params);
}
