#include "EngineTestSupport.h"

#include "CertStore.h"
#include "RtpPayloadManager.h"

#include <sys/stat.h>

using namespace EngineTest;

namespace
{
    class EnginePolicyTest : public EngineFixture
    {
    protected:
        // An EC P-256 certificate and key made by openssl, in a store under the given tags.
        std::unique_ptr<CertStore> makeStore(const char* tags, std::string* id)
        {
            const std::string d = dir.path();
            const std::string cmd = "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt "
                                    "ec_paramgen_curve:prime256v1 -nodes -subj /CN=engine-test -days 5 "
                                    "-keyout engine.key -out engine.pem >/dev/null 2>&1";
            if (run(cmd) != 0)
                return nullptr;
            std::unique_ptr<CertStore> cs(new CertStore());
            if (!cs->create((d + "/engine.cs").c_str(), "0102030405060708") ||
                !cs->putElementsFromPem("engine-identity", readFile(d + "/engine.pem").c_str(),
                                        readFile(d + "/engine.key").c_str(), tags))
                return nullptr;
            *id = "engine-identity";
            return cs;
        }

        std::string dataDirMember() const { return R"("dataDirectory":")" + dir.path() + R"(/data")"; }
    };
}

TEST_F(EnginePolicyTest, DefaultCertificateComesFromTheStoreOrThePolicyFails)
{
    // Without a store an empty policy has no certificate.
    EXPECT_FALSE(engine->setPolicy("{}"));
    EXPECT_TRUE(log.contains("no default security certificate and/or key provided"));

    std::string id;
    std::unique_ptr<CertStore> store = makeStore("tls,-enginedefault", &id);
    ASSERT_NE(nullptr, store);

    // A store without the tag does not help either.
    std::string otherId;
    std::unique_ptr<CertStore> untagged(new CertStore());
    ASSERT_TRUE(untagged->create((dir.path() + "/other.cs").c_str(), "0a0b"));
    engine->setCertStore(untagged.get());
    EXPECT_FALSE(engine->setPolicy("{}"));

    engine->setCertStore(store.get());
    ASSERT_TRUE(engine->setPolicy("{}"));
    EXPECT_EQ("@certstore://" + id, EngineTestAccess::policy(*engine).security.certificate.certificate);
    EXPECT_EQ("@certstore://" + id, EngineTestAccess::policy(*engine).security.certificate.key);
    EXPECT_TRUE(log.contains("using certstore -enginedefault '" + id + "'"));
    // The timeline signer follows the engine's identity.
    EXPECT_EQ("@certstore://" + id, EngineTestAccess::policy(*engine).timelines.security.certificate);

    // A certificate without a key is completed from the store as a pair.
    ASSERT_TRUE(engine->setPolicy(R"({"security":{"certificate":{"certificate":"mine"}}})"));
    EXPECT_EQ("@certstore://" + id, EngineTestAccess::policy(*engine).security.certificate.certificate);
    EXPECT_EQ("@certstore://" + id, EngineTestAccess::policy(*engine).security.certificate.key);
}

TEST_F(EnginePolicyTest, CaDefaultIsAppendedFromTheStore)
{
    std::string id;
    std::unique_ptr<CertStore> store = makeStore("-enginedefault,-cadefault", &id);
    ASSERT_NE(nullptr, store);
    engine->setCertStore(store.get());
    ASSERT_TRUE(engine->setPolicy("{}"));
    ASSERT_EQ(1u, EngineTestAccess::policy(*engine).security.caCertificates.size());
    EXPECT_EQ("@certstore://" + id, EngineTestAccess::policy(*engine).security.caCertificates[0]);
}

