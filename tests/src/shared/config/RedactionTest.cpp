// The redacting writer used before any configuration document is logged or shown.
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;

namespace
{
    const char* const PEM_KEY = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
    const char* const PEM_CERT = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
}

TEST(RedactSecrets, SecretMembersAreMaskedAndEverythingElseIsKept)
{
    json doc = json::parse(R"({
        "security": {"certificate": "", "key": ""},
        "timelines": {"security": {"certificate": "@certstore://a", "key": "@certstore://a"}},
        "groups": [{"id": "g1", "cryptoPassword": "hunter2", "comsec_key": "abc"}],
        "streamingPwd": "s3cr3t",
        "certStorePasswordHex": "00ff",
        "certificates": [{"id": "c1", "privateKeyPem": "k", "hasPrivateKey": true}],
        "publicKeyPem": "-----BEGIN PUBLIC KEY-----\nAA\n-----END PUBLIC KEY-----\n",
        "keepaliveIntervalSecs": 15,
        "unsetIdentity": {"key": ""}
    })");
    doc["security"]["certificate"] = PEM_CERT;
    doc["security"]["key"] = PEM_KEY;
    doc["note"] = std::string("inline ") + PEM_KEY;

    const json out = json::parse(redactSecrets(doc.dump()));

    EXPECT_EQ("***", out["security"]["key"]);
    EXPECT_EQ(PEM_CERT, out["security"]["certificate"]);
    EXPECT_EQ("***", out["timelines"]["security"]["key"]);        // a reference can still name a file
    EXPECT_EQ("@certstore://a", out["timelines"]["security"]["certificate"]);
    EXPECT_EQ("***", out["groups"][0]["cryptoPassword"]);
    EXPECT_EQ("***", out["groups"][0]["comsec_key"]);
    EXPECT_EQ("g1", out["groups"][0]["id"]);
    EXPECT_EQ("***", out["streamingPwd"]);
    EXPECT_EQ("***", out["certStorePasswordHex"]);
    EXPECT_EQ("***", out["certificates"][0]["privateKeyPem"]);
    EXPECT_EQ(true, out["certificates"][0]["hasPrivateKey"]);
    EXPECT_EQ(doc["publicKeyPem"], out["publicKeyPem"]);
    EXPECT_EQ(15, out["keepaliveIntervalSecs"]);
    EXPECT_EQ("", out["unsetIdentity"]["key"]);                          // shows that no key was given
    EXPECT_EQ("***", out["note"]);                                  // a private key under any name

    const std::string text = redactSecrets(doc.dump(), -1);
    EXPECT_EQ(std::string::npos, text.find("MIIE"));
    EXPECT_EQ(std::string::npos, text.find("hunter2"));
    EXPECT_EQ(std::string::npos, text.find("s3cr3t"));
}

TEST(RedactSecrets, RenderingFollowsTheIndentAndUnparseableTextIsWithheld)
{
    SecurityCertificate sc;
    ASSERT_TRUE(sc.deserialize(R"({"certificate":"C","key":"private"})"));
    json j;
    to_json(j, sc);
    EXPECT_EQ(R"({"certificate":"C","key":"***"})", redactSecrets(j.dump()));
    EXPECT_EQ("{\n  \"certificate\": \"C\",\n  \"key\": \"***\"\n}", redactSecrets(j.dump(), 2));

    EXPECT_EQ("***", redactSecrets(R"({"key":"private")"));
    EXPECT_EQ("***", redactSecrets(""));

    Tls t;
    t.caCertificates.push_back(PEM_CERT);
    EXPECT_EQ(t.serialize(-1), serializeRedacted(t));
}

TEST(RedactSecrets, PairWhoseKeyNamesASecretHasItsValueMasked)
{
    struct Case
    {
        const char* name;
        const char* doc;
        json value;         // what "value" of the pair at /kvp/0 becomes
    };
    const Case cases[] = {
        {"password", R"({"kvp":[{"key":"password","value":"hunter2"}]})", "***"},
        {"any case, inside a longer name", R"({"kvp":[{"key":"Comsec_PassPhrase","value":"x"}]})", "***"},
        {"name ending in key", R"({"kvp":[{"key":"groupKey","value":"00ff"}]})", "***"},
        {"value of another type", R"({"kvp":[{"key":"secret","value":{"a":1}}]})", "***"},
        {"empty value says nothing", R"({"kvp":[{"key":"pwd","value":""}]})", ""},
        {"ordinary pair kept", R"({"kvp":[{"key":"timeoutSecs","value":"30"}]})", "30"},
        {"key that is no text", R"({"kvp":[{"key":7,"value":"v"}]})", "v"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const json out = json::parse(redactSecrets(c.doc));
        EXPECT_EQ(c.value, out["kvp"][0]["value"]);
    }

    // Through the certificate store document, whose pairs carry configuration of the store's user.
    CertStore cs;
    ASSERT_TRUE(cs.deserialize(R"({"id":"s","kvp":[{"key":"enrollmentPassword","value":"hunter2"}]})"));
    EXPECT_EQ(std::string::npos, serializeRedacted(cs).find("hunter2"));
}
