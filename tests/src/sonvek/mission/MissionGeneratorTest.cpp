/*
 * Checks MissionGenerator through the JSON text it returns, where an empty string stands for a
 * refused request. Suite setup prepares Crypto, makes a certificate and key with the openssl
 * command and generates one mission, _forms, which the first two tests read and leave unchanged.
 * The tests cover repeatability, the form and uniqueness of the values, optional inputs and
 * refusals. One test recomputes the seed, the random pool and the first values drawn from it, so a
 * change in the derivation shows even while the output stays repeatable.
 */
#include "MissionGenerator.h"

#include "Crypto.h"
#include "UtilsText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/wait.h>

using json = nlohmann::json;

namespace
{
    // Two digits per byte, high half first, so 0x0F gives "0F". The letter case matters: the pool
    // test feeds this text back in as the seed and compares it with fieldHash as a string.
    std::string upperHex(const uint8_t* p, size_t n)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string s;
        for (size_t i = 0; i < n; i++)
        {
            s += digits[p[i] >> 4];
            s += digits[p[i] & 0x0F];
        }
        return s;
    }

    // A file that cannot be opened gives the same empty string as an empty file.
    std::string readFile(const std::string& fn)
    {
        std::string s;
        FILE* fp = fopen(fn.c_str(), "rb");
        if (fp == nullptr)
            return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
            s.append(buf, n);
        fclose(fp);
        return s;
    }

    // Accepts one letter case at a time, so the callers pin the case of the generated text as well
    // as its digits.
    bool isHexOf(const std::string& s, size_t len, bool upper)
    {
        if (s.size() != len)
            return false;
        for (char c : s)
        {
            bool digit = (c >= '0' && c <= '9');
            bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
            if (!digit && !letter)
                return false;
        }
        return true;
    }

    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case.
    bool isGuidText(const std::string& s)
    {
        if (s.size() != 38 || s.front() != '{' || s.back() != '}')
            return false;
        std::string inner = s.substr(1, 36);
        // Each dash is checked and then overwritten with a digit, so that all 36 characters can go
        // through a single hex check afterwards.
        for (size_t pos : {8, 13, 18, 23})
        {
            if (inner[pos] != '-')
                return false;
            inner[pos] = '0';
        }
        return isHexOf(inner, 36, false);
    }

    // The three numbers after "239." of a multicast address text; false for any other form.
    bool multicastBytes(const std::string& s, int out[3])
    {
        char tail;
        return sscanf(s.c_str(), "239.%d.%d.%d%c", &out[0], &out[1], &out[2], &tail) == 3;
    }

    json parse(const std::string& text)
    {
        // Parsing with exceptions off turns malformed text into a discarded value. The expectation
        // reports it together with the text, but does not stop the calling test.
        json j = json::parse(text, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << text;
        return j;
    }

    // The document without the two fields that depend on when and how fast it was made.
    json timeless(json j)
    {
        // The parameter is a copy, so erasing here leaves the caller's document whole.
        j["meta"].erase("created");
        j["generator"].erase("execMs");
        return j;
    }

    // The members are static because they are filled once for the whole suite, while gtest builds
    // a new fixture object for each test.
    class MissionGeneratorTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            Crypto::initialize(nullptr, nullptr);

            // mkdtemp writes the final name over the X characters, so this has to be a writable
            // array and not a pointer to a literal.
            char tmpl[] = "/tmp/sv_mission_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            _dir = tmpl;
            for (const char* name : {"a"})
            {
                // The certificate is self-signed on a P-256 key, and -nodes leaves the key
                // unencrypted so that its text can be used without a password. Error output is
                // discarded, which leaves the exit status as the sign of failure.
                std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=" +
                                  std::string(name) + " -keyout " + _dir + "/" + name + ".key -out " + _dir + "/" + name +
                                  ".pem 2>/dev/null";
                ASSERT_EQ(system(cmd.c_str()), 0);
            }
            _certA = readFile(_dir + "/a.pem");
            _keyA = readFile(_dir + "/a.key");
            _forms = generate("forms", FORMS_COUNT, "kx.example.net", nullptr);
        }

        static void TearDownTestSuite()
        {
            std::string cmd = "rm -rf '" + _dir + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }

        // Each call uses a fresh generator, so equal results cannot come from state kept inside
        // one object. A missing certificate or key is handed on as a null pointer, not as empty
        // text.
        static std::string generate(const char* passphrase, int count, const char* kx, const char* name,
                                    const std::string* cert = nullptr, const std::string* key = nullptr)
        {
            MissionGenerator mg;
            return mg.generateMission(passphrase, count, kx, name, cert ? cert->c_str() : nullptr,
                                      key ? key->c_str() : nullptr);
        }

        // Counts audio groups only. The control group comes on top, so the shared mission has 13
        // groups.
        static constexpr int FORMS_COUNT = 12;
        static std::string _dir;
        static std::string _certA, _keyA;
        static std::string _forms;     // made once: generating costs a key derivation
    };

    std::string MissionGeneratorTest::_dir;
    std::string MissionGeneratorTest::_certA;
    std::string MissionGeneratorTest::_keyA;
    std::string MissionGeneratorTest::_forms;
}

