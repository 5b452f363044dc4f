#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <thread>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "Crypto.h"
#include "CryptoModuleState.h"
#include "SecurityTestSupport.h"

using namespace SecurityTest;

namespace
{
    std::vector<uint8_t> pattern(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<uint8_t>(i * 7 + 3);
        return v;
    }

    // Expected values from Python's hashlib.
    struct DigestCase
    {
        const char* name;
        std::vector<uint8_t> data;
        const char* sha256;
        const char* md5;
        const char* sha1;
    };

    std::vector<DigestCase> digestCases()
    {
        return {
            {"empty", {}, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
             "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
            {"abc", {'a', 'b', 'c'}, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
             "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
            {"55 bytes: length fits the padded block", pattern(55),
             "E7313D333C272E639F790978283F9EB392E843D0F29B7016828BB1DAA4AAC70B",
             "52C0E574E1198DE5FE3F8F11440DCB1B", "DDF57317EF34BFEE3B6DF83D359098930EB278BC"},
            {"56 bytes: padding spills into a second block", pattern(56),
             "4324D65F3C103567F5589C710BC08F8523F929A9272E3AF36FC968E52ABC6C27",
             "46C9907FC908EE68B1E7B8E71286A518", "A0D492BB0FC889D0ECA3BC137066AB6F4F74F369"},
            {"64 bytes: one whole block", pattern(64),
             "39E3D7B6B5D075D37D053AD89B24B41BEF4F3C29760C84447CAB3F3BE1882241",
             "7160B8FB5E9E4023D549C3971FBAEEAD", "BEDE92BE29C3874E1B54DDC77988D606FC857A8E"},
            {"1000 bytes", pattern(1000), "1E9BC38CBF860B9EC31918B065F9B52476C549A782E0E7990BED8CE3868D2371",
             "10046F077F2082AC19676B8079F1CB1A", "4231A8A50A10FA9758DB8EC71FDEF855B751048A"},
        };
    }

    class CryptoServiceTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { initializeCrypto(); }
    };
}

TEST_F(CryptoServiceTest, DigestsMatchIndependentValues)
{
    for (const DigestCase& c : digestCases())
    {
        SCOPED_TRACE(c.name);

        // Fed in three uneven pieces, so a digest that restarts per add would differ.
        Crypto::Digester dg;
        ASSERT_TRUE(dg.open());
        size_t third = c.data.size() / 3;
        ASSERT_TRUE(dg.add(c.data.data(), third));
        ASSERT_TRUE(dg.add(c.data.data() + third, 1 < c.data.size() - third ? 1 : 0));
        size_t done = third + (1 < c.data.size() - third ? 1 : 0);
        ASSERT_TRUE(dg.add(c.data.data() + done, c.data.size() - done));
        ASSERT_TRUE(dg.finalize());
        EXPECT_STREQ(c.sha256, dg.getDigestHexString());
        ASSERT_EQ(32u, dg.getDigestSize());
        EXPECT_EQ(c.sha256, toHex(dg.getDigest(), dg.getDigestSize()));

        EXPECT_EQ(c.md5, Crypto::md5Digest(c.data.data(), c.data.size()));

        uint8_t sha1[20];
        EXPECT_TRUE(Crypto::generateSHA1(c.data.data(), c.data.size(), sha1));
        EXPECT_EQ(c.sha1, toHex(sha1, sizeof(sha1)));
    }
}

// With SHA-1 unavailable (a FIPS-only property query and no FIPS provider) the helper says so instead
// of handing out zeros.
TEST_F(CryptoServiceTest, Sha1FailureIsReported)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    uint8_t sha1[20];
    ASSERT_TRUE(Crypto::generateSHA1(abc, sizeof(abc), sha1));

    ASSERT_EQ(1, EVP_set_default_properties(nullptr, "fips=yes"));
    memset(sha1, 0xAA, sizeof(sha1));
    EXPECT_FALSE(Crypto::generateSHA1(abc, sizeof(abc), sha1));
    EXPECT_EQ(std::vector<uint8_t>(20, 0), std::vector<uint8_t>(sha1, sha1 + 20));
    EXPECT_FALSE(Crypto::generateSHA1(abc, sizeof(abc), nullptr));
    ASSERT_EQ(1, EVP_set_default_properties(nullptr, ""));
    EXPECT_TRUE(Crypto::generateSHA1(abc, sizeof(abc), sha1));
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", toHex(sha1, sizeof(sha1)));
}

