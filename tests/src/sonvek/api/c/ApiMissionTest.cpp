/*
 * Checks mission generation through the C API: which certificate and key a mission is made from,
 * what it depends on, and when the answer is an empty text. The fixture makes an EC and an RSA key
 * pair in a directory for each test and starts the engine with a policy naming the EC pair by
 * file. Tests then generate missions from that policy or from certificate stores they build
 * themselves. Missions are compared after the parts that vary with time are removed, and refusals
 * are confirmed by counting a log message.
 */
#include "ApiCryptoTestSupport.h"
#include "CertStore.h"
#include "CapturingLogger.h"
#include "SonvekApiLifecycle.h"
#include "SonvekInterface.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <unistd.h>

using namespace ApiCryptoTest;
using json = nlohmann::json;

namespace
{
    const char* IDENTITY = R"({"nodeId":"{5b7d0c1e-2a3b-4c5d-8e9f-0a1b2c3d4e5f}","userId":"mission-test"})";
    const char* STORE_PASSWORD = "a1b2c3d4";
    const char* NO_CERTIFICATE = "no certificate and/or key available for mission generation";

    // Python's json module reads the mission; what is left once the creation and run times are
    // taken out comes back as one canonical text.
    std::string timelessByPython(const std::string& dir, const std::string& mission)
    {
        const std::string fn = dir + "/mission.json";
        if (!writeBytes(fn, mission.data(), mission.size()))
            return "";
        // Sorted keys make two missions compare equal whatever their member order. A mission
        // lacking either deleted member makes Python raise KeyError before it prints. The script
        // stands inside double quotes for the shell and single quotes for Python, so the directory
        // name must hold neither.
        return commandOutput("python3 -c \"import json; m = json.load(open('" + fn +
                             "')); del m['meta']['created']; del m['generator']['execMs']; "
                             "print(json.dumps(m, sort_keys=True))\"");
    }

    class ApiMissionTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { ASSERT_TRUE(SonvekApi::libraryInit()); }

        void SetUp() override
        {
            makeEcAndRsaKeys(_dir, _ec, _rsa);
        }

        void TearDown() override
        {
            // The engine has this directory as its data directory, so it stops before the files
            // go. A test that already shut down comes through here again, so a second shutdown
            // must be harmless.
            sonvekShutdown();
            commandOutput("rm -rf '" + _dir + "'");
        }

        // The policy is the host's own configuration, so its texts may name files.
        int initialize(bool withCertificate)
        {
            json policy = {{"dataDirectory", _dir},
                           {"networking", {{"defaultNic", "lo"}}},
                           {"internals", {{"watchdog", {{"enabled", false}}}}}};
            // Only the references go into the policy, not the PEM text, which lets a test take the
            // key away after initialisation.
            if (withCertificate)
                policy["security"] = {
                    {"certificate", {{"certificate", "@file://" + _ec.certFile}, {"key", "@file://" + _ec.keyFile}}}};
            return sonvekInitialize(policy.dump().c_str(), IDENTITY, _dir.c_str());
        }

        // gtest builds a new fixture object for each test, so no directory or key carries over
        // from one test to the next.
        std::string _dir;
        KeyPair _ec;
        KeyPair _rsa;
    };
}

TEST_F(ApiMissionTest, SamePhraseAndCertificateGiveTheSameMissionApartFromItsTimes)
{
    CapturingLogger log;
    EXPECT_STREQ("", sonvekGenerateMission("phrase", 3, "kx.example.net", "m"));
    EXPECT_EQ(0u, log.count("not initialized")) << "before initialisation the call answers quietly";

    ASSERT_EQ(SONVEK_RESULT_OK, initialize(true));
    // Copied into a string at once, so the later comparison does not depend on how long the
    // returned pointer stays valid.
    const std::string first = sonvekGenerateMission("phrase", 3, "kx.example.net", "m");
    const std::string second = sonvekGenerateMission("phrase", 3, "kx.example.net", "m");
    ASSERT_FALSE(first.empty());
    const std::string a = timelessByPython(_dir, first);
    // Without this check two failed conversions, both empty, would compare as equal below.
    ASSERT_FALSE(a.empty()) << "Python's json reads the mission";
    EXPECT_EQ(a, timelessByPython(_dir, second));
    json m = json::parse(first);
    EXPECT_EQ(4u, m["groups"].size()) << "control group and three audio groups";
    EXPECT_EQ("m", m["name"]);

    const std::string other = sonvekGenerateMission("another phrase", 3, "kx.example.net", "m");
    EXPECT_NE(m["id"], json::parse(other)["id"]);

    sonvekShutdown();
    EXPECT_STREQ("", sonvekGenerateMission("phrase", 3, "kx.example.net", "m")) << "after shutdown";
}

