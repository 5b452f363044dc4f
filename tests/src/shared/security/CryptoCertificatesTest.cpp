#include <gtest/gtest.h>

#include <memory>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ByteArray.h"
#include "ConfigurationObjectsTlsCerts.h"
#include "Crypto.h"
#include "SecurityTestSupport.h"
#include "UtilsText.h"

using namespace SecurityTest;

namespace
{
    struct X509Deleter
    {
        void operator()(X509* c) const { Crypto::freeX509(c); }
    };
    struct KeyDeleter
    {
        void operator()(EVP_PKEY* k) const { Crypto::freeKey(k); }
    };
    struct CollectionDeleter
    {
        void operator()(Crypto::X509Collection_t* c) const { Crypto::freeX509Collection(c); }
    };
    typedef std::unique_ptr<X509, X509Deleter> CertPtr;
    typedef std::unique_ptr<EVP_PKEY, KeyDeleter> KeyPtr;
    typedef std::unique_ptr<Crypto::X509Collection_t, CollectionDeleter> CollectionPtr;

    // A self-signed certificate whose validity starts and ends the given seconds from now.
    CertPtr makeCertificate(long startOffset, long endOffset)
    {
        KeyPtr key(EVP_EC_gen("P-256"));
        CertPtr cert(X509_new());
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), startOffset);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), endOffset);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("validity"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert.get(), name);
        X509_set_pubkey(cert.get(), key.get());
        X509_sign(cert.get(), key.get(), EVP_sha256());
        return cert;
    }

    class CryptoCertificatesTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            initializeCrypto();
            _dir = new TempDir();
            const std::string d = _dir->path();
            const std::string cmds[] = {
                "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                "-subj '/C=US/O=Sonvek Test/CN=Test Root' -days 30 -keyout ca.key -out ca.pem",
                "cd " + d + " && openssl req -newkey rsa:1024 -nodes -subj '/C=US/O=Sonvek Test/CN=leaf' "
                "-keyout leaf.key -out leaf.csr",
                "cd " + d + " && printf 'basicConstraints=CA:FALSE\\n' > leaf.ext && openssl x509 -req -in leaf.csr "
                "-CA ca.pem -CAkey ca.key -set_serial 0x0A1B2C -days 10 -extfile leaf.ext -out leaf.pem",
                "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                "-subj '/O=Slash Test/CN=ops\\/radio' -addext basicConstraints=CA:FALSE -set_serial 0 -days 5 "
                "-keyout self.key -out self.pem",
                "cd " + d + " && openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile ca.pem "
                "-passout pass:secret -out leaf.p12",
                "cd " + d + " && openssl pkcs12 -export -nokeys -in ca.pem -passout pass:secret -out ca-only.p12",
            };
            for (const std::string& c : cmds)
                ASSERT_EQ(0, run(c)) << c;

            _caPem = readFile(_dir->file("ca.pem"));
            _leafPem = readFile(_dir->file("leaf.pem"));
            _leafKeyPem = readFile(_dir->file("leaf.key"));
            _selfPem = readFile(_dir->file("self.pem"));
            storeCertificates()["leaf"] = _leafPem;
            storeKeys()["leaf"] = _leafKeyPem;
        }

        static void TearDownTestSuite()
        {
            storeCertificates().erase("leaf");
            storeKeys().erase("leaf");
            delete _dir;
            _dir = nullptr;
        }

        static std::string openssl(const std::string& args)
        {
            std::string out;
            EXPECT_EQ(0, run("openssl " + args, &out)) << args;
            return out;
        }

        static TempDir* _dir;
        static std::string _caPem;
        static std::string _leafPem;
        static std::string _leafKeyPem;
        static std::string _selfPem;
    };

    TempDir* CryptoCertificatesTest::_dir = nullptr;
    std::string CryptoCertificatesTest::_caPem;
    std::string CryptoCertificatesTest::_leafPem;
    std::string CryptoCertificatesTest::_leafKeyPem;
    std::string CryptoCertificatesTest::_selfPem;

    std::string commonName(X509* cert)
    {
        return Crypto::getCertificateSubjectFieldValueByElementName(cert, "CN");
    }
}