TEST_F(MissionGeneratorTest, SameInputsGiveTheSameMissionApartFromItsTimes)
{
    std::string again = generate("forms", FORMS_COUNT, "kx.example.net", nullptr);
    ASSERT_FALSE(_forms.empty());
    EXPECT_EQ(timeless(parse(_forms)), timeless(parse(again)));
    EXPECT_NE(_forms.find("\n   \""), std::string::npos) << "rendered with an indent of 3";

    struct Variant { const char* what; std::string text; };
    // The first variant differs from the shared mission in the last letter of the passphrase, the
    // second only in having a certificate and key. Either change must give another mission id and
    // another fieldHash.
    const Variant variants[] = {
        {"other passphrase", generate("formt", FORMS_COUNT, "kx.example.net", nullptr)},
        {"with a certificate and key", generate("forms", FORMS_COUNT, "kx.example.net", nullptr, &_certA, &_keyA)},
    };
    for (const Variant& v : variants)
    {
        SCOPED_TRACE(v.what);
        ASSERT_FALSE(v.text.empty());
        json j = parse(v.text);
        EXPECT_NE(j["id"], parse(_forms)["id"]);
        EXPECT_NE(j["generator"]["fieldHash"], parse(_forms)["generator"]["fieldHash"]);
    }
}

TEST_F(MissionGeneratorTest, GroupsHaveTheirFormsAndShareNothing)
{
    const int count = FORMS_COUNT;
    json m = parse(_forms);

    EXPECT_EQ(m["name"], "Sample Generated Mission");
    EXPECT_EQ(m["meta"]["version"], 1);
    Utils::Timepoint_t created;
    EXPECT_TRUE(Utils::timepointFromIso8601(m["meta"]["created"].get<std::string>(), &created));
    EXPECT_TRUE(m["description"].is_string());
    EXPECT_TRUE(m["generator"]["execMs"].is_number_float());
    EXPECT_TRUE(isHexOf(m["generator"]["fieldHash"], 64, true));

    const json& groups = m["groups"];
    ASSERT_EQ(groups.size(), static_cast<size_t>(count + 1));

    // The set starts with the mission's own id, so a group that reused it would also count as a
    // repeat.
    std::set<std::string> ids{m["id"].get<std::string>()}, passwords, addresses;
    std::set<int> ports;
    int prevPort = 0;
    for (size_t i = 0; i < groups.size(); i++)
    {
        const json& g = groups[i];
        SCOPED_TRACE(g.dump());
        bool control = (i == 0);
        EXPECT_EQ(g["type"], control ? 2 : 1);
        EXPECT_EQ(g["name"], control ? std::string("Mission Control") : "Group " + std::to_string(i));
        EXPECT_EQ(g["blockAdvertising"], true);
        EXPECT_EQ(g["rx"], g["tx"]);

        std::string id = g["id"], pwd = g["cryptoPassword"], addr = g["rx"]["address"];
        int port = g["rx"]["port"];
        EXPECT_TRUE(isGuidText(id));
        EXPECT_TRUE(isHexOf(pwd, 64, true));
        int bytes[3];
        ASSERT_TRUE(multicastBytes(addr, bytes)) << addr;
        for (int b : bytes)
            EXPECT_TRUE(b >= 1 && b <= 254) << addr;
        EXPECT_EQ(port % 2, control ? 1 : 0);
        if (!control)
        {
            // An audio port follows from the port of the group before it: one higher if that port
            // lies in 6999 to 59999, else 13333, then rounded up to even. After 7001 comes 7002,
            // after 7002 comes 7004 (7003 rounded up), and after 60000 comes 13334.
            int c = (prevPort >= 6999 && prevPort <= 59999) ? prevPort + 1 : 13333;
            EXPECT_EQ(port, c + (c % 2));
        }
        prevPort = port;

        EXPECT_TRUE(ids.insert(id).second) << "id repeated";
        EXPECT_TRUE(passwords.insert(pwd).second) << "password repeated";
        EXPECT_TRUE(addresses.insert(addr).second) << "address repeated";
        EXPECT_TRUE(ports.insert(port).second) << "port repeated";

        // The whole array is compared, so a second entry or an additional field would fail as
        // well.
        json kx = json::array({{{"host", {{"address", "kx.example.net"}, {"port", 7443}}},
                                {"verifyPeer", true},
                                {"allowSelfSignedCertificate", false}}});
        EXPECT_EQ(g["kestrixs"], kx);
        if (control)
        {
            EXPECT_FALSE(g.contains("txAudio"));
        }
        else
        {
            EXPECT_EQ(g["txAudio"], json({{"encoder", 25}, {"framingMs", 60}, {"fdx", false}, {"maxTxSecs", 30}}));
            EXPECT_EQ(g["timeline"], json({{"enabled", true}, {"maxAudioTimeMs", 60000}}));
        }
    }
}