TEST_F(CryptoServiceTest, Md5StreamsAcrossBlockBoundaries)
{
    std::vector<uint8_t> data = pattern(1000);
    Crypto::MyMd5::MD5Context ctx;
    Crypto::MyMd5::md5Init(&ctx);
    for (size_t i = 0; i < data.size(); i += 37)
        Crypto::MyMd5::md5Update(&ctx, data.data() + i, std::min<size_t>(37, data.size() - i));
    Crypto::MyMd5::md5Finalize(&ctx);
    EXPECT_EQ("10046F077F2082AC19676B8079F1CB1A", toHex(ctx.digest, sizeof(ctx.digest)));
}

TEST_F(CryptoServiceTest, FileDigest)
{
    TempDir dir;
    std::vector<uint8_t> data = pattern(1000);

    // 4096 bytes end exactly on a read chunk, 5000 bytes leave a short last chunk.
    std::vector<uint8_t> big(5000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i % 251);
    writeFile(dir.file("big"), big.data(), big.size());
    writeFile(dir.file("exact"), big.data(), 4096);
    writeFile(dir.file("small"), data.data(), data.size());
    writeFile(dir.file("empty"), "");

    auto sha256Of = [](const uint8_t* p, size_t n) {
        Crypto::Digester dg;
        dg.open();
        dg.add(p, n);
        dg.finalize();
        return std::string(dg.getDigestHexString());
    };

    EXPECT_EQ("1E9BC38CBF860B9EC31918B065F9B52476C549A782E0E7990BED8CE3868D2371",
              Crypto::fileDigest(dir.file("small").c_str()));
    EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
              Crypto::fileDigest(dir.file("empty").c_str()));
    EXPECT_EQ(sha256Of(big.data(), big.size()), Crypto::fileDigest(dir.file("big").c_str()));
    EXPECT_EQ(sha256Of(big.data(), 4096), Crypto::fileDigest(dir.file("exact").c_str()));

    EXPECT_EQ("", Crypto::fileDigest(dir.file("missing").c_str()));
    // A directory opens but cannot be read: that must not pass for the digest of an empty file.
    EXPECT_EQ("", Crypto::fileDigest(dir.path().c_str()));
}

TEST_F(CryptoServiceTest, PasswordKeysMatchIndependentPbkdf2)
{
    // hashlib.pbkdf2_hmac('sha1', password, salt, 15000, 32) with the shared salt.
    uint8_t key[Crypto::KDF_KEY_SIZE];
    const char* pwd = "sonvek";
    ASSERT_EQ(32u, Crypto::aesKeyFromPassword(reinterpret_cast<const uint8_t*>(pwd), strlen(pwd), key));
    EXPECT_EQ("8638E1CBA980F2B51515B7617A6C4BCDC8EEC79B3B185B8E9C2759F6605D789E", toHex(key, sizeof(key)));

    uint8_t* fromHex = nullptr;
    ASSERT_TRUE(Crypto::aesKeyFromPasswordhexString("0a1B2c3D", &fromHex));
    std::unique_ptr<uint8_t[]> owned(fromHex);
    EXPECT_EQ("55FE085066279A7E1E4504DBF2E069CB2F791B78CC822FD840BE9F1D7AA00244", toHex(fromHex, 32));

    for (const char* bad : {static_cast<const char*>(nullptr), "", "0A1", "0G", "zz"})
    {
        SCOPED_TRACE(bad ? bad : "null");
        uint8_t* k = nullptr;
        EXPECT_FALSE(Crypto::aesKeyFromPasswordhexString(bad, &k));
        EXPECT_EQ(nullptr, k);
    }
}

TEST_F(CryptoServiceTest, PasswordSniffTest)
{
    const std::string hex512(512, 'a');
    const std::string hex514(514, 'a');
    struct
    {
        const char* name;
        const char* pwd;
        bool ok;
    } cases[] = {
        {"null", nullptr, false},
        {"empty", "", false},
        {"odd", "ABC", false},
        {"non-hex", "0x12", false},
        {"mixed case", "00aAfF", true},
        {"512 digits", hex512.c_str(), true},
        {"514 digits", hex514.c_str(), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, Crypto::doesCryptoPasswordPassSniffTest(c.pwd));
    }
}