TEST_F(CryptoCertificatesTest, ReferencesResolveOnlyForLocalTexts)
{
    const std::string leafFile = _dir->file("leaf.pem");
    struct
    {
        const char* name;
        std::string text;
        Crypto::PemOrigin_t origin;
        bool loads;
    } cases[] = {
        {"literal, local", _leafPem, Crypto::poLocal, true},
        {"@file://, local", "@file://" + leafFile, Crypto::poLocal, true},
        {"@path, local", "@" + leafFile, Crypto::poLocal, true},
        {"store element, local", "@certstore://leaf", Crypto::poLocal, true},
        {"missing store element", "@certstore://nobody", Crypto::poLocal, false},
        {"other scheme stays unchanged", "@https://example.invalid" + leafFile, Crypto::poLocal, false},
        {"literal, received", _leafPem, Crypto::poReceived, true},
        {"@file://, received", "@file://" + leafFile, Crypto::poReceived, false},
        {"@path, received", "@" + leafFile, Crypto::poReceived, false},
        {"store element, received", "@certstore://leaf", Crypto::poReceived, false},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CertPtr cert(Crypto::certificateFromPem(c.text.c_str(), c.origin));
        EXPECT_EQ(c.loads, cert != nullptr);
        if (cert)
        {
            EXPECT_EQ("leaf", commonName(cert.get()));
        }

        CollectionPtr col(Crypto::certificateCollectionFromPem(c.text.c_str(), c.origin));
        EXPECT_EQ(c.loads, col != nullptr);

        X509* loaded = nullptr;
        std::string err;
        EXPECT_EQ(c.loads, Crypto::loadCertificateAndKeysFromBuffers(c.text.c_str(), nullptr, &loaded, nullptr,
                                                                     nullptr, err, c.origin));
        Crypto::freeX509(loaded);
    }

    std::string missing = "@certstore://nobody";
    Crypto::finalizeCertPem(missing, Crypto::poLocal);
    EXPECT_EQ("", missing);

    std::string otherScheme = "@https://example.invalid/x";
    Crypto::finalizeCertPem(otherScheme, Crypto::poLocal);
    EXPECT_EQ("@https://example.invalid/x", otherScheme);

    // The key reference goes to the key loader, not the certificate one.
    X509* cert = nullptr;
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    std::string err;
    ASSERT_TRUE(Crypto::loadCertificateAndKeysFromBuffers("@certstore://leaf", "@certstore://leaf", &cert, &pub, &priv,
                                                          err, Crypto::poLocal));
    EXPECT_EQ(1, X509_check_private_key(cert, priv));
    EXPECT_EQ(1, EVP_PKEY_eq(pub, priv));
    Crypto::freeX509(cert);
    Crypto::freeKey(pub);
    Crypto::freeKey(priv);
}

// Unless a caller says the text is its own configuration, it is taken as received: literal PEM only.
TEST_F(CryptoCertificatesTest, TextsAreReceivedUnlessSaidOtherwise)
{
    const std::string refs[] = {"@file://" + _dir->file("leaf.pem"), "@" + _dir->file("leaf.pem"), "@certstore://leaf"};
    for (const std::string& ref : refs)
    {
        SCOPED_TRACE(ref);
        std::string text = ref;
        Crypto::finalizeCertPem(text);
        EXPECT_EQ(ref, text);
        std::string keyText = ref;
        Crypto::finalizeKeyPem(keyText);
        EXPECT_EQ(ref, keyText);

        EXPECT_EQ(nullptr, CertPtr(Crypto::certificateFromPem(ref.c_str())));
        EXPECT_EQ(nullptr, CollectionPtr(Crypto::certificateCollectionFromPem(ref.c_str())));
        X509* cert = nullptr;
        EVP_PKEY* priv = nullptr;
        std::string err;
        EXPECT_FALSE(Crypto::loadCertificateAndKeysFromBuffers(_leafPem.c_str(), ref.c_str(), &cert, nullptr, &priv, err));
        EXPECT_EQ(nullptr, cert);
        EXPECT_EQ("PEM_read_bio_X509() failed", Crypto::getCertificateDescriptor(ref.c_str()));

        Crypto::Verifier v;
        EXPECT_FALSE(v.open(ref.c_str()));
    }
    EXPECT_NE(nullptr, CertPtr(Crypto::certificateFromPem(_leafPem.c_str())));
}