TEST_F(MissionGeneratorTest, OptionalInputs)
{
    struct Case { const char* what; int count; const char* kx; const char* name; size_t groups; const char* expectedName; };
    // An empty relay host behaves like a null one and leaves the kestrixs field out, and an empty
    // name gives the default name. A negative count is taken as no audio groups, which still
    // leaves the control group.
    const Case cases[] = {
        {"no audio groups, empty relay host and name", 0, "", "", 1, "Sample Generated Mission"},
        {"negative count, named", -3, nullptr, "Blue", 1, "Blue"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        json m = parse(generate("optional", c.count, c.kx, c.name));
        EXPECT_EQ(m["groups"].size(), c.groups);
        EXPECT_EQ(m["name"], c.expectedName);
        for (const json& g : m["groups"])
            EXPECT_FALSE(g.contains("kestrixs"));
    }
}

// Rebuilds the first attempt's pool independently and checks that the values are drawn from it in
// the documented order: port (2 bytes), mission id (16 bytes), then the groups.
TEST_F(MissionGeneratorTest, ValuesComeFromThePoolOfTheFirstSeedInOrder)
{
    const std::string passphrase = "pool order";
    std::string material = passphrase;
    // Eight bytes follow the passphrase, 01 and then seven zeros, which is how a 64-bit 1 lies in
    // little-endian memory.
    material.push_back('\x01');
    material.append(7, '\0');
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(material.data()), material.size(), digest);
    // The pool is derived from the 64 hex characters, not from the 32 raw digest bytes.
    std::string seed = upperHex(digest, sizeof(digest));

    uint8_t* pool = nullptr;
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(),
                                                        MissionGenerator::POOL_SIZE, &pool, nullptr, nullptr));
    ASSERT_NE(pool, nullptr);
    // fieldHash is the SHA-256 of the entire pool, so comparing it covers the bytes that no other
    // check here looks at.
    SHA256(pool, MissionGenerator::POOL_SIZE, digest);
    std::string poolHash = upperHex(digest, sizeof(digest));

    // The low byte comes first: 0x34, 0x92 reads as 0x9234, or 37428, and gives port 37429. An
    // even result moves up by one, so 7001 leads to 7002 and then 7003. The fallback 13333 is odd
    // already.
    unsigned first = pool[0] | (pool[1] << 8);
    unsigned expectedControl = (first >= 6999 && first <= 59999) ? first + 1 : 13333;
    if (expectedControl % 2 == 0)
        expectedControl++;
    // If bytes 2 and 3 repeat the two port bytes, the id comparison below is skipped, while the
    // hash and the ports are still checked.
    bool idStartsFresh = !(pool[2] == pool[0] && pool[3] == pool[1]);
    std::string idHex = upperHex(pool + 2, 16);
    delete[] pool;

    json m = parse(generate(passphrase.c_str(), 3, nullptr, nullptr));
    EXPECT_EQ(m["generator"]["fieldHash"], poolHash);
    EXPECT_EQ(m["groups"][0]["rx"]["port"], expectedControl);
    EXPECT_EQ(m["groups"][1]["rx"]["port"], expectedControl + 1);
    if (idStartsFresh)
    {
        std::string id = m["id"];
        // The id is printed in lower case with braces and dashes. Stripped and raised to upper
        // case, it must equal pool bytes 2 to 17 in their plain order.
        id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c == '{' || c == '}' || c == '-'; }), id.end());
        for (char& c : id)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(id, idHex);
    }
}

TEST_F(MissionGeneratorTest, GroupCountsThatCannotFitAreRefused)
{
    // One above the limit is refused, and so is a count far beyond it. The limit itself must still
    // work, with an address for each group that no other group has.
    EXPECT_EQ(generate("big", MissionGenerator::MAX_AUDIO_GROUP_COUNT + 1, nullptr, nullptr), "");
    EXPECT_EQ(generate("big", 1 << 30, nullptr, nullptr), "");

    json m = parse(generate("big", MissionGenerator::MAX_AUDIO_GROUP_COUNT, nullptr, nullptr));
    ASSERT_EQ(m["groups"].size(), static_cast<size_t>(MissionGenerator::MAX_AUDIO_GROUP_COUNT + 1));
    std::set<std::string> addresses;
    for (const json& g : m["groups"])
        EXPECT_TRUE(addresses.insert(g["rx"]["address"].get<std::string>()).second);
}

TEST_F(MissionGeneratorTest, UnloadableCertificateGivesNoMission)
{
    // The PEM frame is intact and the key is the valid one from the setup, so the certificate's
    // body is what makes the call fail.
    std::string garbage = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(generate("bad cert", 2, nullptr, nullptr, &garbage, &_keyA), "");
}
