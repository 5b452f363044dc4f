// The natives whose counterparts a Java host cannot reach: missions compared with the engine's own
// generateMission, and recordings written and signed by the recording store's writer.

#include "JavaBindingFixture.h"

#include "Engine.h"
#include "EventSigner.h"
#include "RiffUtils.h"
#include "SonvekApiGlobals.h"
#include "TaskExecutor.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace JavaTest;
using json = nlohmann::json;

namespace
{
    // Calls the binding's exported natives directly as C++ functions, with a null class argument,
    // and checks their answers against the engine's own C++ code. SetUp makes one self-signed
    // certificate and key per test, which serve both as the engine's certificate in policy() and
    // as the signer of the recording. The helpers turn C++ text into Java strings, hand them to a
    // native and free the local references they make. Comparing missions needs initialize first,
    // since engineMission runs on the engine's queue; the recording test never initializes an
    // engine.
    class JavaMissionAndRecordingTest : public JavaBindingFixture
    {
    protected:
        void SetUp() override
        {
            JavaBindingFixture::SetUp();
            _cert = _dir.path() + "/ec.pem";
            _key = _dir.path() + "/ec.key";
            // Starts as a failure, so a status that is never stored cannot pass for success.
            int status = -1;
            commandOutputStatus("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
                                "-subj /CN=mission-signer -keyout '" + _key + "' -out '" + _cert + "' 2>&1",
                                &status);
            // A fatal failure in SetUp makes gtest skip the test body, so no test goes on without
            // its certificate.
            ASSERT_EQ(0, status);
        }

        // The fixture's usual policy with its certificate entry replaced by references to the two
        // generated files.
        std::string policy() const
        {
            json p = json::parse(policyFor(_dir.path(), "lo"));
            p["security"]["certificate"] = {{"certificate", "@file://" + _cert}, {"key", "@file://" + _key}};
            return p.dump();
        }

        // Takes over the local reference: s is deleted here and must not be used by the caller
        // afterwards.
        std::string text(jstring s)
        {
            std::string t = stringOf(env(), s);
            env()->DeleteLocalRef(s);
            return t;
        }

        std::string javaMission(const char* phrase, jint groups, const char* kx, const char* name)
        {
            jstring p = env()->NewStringUTF(phrase);
            jstring k = env()->NewStringUTF(kx);
            jstring n = env()->NewStringUTF(name);
            std::string m = text(Java_com_quilmar_sonvek_engine_Engine_sonvekGenerateMission(env(), nullptr, p, groups, k, n));
            env()->DeleteLocalRef(p);
            env()->DeleteLocalRef(k);
            env()->DeleteLocalRef(n);
            return m;
        }

        // The engine's own mission, made on its API queue as every engine read of the API layer is.
        std::string engineMission(const char* phrase, int groups, const char* kx, const char* name)
        {
            std::string m;
            TaskExecutor* q = g_apiCallTaskExecutor.load();
            // EXPECT rather than ASSERT, because ASSERT can only return from a void function;
            // without a queue the result stays empty.
            EXPECT_NE(nullptr, q);
            if (q != nullptr)
                q->submitAndWait("test", [&]() { m = g_pEngine.load()->generateMission(phrase, groups, kx, name, "", "", ""); });
            return m;
        }

        // Drops the two values that differ between two otherwise equal missions. Text that does
        // not parse gives a discarded value instead of an exception, but an object must hold both
        // "meta" and "generator", as erasing from a missing one throws.
        static json timeless(const std::string& mission)
        {
            json m = json::parse(mission, nullptr, false);
            if (m.is_object())
            {
                m["meta"].erase("created");
                m["generator"].erase("execMs");
            }
            return m;
        }

        std::string riffDescriptor(const std::string& fn)
        {
            jstring s = env()->NewStringUTF(fn.c_str());
            std::string d = text(Java_com_quilmar_sonvek_engine_Engine_sonvekGetRiffDescriptor(env(), nullptr, s));
            env()->DeleteLocalRef(s);
            return d;
        }

