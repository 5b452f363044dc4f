/*
 * Tests how root certificates get from bundle files into an OpenSSL store, and when the cached
 * copy is reused. The suite writes one bundle with a root, a damaged block and an intermediate,
 * and each test starts from a crypto service initialized anew. One test calls the platform hooks
 * directly; the others go through Crypto::setCaBundles and use the module state, certificate
 * counts and log lines to tell a cache hit from a rebuild.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "Crypto.h"
#include "CryptoModuleState.h"
#include "CryptoTls.h"
#include "PlatformServices.h"
#include "SecurityTestSupport.h"
#include "TlsTestCertificates.h"

using namespace SecurityTest;

namespace
{
    int certificateCount(X509_STORE* store)
    {
        // The get1 call returns a new stack holding its own reference to each certificate, so both
        // the stack and the references must be released; the store keeps its own. Freeing a null
        // stack does nothing.
        STACK_OF(X509)* all = X509_STORE_get1_all_certs(store);
        int n = (all != nullptr) ? sk_X509_num(all) : 0;
        sk_X509_pop_free(all, X509_free);
        return n;
    }

    size_t countOf(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        // The search resumes one character after each match, so overlapping matches count too:
        // "aa" occurs twice in "aaa".
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            n++;
        return n;
    }

    class RootCertificatesTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            _dir = new TempDir();
            // The static pointers take ownership here and keep it until TearDownTestSuite. The
            // root has to be made first because its key signs the intermediate.
            _root = TlsTest::make({"Bundle Root", nullptr, true}).release();
            _inter = TlsTest::make({"Bundle Intermediate", _root, true}).release();
            // Two good blocks around a damaged one and some text that is no block at all.
            writeFile(_dir->file("bundle.pem"), "# system roots\n" + _root->pem +
                                                    "-----BEGIN CERTIFICATE-----\nMIIBroken==\n-----END CERTIFICATE-----\n" +
                                                    _inter->pem);
        }

        static void TearDownTestSuite()
        {
            delete _root;
            delete _inter;
            delete _dir;
        }

        void SetUp() override
        {
            // A fresh service: no cache, no bundle locations.
            Crypto::deinitialize();
            initializeCrypto();
        }

        static TempDir* _dir;
        static TlsTest::Cert* _root;
        static TlsTest::Cert* _inter;
    };

    TempDir* RootCertificatesTest::_dir = nullptr;
    TlsTest::Cert* RootCertificatesTest::_root = nullptr;
    TlsTest::Cert* RootCertificatesTest::_inter = nullptr;
}

TEST_F(RootCertificatesTest, PlatformHookReadsBundleFiles)
{
    std::vector<std::string> defaults;
    PlatformSetDefaultTrustedRootCertificateLocations(&defaults);
    EXPECT_EQ(defaults, std::vector<std::string>{"/etc/ssl/certs/ca-certificates.crt"});

    std::vector<std::string> locations{_dir->file("bundle.pem"), _dir->file("missing.pem")};
    // With no store to add to, nothing is counted, even though the bundle is readable.
    EXPECT_EQ(PlatformAddTrustedRootCertificates(nullptr, &locations), 0);

    X509_STORE* store = X509_STORE_new();
    // The bundle has three blocks, of which the first and last parse, giving 2. The missing file
    // adds nothing and does not spoil the result.
    EXPECT_EQ(PlatformAddTrustedRootCertificates(store, &locations), 2) << "the damaged block is not counted";
    EXPECT_EQ(certificateCount(store), 2);
    X509_STORE_free(store);
}

TEST_F(RootCertificatesTest, NullRestoresThePlatformDefaults)
{
    std::vector<std::string> mine{"/a", "/b"};
    Crypto::setCaBundles(&mine);
    EXPECT_EQ(*Crypto::moduleState()._systemCaBundles, mine);
    Crypto::setCaBundles(nullptr);
    EXPECT_EQ(*Crypto::moduleState()._systemCaBundles, std::vector<std::string>{"/etc/ssl/certs/ca-certificates.crt"});
}

TEST_F(RootCertificatesTest, CacheIsRebuiltOnlyWhenStaleOrEmpty)
{
    std::vector<std::string> locations{_dir->file("bundle.pem")};
    Crypto::setCaBundles(&locations);

    {
        CapturingLogger log;
        X509_STORE* a = X509_STORE_new();
        X509_STORE* b = X509_STORE_new();
        // The first call finds no cache and builds it from the bundle; the second must be served
        // from that cache. Both stores end up with the same two certificates.
        Crypto::appendCachedCaCertificates(a);
        Crypto::appendCachedCaCertificates(b);
        EXPECT_EQ(certificateCount(a), 2);
        EXPECT_EQ(certificateCount(b), 2);
        EXPECT_TRUE(log.contains("appendCachedCaCertificates cached 2 root CA certificates/bundles"));
        EXPECT_TRUE(log.contains("appendCachedCaCertificates using cached store"));
        X509_STORE_free(a);
        X509_STORE_free(b);
        // A null store must be tolerated even while a cache exists.
        Crypto::appendCachedCaCertificates(nullptr);
    }

    // A bundle changed after the cache was built is seen only once the cache has gone stale.
    std::vector<std::string> none;
    // An empty list is not the same as null: it leaves no bundle to read, whereas null would bring
    // the platform defaults back. The two certificates found below can therefore come only from
    // the cache.
    Crypto::setCaBundles(&none);
    {
        CapturingLogger log;
        std::string pem;
        Crypto::appendCachedCaCertificatesAsPem(pem);
        EXPECT_EQ(countOf(pem, "-----BEGIN CERTIFICATE-----"), 2u);
        EXPECT_TRUE(log.contains("appendCachedCaCertificatesAsPem using cached store"));

        std::string prefilled = "existing";
        Crypto::appendCachedCaCertificatesAsPem(prefilled);
        // Text already in the string is kept, and a line break separates it from the first PEM
        // block: 8 characters plus the newline make the 9 compared.
        EXPECT_EQ(prefilled.compare(0, 9, "existing\n"), 0);
    }
    {
        std::lock_guard<std::mutex> g(Crypto::moduleState()._cachedCaCertStoreMutex);
        // Setting the last rebuild time back makes the cache look expired without the test having
        // to wait. The mutex is held because this field belongs to the cache it guards.
        Crypto::moduleState()._cachedCaCertStoreLastRebuildTime -= 61000;
    }
    {
        CapturingLogger log;
        X509_STORE* c = X509_STORE_new();
        Crypto::appendCachedCaCertificates(c);
        EXPECT_TRUE(log.contains("appendCachedCaCertificates cache expired - will rebuild"));
        EXPECT_TRUE(log.contains("appendCachedCaCertificates failed to cache any root CA certificates"));
        EXPECT_EQ(certificateCount(c), 0);
        X509_STORE_free(c);
    }

    // A failed rebuild leaves no cache: the next call tries again at once and finds the bundle.
    Crypto::setCaBundles(&locations);
    {
        CapturingLogger log;
        X509_STORE* d = X509_STORE_new();
        Crypto::appendCachedCaCertificates(d);
        EXPECT_TRUE(log.contains("appendCachedCaCertificates rebuilding cache"));
        EXPECT_EQ(certificateCount(d), 2);
        X509_STORE_free(d);
    }
}
