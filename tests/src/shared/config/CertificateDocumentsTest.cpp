// Certificate descriptors, security certificates, FIPS settings, signatures and RIFF descriptors.
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    CertificateSubjectElement element(const char* name, const char* value)
    {
        CertificateSubjectElement e;
        e.name = name;
        e.value = value;
        return e;
    }

    CertificateDescriptor filledDescriptor()
    {
        CertificateDescriptor cd;
        cd.subject = "/C=NZ/O=Quilmar/CN=node-1";
        cd.issuer = "/C=NZ/O=Quilmar/CN=Root";
        cd.selfSigned = true;
        cd.version = 3;
        cd.notBefore = "Jan  2 03:04:05 2025 GMT";
        cd.notAfter = "Jan  2 03:04:05 2035 GMT";
        cd.serial = "01:AB";
        cd.fingerprint = "DE:AD:BE:EF";
        cd.subjectElements = {element("C", "NZ"), element("O", "Quilmar"), element("CN", "node-1")};
        cd.issuerElements = {element("C", "NZ"), element("O", "Quilmar"), element("CN", "Root")};
        cd.certificatePem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
        cd.publicKeyPem = "-----BEGIN PUBLIC KEY-----\nBBBB\n-----END PUBLIC KEY-----\n";
        return cd;
    }
}

TEST(CertificateDescriptor, WriterRendersEveryMemberAndElementsInOrder)
{
    const CertificateDescriptor cd = filledDescriptor();
    const json j = json::parse(cd.serialize(-1));

    EXPECT_EQ(12u, j.size());
    EXPECT_EQ("/C=NZ/O=Quilmar/CN=node-1", j["subject"]);
    EXPECT_EQ("/C=NZ/O=Quilmar/CN=Root", j["issuer"]);
    EXPECT_EQ(true, j["selfSigned"]);
    EXPECT_EQ(3, j["version"]);
    EXPECT_EQ("Jan  2 03:04:05 2025 GMT", j["notBefore"]);
    EXPECT_EQ("Jan  2 03:04:05 2035 GMT", j["notAfter"]);
    EXPECT_EQ("01:AB", j["serial"]);
    EXPECT_EQ("DE:AD:BE:EF", j["fingerprint"]);
    EXPECT_EQ(cd.certificatePem, j["certificatePem"]);
    EXPECT_EQ(cd.publicKeyPem, j["publicKeyPem"]);
    EXPECT_EQ(json::parse(R"([{"name":"C","value":"NZ"},{"name":"O","value":"Quilmar"},{"name":"CN","value":"node-1"}])"),
              j["subjectElements"]);
    EXPECT_EQ(json::parse(R"([{"name":"C","value":"NZ"},{"name":"O","value":"Quilmar"},{"name":"CN","value":"Root"}])"),
              j["issuerElements"]);
}

TEST(CertificateDescriptor, ClearReturnsToTheFreshRendering)
{
    CertificateDescriptor cd = filledDescriptor();
    cd.clear();
    EXPECT_EQ(CertificateDescriptor().serialize(4), cd.serialize(4));
    EXPECT_TRUE(cd.subjectElements.empty());
    EXPECT_TRUE(cd.issuerElements.empty());
}

TEST(CertificateSubjectElement, CopyCarriesTheBaseMembers)
{
    CertificateSubjectElement e = element("CN", "x");
    e.initForDocumenting();
    ASSERT_TRUE(e._attached.parse("[1]"));
    const CertificateSubjectElement copy(e);
    EXPECT_EQ("CN", copy.name);
    EXPECT_EQ("x", copy.value);
    EXPECT_TRUE(copy.isDocumenting());
    EXPECT_EQ("[1]", copy._attached.dump());
}

