#include "CryptoTls.h"

#include "CryptoModuleState.h"
#include "ILogger.h"
#include "PlatformServices.h"
#include "UtilsClock.h"

#include <openssl/x509.h>

namespace Crypto
{
    namespace
    {
        constexpr uint64_t CA_CACHE_MAX_AGE_MS = 60000;

        // Brings the cache up to date; the caller holds the cache mutex. False when no cache exists
        // afterwards. fn names the caller in the log lines.
        bool refreshCache(ModuleState_t& st, const char* fn)
        {
            uint64_t now = Utils::getTickMs();
            if (st._cachedCaCertStore != nullptr && now - st._cachedCaCertStoreLastRebuildTime > CA_CACHE_MAX_AGE_MS)
            {
                if (g_logger) g_logger->d(TAG, "%s cache expired - will rebuild", fn);
                X509_STORE_free(st._cachedCaCertStore);
                st._cachedCaCertStore = nullptr;
            }
            if (st._cachedCaCertStore != nullptr)
            {
                if (g_logger) g_logger->d(TAG, "%s using cached store", fn);
                return true;
            }

            st._cachedCaCertStoreLastRebuildTime = now;
            if (g_logger) g_logger->d(TAG, "%s rebuilding cache", fn);
            X509_STORE* store = X509_STORE_new();
            if (store == nullptr)
            {
                if (g_logger) g_logger->e(TAG, "%s: X509_STORE_new failed", fn);
                return false;
            }
            std::vector<std::string> none;
            int added = PlatformAddTrustedRootCertificates(
                store, (st._systemCaBundles != nullptr) ? st._systemCaBundles : &none);
            if (added < 1)
            {
                if (g_logger) g_logger->w(TAG, "%s failed to cache any root CA certificates", fn);
                X509_STORE_free(store);
                return false;
            }
            if (g_logger) g_logger->d(TAG, "%s cached %d root CA certificates/bundles", fn, added);
            st._cachedCaCertStore = store;
            return true;
        }

        // The certificates of the cached store, each with a reference of its own.
        STACK_OF(X509)* cachedCertificates(ModuleState_t& st)
        {
            return X509_STORE_get1_all_certs(st._cachedCaCertStore);
        }
    }

    void setCaBundles(const std::vector<std::string>* caBundles)
    {
        ModuleState_t& st = moduleState();
        std::lock_guard<std::mutex> g(st._cachedCaCertStoreMutex);
        if (st._systemCaBundles == nullptr)
        {
            st._systemCaBundles = new std::vector<std::string>();
        }
        st._systemCaBundles->clear();
        if (caBundles == nullptr)
        {
            PlatformSetDefaultTrustedRootCertificateLocations(st._systemCaBundles);
        }
        else
        {
            *st._systemCaBundles = *caBundles;
        }
    }

    void appendCachedCaCertificates(X509_STORE* store)
    {
        if (store == nullptr)
        {
            return;
        }
        ModuleState_t& st = moduleState();
        std::lock_guard<std::mutex> g(st._cachedCaCertStoreMutex);
        if (!refreshCache(st, "appendCachedCaCertificates"))
        {
            return;
        }
        STACK_OF(X509)* certs = cachedCertificates(st);
        for (int i = 0; certs != nullptr && i < sk_X509_num(certs); i++)
        {
            X509_STORE_add_cert(store, sk_X509_value(certs, i));
        }
        sk_X509_pop_free(certs, X509_free);
    }

    void appendCachedCaCertificatesAsPem(std::string& caBundle)
    {
        ModuleState_t& st = moduleState();
        std::lock_guard<std::mutex> g(st._cachedCaCertStoreMutex);
        if (!refreshCache(st, "appendCachedCaCertificatesAsPem"))
        {
            return;
        }
        STACK_OF(X509)* certs = cachedCertificates(st);
        for (int i = 0; certs != nullptr && i < sk_X509_num(certs); i++)
        {
            std::string pem = pemFromCertificate(sk_X509_value(certs, i));
            if (pem.empty())
            {
                continue;
            }
            if (!caBundle.empty())
            {
                caBundle += "\n";
            }
            caBundle += pem;
        }
        sk_X509_pop_free(certs, X509_free);
    }
}
