#include "PlatformServices.h"
#include "PlatformHostHooks.h"

#include "Log.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
    constexpr const char* TAG = "Sys";

    // Debian's bundle of the roots the system trusts, one PEM block after another.
    constexpr const char* DEFAULT_TRUSTED_ROOT_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

    constexpr const char* PEM_BEGIN = "-----BEGIN CERTIFICATE-----";
    constexpr const char* PEM_END = "-----END CERTIFICATE-----";

    // Caps what a location may make us read: a bundle is a few hundred kilobytes.
    constexpr long MAX_BUNDLE_BYTES = 64L * 1024L * 1024L;

    // This layer sits below the security library and its holders: a holder of its own for the one
    // handle it keeps.
    using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

    // The first PEM certificate of the text, or null.
    Certificate readCertificate(const char* text, size_t size)
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text, static_cast<int>(size)), &BIO_free);
        return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    }

    bool readWholeFile(const std::string& path, std::string& out)
    {
        FILE* fp = fopen(path.c_str(), "rb");
        if (fp == nullptr)
        {
            return false;
        }
        bool ok = false;
        if (fseek(fp, 0, SEEK_END) == 0)
        {
            long size = ftell(fp);
            if (size >= 0 && size <= MAX_BUNDLE_BYTES && fseek(fp, 0, SEEK_SET) == 0)
            {
                out.resize(static_cast<size_t>(size));
                ok = (size == 0) || fread(&out[0], 1, out.size(), fp) == out.size();
            }
        }
        fclose(fp);
        return ok;
    }

    // Adds every certificate block of the text that parses; a damaged block is skipped.
    int addPemBundle(X509_STORE* store, const std::string& text)
    {
        int added = 0;
        size_t pos = 0;
        while ((pos = text.find(PEM_BEGIN, pos)) != std::string::npos)
        {
            size_t end = text.find(PEM_END, pos);
            if (end == std::string::npos)
            {
                break;
            }
            end += strlen(PEM_END);
            Certificate cert = readCertificate(text.data() + pos, end - pos);
            if (cert)
            {
                // The count is of certificates that parsed: a root listed twice is still one found.
                X509_STORE_add_cert(store, cert.get());
                added++;
            }
            pos = end;
        }
        return added;
    }
}

extern "C" void PlatformSetDefaultTrustedRootCertificateLocations(std::vector<std::string>* locations)
{
    if (locations != nullptr)
    {
        locations->push_back(DEFAULT_TRUSTED_ROOT_BUNDLE);
    }
}

namespace
{
    // Each text the host gives is one certificate; a text that does not parse is skipped.
    int addHostRoots(X509_STORE* store, const std::vector<std::string>& pems)
    {
        int added = 0;
        for (const std::string& pem : pems)
        {
            Certificate cert = readCertificate(pem.data(), pem.size());
            if (cert)
            {
                X509_STORE_add_cert(store, cert.get());
                added++;
            }
        }
        LOG_D(TAG, "%d of %zu trusted root certificates from the host", added, pems.size());
        ERR_clear_error();
        return added;
    }
}

extern "C" int PlatformAddTrustedRootCertificates(X509_STORE* store, std::vector<std::string>* locations)
{
    if (store == nullptr)
    {
        return 0;
    }
    const PlatformHostHooks_t hooks = PlatformGetHostHooks();
    if (hooks.getTrustedRootCertificates != nullptr)
    {
        return addHostRoots(store, hooks.getTrustedRootCertificates());
    }
    if (locations == nullptr)
    {
        return 0;
    }
    int added = 0;
    for (const std::string& location : *locations)
    {
        std::string text;
        if (!readWholeFile(location, text))
        {
            LOG_W(TAG, "cannot read trusted root bundle '%s'", location.c_str());
            continue;
        }
        int n = addPemBundle(store, text);
        LOG_D(TAG, "%d trusted root certificates from '%s'", n, location.c_str());
        added += n;
    }
    ERR_clear_error();
    return added;
}