TEST_F(CryptoServiceTest, BytesFromPassphraseAreReproducible)
{
    const uint8_t pp[] = {'s', 'o', 'n', 'v', 'e', 'k'};

    // Independently derived: Python's hashlib for the two PBKDF2 steps and `openssl enc -aes-256-ecb`
    // for the stream; 1100 bytes span the short first round and two full ones.
    uint8_t* block = nullptr;
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(pp, sizeof(pp), 1100, &block, nullptr, nullptr));
    std::unique_ptr<uint8_t[]> owned(block);
    EXPECT_EQ("56C62DE14B26B267660D7D1ECF40F630", toHex(block, 16));
    Crypto::Digester dg;
    dg.open();
    dg.add(block, 1100);
    dg.finalize();
    EXPECT_STREQ("AECD788F8B69ABDD8092A69E95B7611423F21F8F7AC905C5734F502E3983FA2D", dg.getDigestHexString());

    uint8_t* again = nullptr;
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(pp, sizeof(pp), 20, &again, "", nullptr));
    std::unique_ptr<uint8_t[]> ownedAgain(again);
    EXPECT_EQ(0, memcmp(block, again, 20));

    // A key that cannot be derived fails the operation rather than encrypting with an unset key.
    uint8_t* failed = reinterpret_cast<uint8_t*>(1);
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase(pp, static_cast<size_t>(INT_MAX) + 1, 20, &failed, nullptr,
                                                         nullptr));
    EXPECT_EQ(nullptr, failed);

    uint8_t* none = reinterpret_cast<uint8_t*>(1);
    EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase(pp, sizeof(pp), 0, &none, nullptr, nullptr));
    EXPECT_EQ(nullptr, none);
}

namespace
{
    // Puts a 32 KB frame between the caller and fn, so fn's frames lie deeper in the stack than
    // anything the caller calls afterwards, and stay as fn left them.
    __attribute__((noinline)) void callDeep(const std::function<void()>& fn)
    {
        volatile uint8_t pad[32768];
        pad[0] = 0;
        pad[sizeof(pad) - 1] = 0;
        fn();
        pad[1] = pad[0];
    }

    // Whether the stack below this call, down to depth bytes, holds the bytes whose masked form
    // (each byte XOR mask) is given; the needle itself is never in memory, so it cannot be found
    // by accident. Reads memory that no live object owns, hence no sanitizer here.
    __attribute__((noinline, no_sanitize_address, no_sanitize_thread)) bool deadStackHolds(
        const std::vector<uint8_t>& masked, uint8_t mask, size_t depth)
    {
        volatile uint8_t here = 0;
        const volatile uint8_t* top = &here;
        const volatile uint8_t* p = top - depth;
        for (; p + masked.size() <= top; p++)
        {
            size_t i = 0;
            while (i < masked.size() && static_cast<uint8_t>(p[i] ^ mask) == masked[i])
                i++;
            if (i == masked.size())
                return true;
        }
        return false;
    }
}

// The key derived from a passphrase is wiped before the derivation returns: its frame, left deep in
// the stack, holds no copy.
TEST_F(CryptoServiceTest, PassphraseKeyLeavesNoCopyOnTheStack)
{
    const uint8_t pp[] = "a passphrase that only this test knows";
    const uint8_t mask = 0x5c;
    std::vector<uint8_t> masked(Crypto::KDF_KEY_SIZE);
    {
        std::vector<uint8_t> key(Crypto::KDF_KEY_SIZE);
        ASSERT_EQ(Crypto::KDF_KEY_SIZE, Crypto::aesKeyFromPassword(pp, sizeof(pp), key.data()));
        for (size_t i = 0; i < key.size(); i++)
            masked[i] = static_cast<uint8_t>(key[i] ^ mask);
        OPENSSL_cleanse(key.data(), key.size());
    }

    // On a thread of its own: its whole stack is mapped, so reading below the live frames is safe.
    // The block is freed only after the scan: freeing runs code at the depth of the derivation's
    // frame and could overwrite what the scan looks for.
    bool found = true;
    bool derived = false;
    uint8_t* block = nullptr;
    std::thread([&] {
        callDeep([&] { derived = Crypto::createRandomBytesFromPassphrase(pp, sizeof(pp), 64, &block, nullptr, nullptr); });
        found = deadStackHolds(masked, mask, 256 * 1024);
    }).join();
    delete[] block;
    ASSERT_TRUE(derived);
    EXPECT_FALSE(found);
}

TEST_F(CryptoServiceTest, RandomBytes)
{
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    ASSERT_TRUE(Crypto::randomBytes(a, sizeof(a)));
    ASSERT_TRUE(Crypto::randomBytes(b, sizeof(b)));
    EXPECT_NE(0, memcmp(a, b, sizeof(a)));

    bool ok = false;
    Crypto::random64(&ok);
    EXPECT_TRUE(ok);
}

TEST_F(CryptoServiceTest, InitializeKeepsTheFirstLoaders)
{
    storeCertificates()["first"] = "from the first loader";
    Crypto::deinitialize();
    EXPECT_FALSE(Crypto::isOk());
    EXPECT_FALSE(Crypto::setFipsEngine("/nonexistent", false, nullptr, nullptr));

    auto noLoader = [](const char*, std::string&) { return false; };
    ASSERT_TRUE(Crypto::initialize(loadStoreCertificate, loadStoreKey));
    ASSERT_TRUE(Crypto::initialize(noLoader, noLoader));
    EXPECT_TRUE(Crypto::isOk());

    std::string pem = "@certstore://first";
    Crypto::finalizeCertPem(pem, Crypto::poLocal);
    EXPECT_EQ("from the first loader", pem);
    storeCertificates().erase("first");
}