        jint verifyRiff(const std::string& fn)
        {
            jstring s = env()->NewStringUTF(fn.c_str());
            jint rc = Java_com_quilmar_sonvek_engine_Engine_sonvekVerifyRiff(env(), nullptr, s);
            env()->DeleteLocalRef(s);
            return rc;
        }

        std::string _cert;
        std::string _key;
    };
}

// Empty and quiet before initialize and after shutdown; in between the mission the engine itself
// gives for the same arguments, apart from its times.
TEST_F(JavaMissionAndRecordingTest, MissionsAreTheEnginesOwnBetweenInitializeAndShutdown)
{
    EXPECT_EQ("", javaMission("phrase", 3, "kx.example.net", "m"));
    EXPECT_EQ(0u, LogCapture::get().count("W/")) << "no warning before initialize";

    jobject h = host("EventHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policy()));
    const std::string ours = javaMission("phrase", 3, "kx.example.net", "m");
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(timeless(engineMission("phrase", 3, "kx.example.net", "m")), timeless(ours));
    EXPECT_EQ(4u, json::parse(ours)["groups"].size()) << "control group and three audio groups";

    jstring p = env()->NewStringUTF("phrase");
    jstring storeFn = env()->NewStringUTF((_dir.path() + "/absent.store").c_str());
    const std::string viaMissingStore = text(Java_com_quilmar_sonvek_engine_Engine_sonvekGenerateMissionUsingCertStore(
        env(), nullptr, p, 3, nullptr, nullptr, storeFn, nullptr, nullptr));
    env()->DeleteLocalRef(p);
    env()->DeleteLocalRef(storeFn);
    EXPECT_EQ("", viaMissingStore) << "a store file that cannot be opened gives no signer";

    ASSERT_EQ(SONVEK_RESULT_OK, shutdown());
    EXPECT_EQ("", javaMission("phrase", 3, "kx.example.net", "m"));
}

// A recording as the recording store writes and signs it is described as verified; one changed data
// byte makes the description and the verification fail.
TEST_F(JavaMissionAndRecordingTest, RecordingsOfTheStoreWriterVerifyUntilADataByteChanges)
{
    // Interleaved stereo: 300 frames of 2 channels make the 600 that sampleCount reports below, so
    // it counts samples over both channels. The largest value, 599 * 13 = 7787, fits 16 bits.
    std::vector<int16_t> samples(2 * 300);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<int16_t>(i * 13);
    EventSigner signer;
    ASSERT_TRUE(signer.init(readFileText(_cert).c_str(), readFileText(_key).c_str()));
    const std::string fn = _dir.path() + "/recorded.wav";
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(fn.c_str(), 2, 16000, samples.data(), samples.size(),
                                                 "{\"id\":\"recorded\"}", &signer));

    json d = json::parse(riffDescriptor(fn));
    EXPECT_TRUE(d["verified"].get<bool>()) << d.dump();
    EXPECT_EQ(2, d["channels"].get<int>());
    EXPECT_EQ(600, d["sampleCount"].get<int>());
    // Compares everything after "CN=", so the common name has to be the last part of the subject.
    EXPECT_EQ("mission-signer", d["certDescriptor"]["subject"].get<std::string>().substr(
                                    d["certDescriptor"]["subject"].get<std::string>().find("CN=") + 3));
    EXPECT_EQ(SONVEK_RESULT_OK, verifyRiff(fn));

    std::string bytes = readFileText(fn);
    // Takes the first "data" in the file, so that text must not occur ahead of the chunk itself.
    size_t data = bytes.find("data");
    ASSERT_NE(std::string::npos, data);
    // Skips the chunk's 4-byte id and 4-byte size, then 50 of the 1200 data bytes. That is the low
    // byte of sample 25, which goes from 325 to 324; the file's length and headers stay as they
    // were.
    bytes[data + 8 + 50] ^= 0x01;
    // The temporary stream is closed at the end of this statement, so the changed bytes are on
    // file before the natives read them.
    std::ofstream(fn, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_FALSE(json::parse(riffDescriptor(fn))["verified"].get<bool>());
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, verifyRiff(fn));
}
