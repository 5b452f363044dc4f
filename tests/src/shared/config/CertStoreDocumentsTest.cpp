// The certificate store content and its descriptor.
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    struct StoreCase
    {
        const char* name;
        const char* doc;
        std::function<void(const CertStore&)> check;
    };
}

TEST(CertStore, ReaderCertificateElementsAndPairs)
{
    const StoreCase cases[] = {
        {"element with only the required keys", R"({"id":"s","certificates":[{"id":"a","certificatePem":"P"}]})",
         [](const CertStore& s) {
             ASSERT_EQ(1u, s.certificates.size());
             EXPECT_EQ("a", s.certificates[0].id);
             EXPECT_EQ("P", s.certificates[0].certificatePem);
             EXPECT_EQ("", s.certificates[0].privateKeyPem);
             EXPECT_EQ("", s.certificates[0].tags);
             EXPECT_EQ(nullptr, s.certificates[0].internalData);
         }},
        {"second element lacks certificatePem: whole list empty, the rest read",
         R"({"id":"s","certificates":[{"id":"a","certificatePem":"P"},{"id":"b"}],"kvp":[{"key":"k","value":"v"}]})",
         [](const CertStore& s) {
             EXPECT_TRUE(s.certificates.empty());
             EXPECT_EQ("s", s.id);
             ASSERT_EQ(1u, s.kvp.size());
             EXPECT_EQ("k", s.kvp[0].key);
             EXPECT_EQ("v", s.kvp[0].value);
         }},
        {"element without id", R"({"certificates":[{"certificatePem":"P"}]})",
         [](const CertStore& s) { EXPECT_TRUE(s.certificates.empty()); }},
        {"id given as a number", R"({"certificates":[{"id":"a","certificatePem":"P"},{"id":5,"certificatePem":"P"}]})",
         [](const CertStore& s) { EXPECT_TRUE(s.certificates.empty()); }},
        {"element that is not an object", R"({"certificates":[{"id":"a","certificatePem":"P"},7]})",
         [](const CertStore& s) { EXPECT_TRUE(s.certificates.empty()); }},
        {"tags given as a number", R"({"certificates":[{"id":"a","certificatePem":"P","tags":5,"privateKeyPem":"K"}]})",
         [](const CertStore& s) {
             ASSERT_EQ(1u, s.certificates.size());
             EXPECT_EQ("", s.certificates[0].tags);
             EXPECT_EQ("K", s.certificates[0].privateKeyPem);
         }},
        {"certificates as an object", R"({"certificates":{"id":"a","certificatePem":"P"}})",
         [](const CertStore& s) { EXPECT_TRUE(s.certificates.empty()); }},
        {"certificates as a string", R"({"certificates":"a"})",
         [](const CertStore& s) { EXPECT_TRUE(s.certificates.empty()); }},
        {"kvp element that is not an object", R"({"kvp":[7]})",
         [](const CertStore& s) {
             ASSERT_EQ(1u, s.kvp.size());
             EXPECT_EQ("", s.kvp[0].key);
             EXPECT_EQ("", s.kvp[0].value);
         }},
        {"kvp not an array", R"({"kvp":{"key":"k"}})", [](const CertStore& s) { EXPECT_TRUE(s.kvp.empty()); }},
        {"not an object at all", "[1]",
         [](const CertStore& s) {
             EXPECT_EQ("", s.id);
             EXPECT_TRUE(s.certificates.empty());
             EXPECT_TRUE(s.kvp.empty());
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CertStore s;
        s.id = "previous";
        s.certificates.resize(2);
        s.kvp.resize(2);
        ASSERT_TRUE(s.deserialize(c.doc));
        c.check(s);
    }
}

TEST(CertStore, UnparseableTextFailsAndLosesNothing)
{
    CertStore s;
    ASSERT_TRUE(s.deserialize(R"({"id":"s","certificates":[{"id":"a","certificatePem":"P"}]})"));
    for (const char* bad : {"", "{", R"({"id":"x"} trailing)", "/* c */ {}"})
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(s.deserialize(bad));
        EXPECT_EQ("s", s.id);
        ASSERT_EQ(1u, s.certificates.size());
    }
    EXPECT_FALSE(s.deserialize(nullptr));
}

TEST(CertStore, RoundTripKeepsOrderAndNeverWritesInternalData)
{
    int attachment = 0;
    CertStore s;
    s.id = "{6f1c2b1e-0000-4000-8000-000000000001}";
    for (int i = 0; i < 3; ++i)
    {
        CertStoreCertificate c;
        c.id = "cert-" + std::to_string(2 - i);
        c.certificatePem = "-----BEGIN CERTIFICATE-----\nQ" + std::to_string(i) + "\n-----END CERTIFICATE-----\n";
        c.privateKeyPem = i == 1 ? "" : "-----BEGIN PRIVATE KEY-----\nK\n-----END PRIVATE KEY-----\n";
        c.tags = "-enginedefault,-x" + std::to_string(i);
        c.internalData = &attachment;
        s.certificates.push_back(c);
    }
    KvPair p;
    p.key = "k\xC3\xA9";
    p.value = "v\"1";
    s.kvp.push_back(p);

    const std::string text = s.serialize(-1);
    EXPECT_EQ(std::string::npos, text.find("internalData"));

    CertStore back;
    ASSERT_TRUE(back.deserialize(text.c_str()));
    EXPECT_EQ(s.id, back.id);
    ASSERT_EQ(3u, back.certificates.size());
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.certificates[i].id, back.certificates[i].id);
        EXPECT_EQ(s.certificates[i].certificatePem, back.certificates[i].certificatePem);
        EXPECT_EQ(s.certificates[i].privateKeyPem, back.certificates[i].privateKeyPem);
        EXPECT_EQ(s.certificates[i].tags, back.certificates[i].tags);
        EXPECT_EQ(nullptr, back.certificates[i].internalData);
    }
    ASSERT_EQ(1u, back.kvp.size());
    EXPECT_EQ(p.key, back.kvp[0].key);
    EXPECT_EQ(p.value, back.kvp[0].value);
    EXPECT_EQ(text, back.serialize(-1));

    // Copies share the borrowed attachment pointer; clear() drops it without freeing.
    CertStoreCertificate copy = s.certificates[0];
    EXPECT_EQ(&attachment, copy.internalData);
    CertStoreCertificate moved = std::move(copy);
    EXPECT_EQ(&attachment, moved.internalData);
    moved.clear();
    EXPECT_EQ(nullptr, moved.internalData);
}

