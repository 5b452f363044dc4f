#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Crypto.h"
#include "SecurityTestSupport.h"
#include "SmartBuffer.h"
#include "UtilsText.h"

using namespace SecurityTest;

namespace
{
    struct Identity
    {
        const char* name;
        std::string certFile;
        std::string keyFile;
        std::string pubFile;
        std::string certPem;
        std::string keyPem;
    };

    std::vector<uint8_t> message()
    {
        std::vector<uint8_t> v(3000);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = static_cast<uint8_t>(i * 31 + 1);
        return v;
    }

    class CryptoSignaturesTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            initializeCrypto();
            _dir = new TempDir();
            const std::string d = _dir->path();
            const std::string cmds[] = {
                "cd " + d + " && openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=rsa-signer -days 5 "
                "-keyout rsa.key -out rsa.pem && openssl x509 -in rsa.pem -noout -pubkey > rsa.pub",
                "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                "-subj /CN=ec-signer -days 5 -keyout ec.key -out ec.pem && openssl x509 -in ec.pem -noout -pubkey > ec.pub",
                "cd " + d + " && openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out other.key",
            };
            for (const std::string& c : cmds)
                ASSERT_EQ(0, run(c)) << c;

            for (const char* n : {"rsa", "ec"})
            {
                Identity id;
                id.name = n;
                id.certFile = _dir->file(std::string(n) + ".pem");
                id.keyFile = _dir->file(std::string(n) + ".key");
                id.pubFile = _dir->file(std::string(n) + ".pub");
                id.certPem = readFile(id.certFile);
                id.keyPem = readFile(id.keyFile);
                _ids.push_back(id);
            }
            _otherKeyPem = readFile(_dir->file("other.key"));
            writeFile(_dir->file("data"), message().data(), message().size());
        }

        static void TearDownTestSuite()
        {
            _ids.clear();
            delete _dir;
            _dir = nullptr;
        }

        static bool opensslVerifies(const Identity& id, const uint8_t* sig, size_t sigLen)
        {
            writeFile(_dir->file("sig"), sig, sigLen);
            std::string out;
            int rc = run("openssl dgst -sha256 -verify " + id.pubFile + " -signature " + _dir->file("sig") + " " +
                         _dir->file("data"), &out);
            return rc == 0 && out == "Verified OK\n";
        }

        static TempDir* _dir;
        static std::vector<Identity> _ids;
        static std::string _otherKeyPem;
    };

    TempDir* CryptoSignaturesTest::_dir = nullptr;
    std::vector<Identity> CryptoSignaturesTest::_ids;
    std::string CryptoSignaturesTest::_otherKeyPem;
}

TEST_F(CryptoSignaturesTest, OurSignaturesVerifyWithOpenssl)
{
    const std::vector<uint8_t> data = message();
    for (const Identity& id : _ids)
    {
        SCOPED_TRACE(id.name);

        Crypto::Signer sg;
        ASSERT_TRUE(sg.open(id.certPem.c_str(), id.keyPem.c_str()));
        ASSERT_TRUE(sg.add(data.data(), 1000));
        ASSERT_TRUE(sg.add(data.data() + 1000, 1));
        ASSERT_TRUE(sg.add(data.data() + 1001, data.size() - 1001));
        ASSERT_TRUE(sg.finalize());
        EXPECT_EQ(toHex(sg.getSignature(), sg.getSignatureSize()), sg.getSignatureHexString());
        EXPECT_TRUE(opensslVerifies(id, sg.getSignature(), sg.getSignatureSize()));

        uint8_t* sig = nullptr;
        size_t sigLen = 0;
        std::string err;
        ASSERT_TRUE(Crypto::signUsingCertificateFromBuffers(data.data(), data.size(), id.certPem.c_str(),
                                                            id.keyPem.c_str(), &sig, &sigLen, err)) << err;
        std::unique_ptr<uint8_t[]> owned(sig);
        EXPECT_TRUE(opensslVerifies(id, sig, sigLen));

        // PKCS#1 v1.5 is deterministic: streamed in pieces or at once, the signature is the same.
        if (std::string(id.name) == "rsa")
        {
            EXPECT_EQ(toHex(sig, sigLen), sg.getSignatureHexString());
        }
    }
}

TEST_F(CryptoSignaturesTest, OpensslSignaturesVerifyWithOurs)
{
    std::vector<uint8_t> data = message();
    for (const Identity& id : _ids)
    {
        SCOPED_TRACE(id.name);
        ASSERT_EQ(0, run("openssl dgst -sha256 -sign " + id.keyFile + " -out " + _dir->file("sig") + " " +
                         _dir->file("data")));
        std::vector<uint8_t> sig = readBinaryFile(_dir->file("sig"));

        Crypto::Verifier vr;
        ASSERT_TRUE(vr.open(id.certPem.c_str()));
        ASSERT_TRUE(vr.add(data.data(), 10));
        ASSERT_TRUE(vr.add(data.data() + 10, data.size() - 10));
        EXPECT_TRUE(vr.verify(sig.data(), sig.size()));

        std::string err;
        EXPECT_TRUE(Crypto::verifyUsingCertificateFromBuffers(data.data(), data.size(), id.certPem.c_str(), sig.data(),
                                                              sig.size(), err));

        // One altered byte of data, and one of the signature.
        std::vector<uint8_t> altered = data;
        altered[1500] ^= 0x01;
        EXPECT_FALSE(Crypto::verifyUsingCertificateFromBuffers(altered.data(), altered.size(), id.certPem.c_str(),
                                                               sig.data(), sig.size(), err));
        std::vector<uint8_t> badSig = sig;
        badSig[badSig.size() / 2] ^= 0x40;
        EXPECT_FALSE(Crypto::verifyUsingCertificateFromBuffers(data.data(), data.size(), id.certPem.c_str(),
                                                               badSig.data(), badSig.size(), err));
        EXPECT_EQ("", err);

        Crypto::Verifier vr2;
        ASSERT_TRUE(vr2.open(id.certPem.c_str()));
        vr2.add(altered.data(), altered.size());
        EXPECT_FALSE(vr2.verify(sig.data(), sig.size()));
    }
}