namespace
{
    // Runs in a fresh process, where no provider was in use before the FIPS attempt.
    void fipsFailureKeepsCryptographyWorking()
    {
        TempDir dir;
        std::string cert = dir.file("cert.pem");
        std::string key = dir.file("key.pem");
        if (run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=fips-test -days 1 "
                "-keyout " + key + " -out " + cert) != 0)
            exit(10);

        CapturingLogger log;
        if (Crypto::setFipsEngine(dir.path().c_str(), false, nullptr, nullptr))
            exit(11);
        Crypto::initialize(nullptr, nullptr);
        std::string windowsStyle = dir.path() + "\\modules";
        if (Crypto::setFipsEngine(windowsStyle.c_str(), false, "", nullptr))
            exit(12);
        if (!log.contains("loading fips module '" + dir.path() + "/modules/qmx-fips.so'") ||
            !log.contains("module-mac = 00:00:") || !log.contains("OSSL_PROVIDER_load (fips) failed"))
            exit(18);
        if (Crypto::moduleState()._fipsCurves != Crypto::FIPS_DEFAULT_CURVES ||
            Crypto::moduleState()._fipsCiphers != Crypto::FIPS_DEFAULT_CIPHERS)
            exit(19);
        if (Crypto::setFipsEngine(dir.path().c_str(), false, nullptr, nullptr) || Crypto::isFips140Validated())
            exit(13);

        Crypto::Digester dg;
        if (!dg.open() || !dg.add("abc", 3) || !dg.finalize() ||
            strcmp(dg.getDigestHexString(), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD") != 0)
            exit(14);

        uint8_t k[32] = {1};
        std::unique_ptr<Crypto::Transformer> enc(Crypto::newEncryptor(Crypto::Transformer::aes256Cbc, k, 256));
        std::unique_ptr<Crypto::Transformer> dec(Crypto::newDecryptor(Crypto::Transformer::aes256Cbc, k, 256));
        uint8_t ct[64];
        uint8_t pt[64];
        size_t n = enc->transform(reinterpret_cast<const uint8_t*>("hello"), 5, 0, ct);
        if (n != 32 || dec->transform(ct, n, 0, pt) != 5 || memcmp(pt, "hello", 5) != 0)
            exit(15);

        SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
        if (sctx == nullptr || cctx == nullptr ||
            SSL_CTX_use_certificate_file(sctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(sctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            exit(16);
        SSL* s = SSL_new(sctx);
        SSL* c = SSL_new(cctx);
        BIO* cb = nullptr;
        BIO* sb = nullptr;
        BIO_new_bio_pair(&cb, 0, &sb, 0);
        SSL_set_bio(c, cb, cb);
        SSL_set_bio(s, sb, sb);
        SSL_set_connect_state(c);
        SSL_set_accept_state(s);
        bool done = false;
        for (int i = 0; i < 50 && !done; i++)
        {
            int rc = SSL_do_handshake(c);
            int rs = SSL_do_handshake(s);
            done = (rc == 1 && rs == 1);
        }
        SSL_free(c);
        SSL_free(s);
        SSL_CTX_free(cctx);
        SSL_CTX_free(sctx);
        if (!done)
            exit(17);

        Crypto::deinitialize();
        exit(0);
    }

    // Runs in a fresh process, with a generator that cannot be instantiated.
    void randomFailureIsReported()
    {
        if (RAND_set_DRBG_type(nullptr, "NO-SUCH-DRBG", nullptr, nullptr, nullptr) != 1)
            exit(10);
        Crypto::initialize(nullptr, nullptr);

        uint8_t buf[16];
        if (Crypto::randomBytes(buf, sizeof(buf)))
            exit(11);
        bool ok = true;
        if (Crypto::random32(&ok) != 0 || ok)
            exit(12);

        uint8_t k[32] = {};
        std::unique_ptr<Crypto::Transformer> enc(Crypto::newEncryptor(Crypto::Transformer::chacha20, k, 256));
        uint8_t out[64];
        if (enc->transform(buf, sizeof(buf), 0, out) != 0)
            exit(13);
        Crypto::deinitialize();
        exit(0);
    }
}

TEST(CryptoServiceDeathTest, FailedFipsAttemptLeavesDefaultCryptographyWorking)
{
    // The module is not shipped here: an empty directory stands for a deployment without it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fipsFailureKeepsCryptographyWorking(), ::testing::ExitedWithCode(0), "");
}

TEST(CryptoServiceDeathTest, RandomGeneratorFailureIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(randomFailureIsReported(), ::testing::ExitedWithCode(0), "");
}