TEST(SecurityCertificate, Reader)
{
    struct Case
    {
        const char* name;
        const char* doc;
        const char* certificate;
        const char* key;
    };
    const Case cases[] = {
        {"only key", R"({"key":"K"})", "", "K"},
        {"certificate as a number", R"({"certificate":5,"key":"K"})", "", "K"},
        {"both", R"({"certificate":"C","key":"K"})", "C", "K"},
        {"not an object", R"(["C","K"])", "", ""},
        {"key as null", R"({"certificate":"C","key":null})", "C", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SecurityCertificate sc;
        sc.certificate = "old";
        sc.key = "old";
        ASSERT_TRUE(sc.deserialize(c.doc));
        EXPECT_EQ(c.certificate, sc.certificate);
        EXPECT_EQ(c.key, sc.key);
    }

    SecurityCertificate sc;
    sc.key = "kept";
    EXPECT_FALSE(sc.deserialize("{\"key\":"));
    EXPECT_FALSE(sc.deserialize(nullptr));
    EXPECT_EQ("kept", sc.key);
}

TEST(FipsCryptoSettings, ReaderTakesEachKeyOnItsOwn)
{
    FipsCryptoSettings f;
    ASSERT_TRUE(f.deserialize(R"({"enabled":1,"path":["/opt"],"debug":true,"curves":"P-384","ciphers":"TLS_AES_256_GCM_SHA384"})"));
    EXPECT_FALSE(f.enabled);
    EXPECT_EQ("", f.path);
    EXPECT_TRUE(f.debug);
    EXPECT_EQ("P-384", f.curves);
    EXPECT_EQ("TLS_AES_256_GCM_SHA384", f.ciphers);

    ASSERT_TRUE(f.deserialize(R"({"enabled":true,"path":"/opt/fips"})"));
    EXPECT_TRUE(f.enabled);
    EXPECT_EQ("/opt/fips", f.path);
    EXPECT_FALSE(f.debug);
    EXPECT_EQ("", f.curves);
    EXPECT_EQ("", f.ciphers);

    EXPECT_FALSE(f.deserialize(""));
    EXPECT_FALSE(f.deserialize("{} x"));
    EXPECT_TRUE(f.enabled);
    EXPECT_EQ("/opt/fips", f.path);
}

TEST(FipsCryptoSettings, InitForDocumentingEmptiesWithoutMarking)
{
    FipsCryptoSettings f;
    ASSERT_TRUE(f.deserialize(R"({"enabled":true,"path":"/p","debug":true,"curves":"c","ciphers":"s"})"));
    f.initForDocumenting();
    EXPECT_FALSE(f.isDocumenting());
    EXPECT_FALSE(f.enabled);
    EXPECT_FALSE(f.debug);
    EXPECT_EQ("", f.path);
    EXPECT_EQ("", f.curves);
    EXPECT_EQ("", f.ciphers);
}

TEST(SecureSignature, RoundTripAndReader)
{
    SecureSignature s;
    s.certificate = "-----BEGIN CERTIFICATE-----\r\nAB/+=\r\n-----END CERTIFICATE-----\r\n";
    s.signature = "0A1B2C3D";
    const std::string text = s.serialize(-1);
    EXPECT_EQ(std::string::npos, text.find('\n'));

    SecureSignature back;
    ASSERT_TRUE(back.deserialize(text.c_str()));
    EXPECT_EQ(s.certificate, back.certificate);
    EXPECT_EQ(s.signature, back.signature);

    ASSERT_TRUE(back.deserialize(R"({"signature":false})"));
    EXPECT_EQ("", back.certificate);
    EXPECT_EQ("", back.signature);
}

TEST(RiffDescriptor, WriterNestsTheCertificateDescriptorAndKeepsMetaAsText)
{
    RiffDescriptor r;
    r.file = "/rec/a.wav";
    r.verified = true;
    r.channels = 2;
    r.sampleCount = 16000;
    r.meta = R"({"id":"x"})";
    r.certPem = "PEM";
    r.certDescriptor = filledDescriptor();
    r.signature = "ABCD";

    const json j = json::parse(r.serialize(-1));
    EXPECT_EQ(8u, j.size());
    EXPECT_EQ("/rec/a.wav", j["file"]);
    EXPECT_EQ(true, j["verified"]);
    EXPECT_EQ(2, j["channels"]);
    EXPECT_EQ(16000, j["sampleCount"]);
    ASSERT_TRUE(j["meta"].is_string());
    EXPECT_EQ(R"({"id":"x"})", j["meta"]);
    EXPECT_EQ("PEM", j["certPem"]);
    EXPECT_EQ("ABCD", j["signature"]);
    EXPECT_EQ(json::parse(filledDescriptor().serialize(-1)), j["certDescriptor"]);

    r.clear();
    EXPECT_EQ(RiffDescriptor().serialize(-1), r.serialize(-1));
}