// A certificate, key or CA the policy names but the engine cannot use is named with its cause when the
// policy is set; the policy is still taken, as only a missing certificate or key refuses it.
TEST_F(EnginePolicyTest, UnusableCertificateMaterialIsNamedWithItsCause)
{
    const std::string d = dir.path();
    ASSERT_EQ(0, run("cd '" + d + "' && for n in engine other; do openssl req -x509 -newkey ec -pkeyopt "
                                  "ec_paramgen_curve:prime256v1 -nodes -subj /CN=$n -days 5 -keyout $n.key "
                                  "-out $n.pem >/dev/null 2>&1 || exit 1; done && echo 'not a certificate' >notpem.txt"
                                  " && openssl pkey -in engine.key -aes256 -passout pass:secret -out engine-enc.key"));
    const std::string cert = "@file://" + d + "/engine.pem", key = "@file://" + d + "/engine.key";
    struct
    {
        const char* name;
        std::string cert, key, ca;
        std::string logged;     // the error line's text; empty: no such line
    } cases[] = {
        {"usable", cert, key, cert, ""},
        {"certificate file missing", "@file://" + d + "/gone.pem", key, cert,
         "security.certificate.certificate cannot be used: cannot read '" + d + "/gone.pem': No such file or directory"},
        {"key file missing", cert, "@" + d + "/gone.key", cert,
         "security.certificate.key cannot be used: cannot read '" + d + "/gone.key': No such file or directory"},
        {"certificate that is no PEM", "@file://" + d + "/notpem.txt", key, cert,
         "security.certificate.certificate cannot be used: '@file://" + d + "/notpem.txt' holds no PEM certificate"},
        {"key protected by a pass phrase", cert, "@file://" + d + "/engine-enc.key", cert,
         "security.certificate.key cannot be used: '@file://" + d +
             "/engine-enc.key' holds a private key protected by a pass phrase"},
        {"key of another certificate", cert, "@file://" + d + "/other.key", cert,
         "security.certificate.key does not go with security.certificate.certificate: "},
        {"store element that is not there", "@certstore://nobody", key, cert,
         "security.certificate.certificate cannot be used: the certificate store holds no certificate for 'nobody'"},
        {"CA file missing", cert, key, "@file://" + d + "/gone-ca.pem",
         "security.caCertificates[0] cannot be used: cannot read '" + d + "/gone-ca.pem': No such file or directory"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        const std::string security = R"("security":{"certificate":{"certificate":")" + c.cert + R"(","key":")" + c.key +
                                     R"("},"caCertificates":[")" + c.ca + R"("]})";
        EXPECT_TRUE(engine->setPolicy(("{" + dataDirMember() + "," + security + "}").c_str()));
        if (c.logged.empty())
        {
            EXPECT_EQ(0u, log.count("cannot be used")) << log.tail(20);
            EXPECT_EQ(0u, log.count("does not go with")) << log.tail(20);
        }
        else
        {
            EXPECT_EQ(1u, log.count(ILogger::error, c.logged)) << log.tail(20);
        }
    }
}

TEST_F(EnginePolicyTest, UnreadablePolicyKeepsThePreviousOne)
{
    ASSERT_TRUE(engine->setPolicy(policyWith(dataDirMember() + R"(,"internals":{"maxTxSecs":45})").c_str()));
    for (const char* bad : {"", "{not json", "[1,2"})
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(engine->setPolicy(bad));
        EXPECT_EQ(45, EngineTestAccess::policy(*engine).internals.maxTxSecs);
    }
    EXPECT_FALSE(engine->setPolicy(nullptr));
    EXPECT_TRUE(log.contains("setPolicy failed to deserialize!"));
}

TEST_F(EnginePolicyTest, ArgumentLoggerSeesNoPrivateKey)
{
    static std::vector<std::string> logged;
    logged.clear();
    EngineHostHooks_t hooks;
    hooks.logArguments = [](const char* func, const char* cls, const char* json) {
        logged.push_back(std::string(func) + "|" + cls + "|" + json);
    };
    EngineSetHostHooks(hooks);

    const std::string secret = "-----BEGIN PRIVATE KEY-----\\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\\n-----END PRIVATE KEY-----";
    const std::string policy = R"({"security":{"certificate":{"certificate":"cert","key":")" + secret +
                               R"("}},)" + dataDirMember() + "}";
    ASSERT_TRUE(engine->setPolicy(policy.c_str()));
    EXPECT_FALSE(engine->setPolicy(("{\"key\":\"" + secret + "\"").c_str()));

    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ(0u, logged[0].find("bool Engine::setPolicy(const char *)|EnginePolicy|"));
    for (const std::string& l : logged)
    {
        EXPECT_EQ(std::string::npos, l.find("MIGHAgEA")) << l;
        EXPECT_EQ(std::string::npos, l.find("PRIVATE KEY")) << l;
    }
    EXPECT_NE(std::string::npos, logged[0].find("\"certificate\":\"cert\""));
}