TEST(CertStore, InvalidUtf8RendersAsEmptyObjectSoTheStoreRefusesToSave)
{
    CertStore s;
    s.id = "s";
    CertStoreCertificate c;
    c.id = "a";
    c.certificatePem = "P";
    c.tags = "bad\xff";
    s.certificates.push_back(c);
    EXPECT_EQ("{}", s.serialize(-1));
    EXPECT_EQ("{}", s.serialize(4));
}

TEST(CertStoreDescriptor, CertificatePemOnlyWhenPresentAndNeverAPrivateKey)
{
    CertStoreDescriptor d;
    d.id = "s";
    d.fileName = "/data/store.certstore";
    d.version = 1;
    d.flags = 0;
    CertStoreCertificateElement withPem;
    withPem.id = "a";
    withPem.hasPrivateKey = true;
    withPem.certificatePem = "PEM";
    withPem.tags = "t";
    CertStoreCertificateElement withoutPem;
    withoutPem.id = "b";
    d.certificates = {withPem, withoutPem};
    KvPair p;
    p.key = "k";
    p.value = "v";
    d.kvp = {p};

    EXPECT_EQ(R"({"certificates":[{"certificatePem":"PEM","hasPrivateKey":true,"id":"a","tags":"t"},)"
              R"({"hasPrivateKey":false,"id":"b","tags":""}],"fileName":"/data/store.certstore","flags":0,)"
              R"("id":"s","kvp":[{"key":"k","value":"v"}],"version":1})",
              d.serialize(-1));

    d.clear();
    EXPECT_EQ(R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})", d.serialize(-1));
}