TEST_F(CryptoSignaturesTest, SigningRefusesMissingOrForeignKeys)
{
    const Identity& rsa = _ids[0];
    std::vector<uint8_t> data = message();

    Crypto::Signer sg;
    EXPECT_FALSE(sg.open(rsa.certPem.c_str(), ""));
    EXPECT_FALSE(sg.open(rsa.certPem.c_str(), _otherKeyPem.c_str()));
    EXPECT_FALSE(sg.open("not a certificate", rsa.keyPem.c_str()));

    struct
    {
        const char* name;
        const char* key;
        const char* err;
    } cases[] = {
        {"no key", "", "signUsingCertificate(): cert or privateKey is nullptr"},
        {"key of another certificate", _otherKeyPem.c_str(), "signUsingCertificate(): privateKey does not belong to cert"},
        {"unparsable key", "junk", "PEM_read_bio_PrivateKey() failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint8_t* sig = reinterpret_cast<uint8_t*>(1);
        size_t sigLen = 1;
        std::string err;
        EXPECT_FALSE(Crypto::signUsingCertificateFromBuffers(data.data(), data.size(), rsa.certPem.c_str(), c.key,
                                                             &sig, &sigLen, err));
        EXPECT_EQ(c.err, err);
    }

    uint8_t* sig = nullptr;
    size_t sigLen = 0;
    std::string err;
    EXPECT_FALSE(Crypto::signUsingCertificate(data.data(), data.size(), nullptr, nullptr, &sig, &sigLen, err));
    EXPECT_EQ("signUsingCertificate(): cert or privateKey is nullptr", err);
    EXPECT_EQ(nullptr, sig);
    EXPECT_EQ(0u, sigLen);
}

TEST_F(CryptoSignaturesTest, ReferencesResolveForSignersButNotForReceivedCertificates)
{
    const Identity& ec = _ids[1];
    storeCertificates()["signer"] = Utils::replaceString(ec.certPem, "\n", "\r\n");
    storeKeys()["signer"] = ec.keyPem;

    Crypto::Signer sg;
    ASSERT_TRUE(sg.open("@certstore://signer", "@certstore://signer"));
    EXPECT_EQ(ec.certPem, sg.getCertificatePem());
    std::vector<uint8_t> data = message();
    sg.add(data.data(), data.size());
    ASSERT_TRUE(sg.finalize());

    // A certificate that arrives with signed data must not make us read our own files or store.
    const std::string fileRef = "@file://" + ec.certFile;
    Crypto::Verifier vr;
    EXPECT_FALSE(vr.open(fileRef.c_str()));
    EXPECT_FALSE(vr.open("@certstore://signer"));
    EXPECT_FALSE(vr.open(("@" + ec.certFile).c_str()));

    std::string err;
    EXPECT_FALSE(Crypto::verifyUsingCertificateFromBuffers(data.data(), data.size(), fileRef.c_str(),
                                                           sg.getSignature(), sg.getSignatureSize(), err));
    EXPECT_EQ("PEM_read_bio_X509() failed", err);

    ASSERT_TRUE(vr.open(fileRef.c_str(), Crypto::poLocal));
    vr.add(data.data(), data.size());
    EXPECT_TRUE(vr.verify(sg.getSignature(), sg.getSignatureSize()));

    storeCertificates().erase("signer");
    storeKeys().erase("signer");
}

TEST_F(CryptoSignaturesTest, CreatedKeyPairsAreValidRsa)
{
    SmartBuffer<uint8_t> pub;
    SmartBuffer<uint8_t> priv;
    EVP_PKEY* key = Crypto::createKeyPair(pub, priv);
    ASSERT_NE(nullptr, key);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
    EXPECT_EQ(2048, EVP_PKEY_get_bits(key));
    EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_id(key));

    writeFile(_dir->file("priv.der"), priv.getBuffer(), priv.getUsed());
    writeFile(_dir->file("pub.der"), pub.getBuffer(), pub.getUsed());
    std::string out;
    EXPECT_EQ(0, run("openssl rsa -check -noout -inform DER -in " + _dir->file("priv.der"), &out));
    EXPECT_EQ("RSA key ok\n", out);
    EXPECT_EQ(0, run("openssl pkey -pubin -inform DER -noout -in " + _dir->file("pub.der")));

    // A signature made with the new key verifies with the public key read back from its DER.
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_pubkey(cert.get(), key);
    std::vector<uint8_t> data = message();
    uint8_t* sig = nullptr;
    size_t sigLen = 0;
    std::string err;
    ASSERT_TRUE(Crypto::signUsingCertificate(data.data(), data.size(), cert.get(), key, &sig, &sigLen, err)) << err;
    std::unique_ptr<uint8_t[]> sigOwned(sig);

    EVP_PKEY* back = Crypto::publicKeyFromRawBuffer(pub.getBuffer(), pub.getUsed());
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(Crypto::verifySignature(data.data(), data.size(), back, sig, sigLen, err));
    Crypto::freeKey(back);

    EXPECT_EQ(nullptr, Crypto::publicKeyFromRawBuffer(priv.getBuffer(), 10));
    EXPECT_EQ(nullptr, Crypto::publicKeyFromRawBuffer(nullptr, 0));
}