TEST_F(ApiMissionTest, WithoutTheKeyThePolicyNamesThereIsNoMission)
{
    CapturingLogger log;
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(true));
    // Shows that null texts are accepted and the key works, so the refusal below can only come
    // from the deleted file.
    ASSERT_FALSE(std::string(sonvekGenerateMission("phrase", 1, nullptr, nullptr)).empty());
    // The policy names its key by file; once the file is gone there is nothing to sign with.
    ASSERT_EQ(0, unlink(_ec.keyFile.c_str()));
    // The engine is not initialised again: this holds only if the key file is read for each
    // mission rather than kept from the first.
    EXPECT_STREQ("", sonvekGenerateMission("phrase", 1, nullptr, nullptr));
    EXPECT_EQ(1u, log.count(NO_CERTIFICATE));
}

TEST_F(ApiMissionTest, StoreElementsChooseTheSigner)
{
    const std::string tagged = _dir + "/tagged.store";
    {
        CertStore cs;
        ASSERT_TRUE(cs.create(tagged.c_str(), STORE_PASSWORD));
        ASSERT_TRUE(cs.putElementsFromPem("first", _ec.certPem.c_str(), _ec.keyPem.c_str(), "plain"));
        // Tagged but second in the store, and RSA where the first is EC, so choosing simply the
        // first element would give a different mission.
        ASSERT_TRUE(cs.putElementsFromPem("signer", _rsa.certPem.c_str(), _rsa.keyPem.c_str(), "a,-enginedefault"));
        ASSERT_TRUE(cs.putElementsFromPem("certonly", _rsa.certPem.c_str(), "", ""));
    }
    const std::string untagged = _dir + "/untagged.store";
    {
        CertStore cs;
        ASSERT_TRUE(cs.create(untagged.c_str(), STORE_PASSWORD));
        // A complete pair without the tag: asking with an empty element must fail for the tag
        // alone, not for a lacking key.
        ASSERT_TRUE(cs.putElementsFromPem("first", _ec.certPem.c_str(), _ec.keyPem.c_str(), "plain"));
    }

    CapturingLogger log;
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(true));
    const std::string byPolicy = sonvekGenerateMission("phrase", 2, "kx", "m");
    const std::string bySigner =
        sonvekGenerateMissionUsingCertStore("phrase", 2, "kx", "m", tagged.c_str(), STORE_PASSWORD, "signer");
    ASSERT_FALSE(byPolicy.empty());
    ASSERT_FALSE(bySigner.empty());
    EXPECT_NE(json::parse(byPolicy)["id"], json::parse(bySigner)["id"]) << "the certificate is part of the input";
    const std::string byFirst =
        sonvekGenerateMissionUsingCertStore("phrase", 2, "kx", "m", tagged.c_str(), STORE_PASSWORD, "first");
    EXPECT_EQ(timelessByPython(_dir, byPolicy), timelessByPython(_dir, byFirst)) << "same certificate and key";

    const std::string byTag =
        sonvekGenerateMissionUsingCertStore("phrase", 2, "kx", "m", tagged.c_str(), STORE_PASSWORD, "");
    EXPECT_EQ(timelessByPython(_dir, bySigner), timelessByPython(_dir, byTag))
        << "an empty element picks the one tagged -enginedefault";

    struct Case { const char* what; std::string fn; const char* password; const char* element; };
    // Each row changes one argument of a call that succeeded above. The policy still names a
    // usable pair, so an empty answer also shows that a failing store does not fall back to it.
    const Case cases[] = {
        {"element without a private key", tagged, STORE_PASSWORD, "certonly"},
        {"no element tagged -enginedefault", untagged, STORE_PASSWORD, ""},
        {"no such element", tagged, STORE_PASSWORD, "nobody"},
        {"wrong password", tagged, "00ff", "signer"},
        {"null password", tagged, nullptr, "signer"},
        {"missing store file", _dir + "/none.store", STORE_PASSWORD, "signer"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The log keeps growing over the rows, so each is measured from its own start: with 2
        // messages before, exactly 3 must follow.
        size_t before = log.count(NO_CERTIFICATE);
        EXPECT_STREQ("", sonvekGenerateMissionUsingCertStore("phrase", 2, "kx", "m", c.fn.c_str(), c.password, c.element));
        EXPECT_EQ(before + 1, log.count(NO_CERTIFICATE));
    }
}