TEST_F(CryptoCertificatesTest, DosLineEndsAreAccepted)
{
    std::string dos = Utils::replaceString(_leafPem, "\n", "\r\n");
    CertPtr cert(Crypto::certificateFromPem(dos.c_str()));
    ASSERT_NE(nullptr, cert);

    writeFile(_dir->file("dos.pem"), dos);
    std::string ref = "@" + _dir->file("dos.pem");
    Crypto::finalizeCertPem(ref, Crypto::poLocal);
    EXPECT_EQ(_leafPem, ref);
}

TEST_F(CryptoCertificatesTest, CollectionsSkipGarbageAndBrokenBlocks)
{
    std::string broken = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    struct
    {
        const char* name;
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"three certificates", _caPem + _leafPem + _selfPem, {"Test Root", "leaf", "ops\\"}},
        {"garbage between blocks", "junk\n" + _caPem + "more junk\n" + _leafPem + "tail", {"Test Root", "leaf"}},
        {"unparsable middle block", _caPem + broken + _selfPem, {"Test Root", "ops\\"}},
        {"no line end after the last marker", _caPem.substr(0, _caPem.size() - 1), {"Test Root"}},
        {"only broken blocks", broken + broken, {}},
        {"no certificate", "hello", {}},
        {"begin marker without end", "-----BEGIN CERTIFICATE-----\nabc", {}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CollectionPtr col(Crypto::certificateCollectionFromPem(c.text.c_str()));
        if (c.names.empty())
        {
            EXPECT_EQ(nullptr, col);
            continue;
        }
        ASSERT_NE(nullptr, col);
        ASSERT_EQ(c.names.size(), col->size());
        for (size_t i = 0; i < c.names.size(); i++)
            EXPECT_EQ(c.names[i], commonName((*col)[i]));
    }

    EXPECT_EQ(nullptr, Crypto::certificateCollectionFromPem(nullptr));
    EXPECT_EQ(nullptr, Crypto::certificateCollectionFromPem(""));

    CollectionPtr col(Crypto::certificateCollectionFromPem((_caPem + _leafPem).c_str()));
    ASSERT_NE(nullptr, col);
    Crypto::clearX509Collection(col.get());
    EXPECT_TRUE(col->empty());
}

