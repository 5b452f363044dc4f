/*
 * Keeps a store of trusted root certificates in the module state and copies its contents into
 * other stores or into PEM text. Both append functions take the cache mutex, let refreshCache()
 * reuse or rebuild the store, then walk a stack of certificates taken from it. setCaBundles()
 * changes just the list of locations, under the same mutex, so a new list takes effect at the next
 * rebuild and not in a store that is still cached.
 */
#include "CryptoTls.h"

#include "CryptoModuleState.h"
#include "Log.h"
#include "PlatformServices.h"
#include "UtilsClock.h"

#include <openssl/x509.h>

namespace Crypto
{
    namespace
    {
        // The age test is a strict greater-than: a store built at tick 1000 still serves at 61000
        // and is dropped at 61001.
        constexpr uint64_t CA_CACHE_MAX_AGE_MS = 60000;

        // Brings the cache up to date; the caller holds the cache mutex. False when no cache exists
        // afterwards. fn names the caller in the log lines.
        bool refreshCache(ModuleState_t& st, const char* fn)
        {
            uint64_t now = Utils::getTickMs();
            if (st._cachedCaCertStore && now - st._cachedCaCertStoreLastRebuildTime > CA_CACHE_MAX_AGE_MS)
            {
                LOG_D(TAG, "%s cache expired - will rebuild", fn);
                st._cachedCaCertStore.reset();
            }
            if (st._cachedCaCertStore)
            {
                LOG_D(TAG, "%s using cached store", fn);
                return true;
            }

            // This time matters only while a store exists. A failed rebuild leaves none, so the
            // next call tries again at once.
            st._cachedCaCertStoreLastRebuildTime = now;
            LOG_D(TAG, "%s rebuilding cache", fn);
            OpenSsl::X509Store store(X509_STORE_new());
            if (!store)
            {
                LOG_E(TAG, "%s: X509_STORE_new failed", fn);
                return false;
            }
            // An empty list serves until setCaBundles() has created the real one.
            std::vector<std::string> none;
            int added = PlatformAddTrustedRootCertificates(
                store.get(), (st._systemCaBundles != nullptr) ? st._systemCaBundles : &none);
            // The new store is still local here, so returning frees it and a store without roots
            // is never cached.
            if (added < 1)
            {
                LOG_W(TAG, "%s failed to cache any root CA certificates", fn);
                return false;
            }
            LOG_D(TAG, "%s cached %d root CA certificates/bundles", fn, added);
            st._cachedCaCertStore = std::move(store);
            return true;
        }

        // The certificates of the cached store, each with a reference of its own.
        OpenSsl::X509Stack cachedCertificates(ModuleState_t& st)
        {
            return OpenSsl::X509Stack(X509_STORE_get1_all_certs(st._cachedCaCertStore.get()));
        }
    }

    // Null asks the platform for its default locations, while an empty vector leaves the list
    // empty.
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
        OpenSsl::X509Stack certs = cachedCertificates(st);
        // A null stack adds nothing. X509_STORE_add_cert takes a reference of its own, so the
        // added certificates outlive the stack.
        for (int i = 0; certs && i < sk_X509_num(certs.get()); i++)
        {
            X509_STORE_add_cert(store, sk_X509_value(certs.get(), i));
        }
    }

    void appendCachedCaCertificatesAsPem(std::string& caBundle)
    {
        ModuleState_t& st = moduleState();
        std::lock_guard<std::mutex> g(st._cachedCaCertStoreMutex);
        if (!refreshCache(st, "appendCachedCaCertificatesAsPem"))
        {
            return;
        }
        OpenSsl::X509Stack certs = cachedCertificates(st);
        for (int i = 0; certs && i < sk_X509_num(certs.get()); i++)
        {
            std::string pem = pemFromCertificate(sk_X509_value(certs.get(), i));
            // Skipped before the separator is written, so a certificate without PEM text leaves no
            // blank line.
            if (pem.empty())
            {
                continue;
            }
            // The newline goes in only when text precedes it: an empty bundle starts directly with
            // its first certificate.
            if (!caBundle.empty())
            {
                caBundle += "\n";
            }
            caBundle += pem;
        }
    }
}