TEST_F(EnginePolicyTest, ValuesAreCompletedAndClamped)
{
    setenv("SV_ENGINE_TEST_PART", "from-env", 1);
    const std::string d = dir.path();

    struct Case
    {
        const char* name;
        std::string members;        // besides the certificate
        std::function<void(const ConfigurationObjects::EnginePolicy&)> check;
        const char* line;           // a log line the case must produce; null: none expected
    };
    using P = const ConfigurationObjects::EnginePolicy&;
    const Case cases[] = {
        {"tuning defaults", R"("internals":{"tuning":{"maxPooledRtpObjects":500,"maxActiveBlobObjects":7}})",
         [](P p) {
             const auto& t = p.internals.tuning;
             EXPECT_EQ(4u, t.maxPooledRtpMb);
             EXPECT_EQ(0u, t.maxPooledRtpObjects);
             EXPECT_EQ(4096u, t.maxActiveRtpObjects);
             EXPECT_EQ(4u, t.maxPooledBlobMb);
             EXPECT_EQ(7u, t.maxActiveBlobObjects);
             EXPECT_EQ(4u, t.maxPooledBufferMb);
             EXPECT_EQ(4096u, t.maxActiveBufferObjects);
             EXPECT_EQ(0u, t.maxActiveRtpProcessors);
         },
         "assigning default 4096 to maxActiveRtpObjects"},
        {"jitter trim below 0", R"("networking":{"rtpProfile":{"jitterTrimPercentage":-1,"jitterMinMs":19}})",
         [](P p) {
             EXPECT_EQ(10, p.networking.rtpProfile.jitterTrimPercentage);
             EXPECT_EQ(20, p.networking.rtpProfile.jitterMinMs);
         },
         "rtpJitterTrimPercentage cannot be less than 0"},
        {"jitter min 20 stays", R"("networking":{"rtpProfile":{"jitterMinMs":20}})",
         [](P p) { EXPECT_EQ(20, p.networking.rtpProfile.jitterMinMs); }, nullptr},
        {"late timestamp range 20", R"("networking":{"rtpProfile":{"latePacketTimestampRangeMs":20}})",
         [](P p) { EXPECT_EQ(20, p.networking.rtpProfile.latePacketTimestampRangeMs); },
         "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20"},
        {"rejoin and round trip", R"("networking":{"multicastRejoinSecs":1,"kestrixRtTestIntervalMs":10})",
         [](P p) {
             EXPECT_EQ(5, p.networking.multicastRejoinSecs);
             EXPECT_EQ(5000, p.networking.kestrixRtTestIntervalMs);
         },
         "kestrixRtTestIntervalMs cannot be less than 5000"},
        {"housekeeper period 0", R"("internals":{"housekeeperIntervalMs":0})",
         [](P p) { EXPECT_EQ(1000, p.internals.housekeeperIntervalMs); },
         "internals.housekeeperIntervalMs cannot be less than or equal to 0"},
        {"relay defaults", R"("internals":{"kxConnectionTimeoutSecs":-3,"stickyTidHangSecs":0})",
         [](P p) {
             EXPECT_EQ(5, p.internals.kxConnectionTimeoutSecs);
             EXPECT_EQ(10000, p.internals.kxTransactionTimeoutMs);
             EXPECT_EQ(10, p.internals.stickyTidHangSecs);
         },
         "assigning default kxConnectionTimeoutSecs to 5 seconds"},
        {"timeline defaults", R"("timelines":{"maxEventAgeSecs":0,"maxEvents":-1,"groomingIntervalSecs":0})",
         [](P p) {
             EXPECT_EQ(2592000, p.timelines.maxEventAgeSecs);
             EXPECT_EQ(1000, p.timelines.maxEvents);
             EXPECT_EQ(1800, p.timelines.groomingIntervalSecs);
         },
         "assigning default timeline grooming interval to 30 minutes"},
        {"audio 44100 and 0 channels", R"("audio":{"internalRate":44100,"internalChannels":0})",
         [](P p) {
             EXPECT_EQ(16000, p.audio.internalRate);
             EXPECT_EQ(2, p.audio.internalChannels);
         },
         "all audio set to rate of 16Khz stereo"},
        {"audio 8000 mono", R"("audio":{"internalRate":8000,"internalChannels":1})",
         [](P p) {
             EXPECT_EQ(8000, p.audio.internalRate);
             EXPECT_EQ(1, p.audio.internalChannels);
         },
         "all audio set to rate of 8Khz mono"},
        {"udp streaming off keeps a bad ttl", R"("networking":{"kxUdpStreaming":{"enabled":false,"ttl":0}})",
         [](P p) { EXPECT_EQ(0, p.networking.kxUdpStreaming.ttl); }, nullptr},
        {"udp streaming on", R"("networking":{"kxUdpStreaming":{"enabled":true,"ttl":0,"port":-4,"keepaliveIntervalSecs":61}})",
         [](P p) {
             EXPECT_EQ(64, p.networking.kxUdpStreaming.ttl);
             EXPECT_EQ(0, p.networking.kxUdpStreaming.port);
             EXPECT_EQ(10, p.networking.kxUdpStreaming.keepaliveIntervalSecs);
         },
         "invalid TTL for UDP streaming, defaulted to 64"},
        {"codec map default", "",
         [](P p) { EXPECT_EQ(RtpPayloadManager::defaultRtpMap().size(), p.rtpMap.size()); }, nullptr},
        {"codec map of two",
         R"("rtpMap":[{"name":"pcmu","sonvekType":1,"rtpPayloadType":0},{"name":"pcma","sonvekType":2,"rtpPayloadType":8}])",
         [](P p) { EXPECT_EQ(2u, p.rtpMap.size()); }, nullptr},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const size_t before = c.line ? log.count(c.line) : 0;
        const std::string members = dataDirMember() + (c.members.empty() ? "" : "," + c.members);
        ASSERT_TRUE(engine->setPolicy(policyWith(members).c_str()));
        c.check(EngineTestAccess::policy(*engine));
        if (c.line)
        {
            EXPECT_EQ(before + 1, log.count(c.line));
        }
    }

    // Directories and the database name, resolved against this engine's node id.
    const std::string node = EngineTestAccess::identity(*engine).nodeId;
    struct DirCase
    {
        const char* name;
        std::string members;
        std::string dataDirectory;
        std::string database;
    };
    const DirCase dirs[] = {
        {"node id placeholder", R"("dataDirectory":")" + d + R"(/n/${node_id}/x")", d + "/n/" + node + "/x", ":memory:"},
        {"environment placeholder", R"("dataDirectory":")" + d + R"(/e/$@{SV_ENGINE_TEST_PART}/y")",
         d + "/e/from-env/y", ":memory:"},
        {"unset variable", R"("dataDirectory":")" + d + R"(/u/$@{SV_ENGINE_TEST_UNSET}z")", d + "/u/z", ":memory:"},
        {"paged memory", R"("dataDirectory":")" + d + R"(/p","database":{"type":1})", d + "/p", ":pagedmemory:"},
        {"bare file name", R"("dataDirectory":")" + d + R"(/f","database":{"type":2,"fixedFileName":"x.sqlite"})",
         d + "/f", d + "/f/x.sqlite"},
        {"file name with a slash", R"("dataDirectory":")" + d + R"(/s","database":{"type":2,"fixedFileName":"/var/x.db"})",
         d + "/s", "/var/x.db"},
        {"no file name", R"("dataDirectory":")" + d + R"(/g","database":{"type":2})", d + "/g",
         d + "/g/sonvek-engine.sqlite"},
    };
    for (const DirCase& c : dirs)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(engine->setPolicy(policyWith(c.members).c_str()));
        EXPECT_EQ(c.dataDirectory, EngineTestAccess::policy(*engine).dataDirectory);
        EXPECT_EQ(c.database, EngineTestAccess::settings(*engine).databaseFilename());
        struct stat st;
        ASSERT_EQ(0, stat(c.dataDirectory.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700u, st.st_mode & 0777);
        EXPECT_TRUE(log.contains("using '" + c.dataDirectory + "' as the engine root data directory"));
        EXPECT_EQ(c.dataDirectory + "/timelines", EngineTestAccess::policy(*engine).timelines.storageRoot);
    }
    unsetenv("SV_ENGINE_TEST_PART");

    ASSERT_TRUE(engine->setPolicy(policyWith(dataDirMember() + R"(,"internals":{"maxTxSecs":45})").c_str()));
    EXPECT_EQ(45, EngineTestAccess::settings(*engine).maxTxSecs());
}