TEST_F(CryptoCertificatesTest, LoaderReportsTheFailingStep)
{
    struct
    {
        const char* name;
        const char* cert;
        const char* key;
        bool ok;
        const char* err;
    } cases[] = {
        {"certificate alone", _leafPem.c_str(), nullptr, true, ""},
        {"empty key text is no key", _leafPem.c_str(), "", true, ""},
        {"certificate and key", _leafPem.c_str(), _leafKeyPem.c_str(), true, ""},
        {"null certificate", nullptr, _leafKeyPem.c_str(), false, ""},
        {"bad certificate", "not pem", _leafKeyPem.c_str(), false, "PEM_read_bio_X509() failed"},
        {"key text is a certificate", _leafPem.c_str(), _caPem.c_str(), false, "PEM_read_bio_PrivateKey() failed"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        X509* cert = reinterpret_cast<X509*>(1);
        EVP_PKEY* pub = reinterpret_cast<EVP_PKEY*>(1);
        EVP_PKEY* priv = reinterpret_cast<EVP_PKEY*>(1);
        std::string err;
        EXPECT_EQ(c.ok, Crypto::loadCertificateAndKeysFromBuffers(c.cert, c.key, &cert, &pub, &priv, err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(c.ok, cert != nullptr);
        EXPECT_EQ(c.ok, pub != nullptr);
        EXPECT_EQ(c.ok && c.key != nullptr && c.key[0] != 0, priv != nullptr);
        Crypto::freeX509(cert);
        Crypto::freeKey(pub);
        Crypto::freeKey(priv);
    }
}

TEST_F(CryptoCertificatesTest, PemWritersMatchTheToolsOutput)
{
    CertPtr cert(Crypto::certificateFromPem(_leafPem.c_str()));
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(_leafPem, Crypto::pemFromCertificate(cert.get()));

    KeyPtr pub(Crypto::getPublicKeyOfCertificate(cert.get()));
    EXPECT_EQ(openssl("x509 -in " + _dir->file("leaf.pem") + " -noout -pubkey"), Crypto::pemFromPublicKey(pub.get()));

    X509* c = nullptr;
    EVP_PKEY* priv = nullptr;
    std::string err;
    ASSERT_TRUE(Crypto::loadCertificateAndKeysFromBuffers(_leafPem.c_str(), _leafKeyPem.c_str(), &c, nullptr, &priv,
                                                          err));
    KeyPtr privOwned(priv);
    Crypto::freeX509(c);
    std::string keyPem = Crypto::pemFromPrivateKey(priv);
    EXPECT_EQ(_leafKeyPem, keyPem);
    EXPECT_EQ(0, keyPem.find("-----BEGIN PRIVATE KEY-----"));

    EXPECT_EQ("", Crypto::pemFromCertificate(nullptr));
    EXPECT_EQ("", Crypto::pemFromPublicKey(nullptr));
    EXPECT_EQ("", Crypto::pemFromPrivateKey(nullptr));
    EXPECT_EQ(nullptr, Crypto::getPublicKeyOfCertificate(nullptr));
}

TEST_F(CryptoCertificatesTest, FieldsSerialAndFingerprintMatchTheTool)
{
    CertPtr leaf(Crypto::certificateFromPem(_leafPem.c_str()));
    CertPtr self(Crypto::certificateFromPem(_selfPem.c_str()));
    ASSERT_NE(nullptr, leaf);
    ASSERT_NE(nullptr, self);

    EXPECT_EQ("US", Crypto::getCertificateSubjectFieldValueByElementName(leaf.get(), "C"));
    EXPECT_EQ("Sonvek Test", Crypto::getCertificateSubjectFieldValueByElementName(leaf.get(), "O"));
    EXPECT_EQ("", Crypto::getCertificateSubjectFieldValueByElementName(leaf.get(), "cn"));
    EXPECT_EQ("", Crypto::getCertificateSubjectFieldValueByElementName(leaf.get(), "OU"));
    // The one-line form is split at every "/", so a value holding one ("ops/radio", written "ops\/radio")
    // is cut there and its rest becomes an element without "=".
    EXPECT_EQ("ops\\", Crypto::getCertificateSubjectFieldValueByElementName(self.get(), "CN"));
    EXPECT_EQ("", Crypto::getCertificateSubjectFieldValueByElementName(self.get(), "radio"));

    std::string serial = openssl("x509 -in " + _dir->file("leaf.pem") + " -noout -serial");
    EXPECT_EQ("serial=0A1B2C\n", serial);
    EXPECT_EQ("0A1B2C", Crypto::getCertificateSerial(leaf.get(), nullptr));
    EXPECT_EQ("0A1B2C", Crypto::getCertificateSerial(leaf.get(), ""));
    EXPECT_EQ("0A:1B:2C", Crypto::getCertificateSerial(leaf.get(), ":"));
    EXPECT_EQ("", Crypto::getCertificateSerial(self.get(), ":"));
    EXPECT_EQ("", Crypto::getCertificateSerial(nullptr, ":"));

    std::string fp = openssl("x509 -in " + _dir->file("leaf.pem") + " -noout -fingerprint -sha1");
    EXPECT_EQ(fp, "sha1 Fingerprint=" + Crypto::getCertificateFingerprint(leaf.get(), ":") + "\n");
    EXPECT_EQ(Utils::replaceString(fp.substr(17, 59), ":", ""), Crypto::getCertificateFingerprint(leaf.get(), nullptr));
    EXPECT_EQ("", Crypto::getCertificateFingerprint(nullptr, ":"));
}

TEST_F(CryptoCertificatesTest, ValidityAndCaChecks)
{
    CertPtr current = makeCertificate(-60, 3600);
    CertPtr future = makeCertificate(3600, 7200);
    CertPtr expired = makeCertificate(-7200, -3600);
    EXPECT_EQ(Crypto::cdOk, Crypto::checkCertificateDateValidity(current.get()));
    EXPECT_EQ(Crypto::cdNotYetValid, Crypto::checkCertificateDateValidity(future.get()));
    EXPECT_EQ(Crypto::cdExpired, Crypto::checkCertificateDateValidity(expired.get()));

    std::string printed;
    ASSERT_TRUE(Crypto::convert_ASN1TIME(X509_get0_notAfter(current.get()), printed));
    EXPECT_NE(std::string::npos, printed.find(" GMT"));
    std::string untouched = "kept";
    EXPECT_FALSE(Crypto::convert_ASN1TIME(nullptr, untouched));
    EXPECT_EQ("kept", untouched);

    CertPtr ca(Crypto::certificateFromPem(_caPem.c_str()));
    CertPtr leaf(Crypto::certificateFromPem(_leafPem.c_str()));
    CertPtr self(Crypto::certificateFromPem(_selfPem.c_str()));
    EXPECT_TRUE(Crypto::isCertRootCa(ca.get()));
    EXPECT_FALSE(Crypto::isCertRootCa(leaf.get()));
    EXPECT_TRUE(Crypto::isCertRootCa(self.get()));
    EXPECT_FALSE(Crypto::isCertRootCa(nullptr));
}

TEST_F(CryptoCertificatesTest, Pkcs12FromTheTool)
{
    std::vector<uint8_t> p12 = readBinaryFile(_dir->file("leaf.p12"));
    ByteArray ba(p12.data(), p12.size());
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string err;
    ASSERT_TRUE(Crypto::loadCertificateAndPrivateKeyP12FromByteArray(ba, "secret", &cert, &key, err)) << err;
    CertPtr certOwned(cert);
    KeyPtr keyOwned(key);
    EXPECT_EQ(_leafPem, Crypto::pemFromCertificate(cert));
    EXPECT_EQ(1, X509_check_private_key(cert, key));

    std::vector<uint8_t> caOnly = readBinaryFile(_dir->file("ca-only.p12"));
    ByteArray caBa(caOnly.data(), caOnly.size());
    ASSERT_TRUE(Crypto::loadCertificateAndPrivateKeyP12FromByteArray(caBa, "secret", &cert, &key, err)) << err;
    EXPECT_EQ("Test Root", commonName(cert));
    EXPECT_EQ(nullptr, key);
    Crypto::freeX509(cert);

    err.clear();
    EXPECT_FALSE(Crypto::loadCertificateAndPrivateKeyP12FromByteArray(ba, "wrong", &cert, &key, err));
    EXPECT_EQ("PKCS12_parse() failed: mac verify failure", err);
    EXPECT_EQ(nullptr, cert);
    EXPECT_EQ(nullptr, key);

    ByteArray garbage(reinterpret_cast<const uint8_t*>("garbage"), 7);
    EXPECT_FALSE(Crypto::loadCertificateAndPrivateKeyP12FromByteArray(garbage, "secret", &cert, &key, err));
    EXPECT_EQ("d2i_PKCS12_bio() failed", err);
}

TEST_F(CryptoCertificatesTest, DescriptorsMatchTheTool)
{
    for (const char* name : {"ca", "leaf"})
    {
        SCOPED_TRACE(name);
        const std::string file = _dir->file(std::string(name) + ".pem");
        CertPtr cert(Crypto::certificateFromPem(readFile(file).c_str()));
        ConfigurationObjects::CertificateDescriptor cd;
        ASSERT_TRUE(Crypto::getCertificateDescriptor(cert.get(), cd));

        std::string expected = openssl("x509 -in " + file +
                                       " -noout -subject -issuer -serial -fingerprint -sha1 -dates -nameopt compat");
        std::string ours = "subject=" + cd.subject + "\nissuer=" + cd.issuer + "\nserial=" +
                           Utils::replaceString(cd.serial, ":", "") + "\nsha1 Fingerprint=" + cd.fingerprint +
                           "\nnotBefore=" + cd.notBefore + "\nnotAfter=" + cd.notAfter + "\n";
        EXPECT_EQ(expected, ours);
        EXPECT_EQ(3, cd.version);
        EXPECT_EQ(readFile(file), cd.certificatePem);
        EXPECT_EQ(openssl("x509 -in " + file + " -noout -pubkey"), cd.publicKeyPem);
        EXPECT_EQ(cd.subject == cd.issuer, cd.selfSigned);
    }

    CertPtr leaf(Crypto::certificateFromPem(_leafPem.c_str()));
    ConfigurationObjects::CertificateDescriptor cd;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(leaf.get(), cd));
    EXPECT_FALSE(cd.selfSigned);
    EXPECT_EQ("0A:1B:2C", cd.serial);
    ASSERT_EQ(3u, cd.subjectElements.size());
    const char* names[] = {"C", "O", "CN"};
    const char* values[] = {"US", "Sonvek Test", "leaf"};
    for (size_t i = 0; i < 3; i++)
    {
        EXPECT_EQ(names[i], cd.subjectElements[i].name);
        EXPECT_EQ(values[i], cd.subjectElements[i].value);
    }
    EXPECT_EQ("Test Root", Crypto::elementValueOf(cd.issuerElements, "CN"));
    EXPECT_EQ("", Crypto::elementValueOf(cd.issuerElements, "OU"));

    // "ops/radio" is written "ops\/radio" in the one-line form and cut at its "/"; the rest has no "=".
    CertPtr self(Crypto::certificateFromPem(_selfPem.c_str()));
    ConfigurationObjects::CertificateDescriptor sd;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(self.get(), sd));
    EXPECT_TRUE(sd.selfSigned);
    EXPECT_EQ("", sd.serial);
    ASSERT_EQ(3u, sd.subjectElements.size());
    EXPECT_EQ("radio", sd.subjectElements[2].name);
    EXPECT_EQ("", sd.subjectElements[2].value);

    ConfigurationObjects::CertificateDescriptor none;
    EXPECT_FALSE(Crypto::getCertificateDescriptor(nullptr, none));
}

TEST_F(CryptoCertificatesTest, DescriptorTexts)
{
    CertPtr leaf(Crypto::certificateFromPem(_leafPem.c_str()));
    ConfigurationObjects::CertificateDescriptor cd;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(leaf.get(), cd));

    std::string expected = "subject..........: [/C=US/O=Sonvek Test/CN=leaf]\n"
                           "issuer...........: [/C=US/O=Sonvek Test/CN=Test Root]\n"
                           "selfSigned.......: [0]\n"
                           "version..........: [3]\n"
                           "notBefore........: [" + cd.notBefore + "]\n"
                           "notAfter.........: [" + cd.notAfter + "]\n"
                           "serial...........: [0A:1B:2C]\n"
                           "fingerprint......: [" + cd.fingerprint + "]";
    EXPECT_EQ(expected, Crypto::getCertificateDescriptor(leaf.get()));
    EXPECT_EQ(expected, Crypto::getCertificateDescriptor(("@" + _dir->file("leaf.pem")).c_str(), Crypto::poLocal));
    EXPECT_EQ("null certificate", Crypto::getCertificateDescriptor(static_cast<X509*>(nullptr)));
    EXPECT_EQ("PEM_read_bio_X509() failed", Crypto::getCertificateDescriptor("garbage"));
    EXPECT_EQ("", Crypto::getCertificateDescriptor(static_cast<const char*>(nullptr)));
    EXPECT_EQ("", Crypto::getCertificateDescriptor(""));
}
