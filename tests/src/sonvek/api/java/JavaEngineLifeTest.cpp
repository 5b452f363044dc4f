// The initialize native's own steps: the interface it chooses from the host's list when the policy
// names none, the Android presets of engine mode 1, and a failed initialize that leaves nothing.

#include "JavaBindingFixture.h"

#include "ConfigurationObjects.h"
#include "Engine.h"

using namespace JavaTest;

namespace
{
    class JavaEngineLifeTest : public JavaBindingFixture
    {
    };

    // A network interface device of the host's list.
    std::string nic(const std::string& name, const std::string& address, bool loopback, bool multicast)
    {
        return R"({"name":")" + name + R"(","friendlyName":"","description":"","family":2,"address":")" + address +
               R"(","available":true,"isLoopback":)" + (loopback ? "true" : "false") +
               R"(,"supportsMulticast":)" + (multicast ? "true" : "false") + R"(,"hardwareAddress":""})";
    }
}

// Without a default interface the host's list decides. A list with nothing viable answers -4 with
// the list written at fatal level, each interface with its addresses, and leaves nothing behind, not even the host's references; the
// next initialize, with the host listing its namespace's veth, answers 0 and names it.
TEST_F(JavaEngineLifeTest, HostInterfaceListChoosesTheDefaultInterface)
{
    NetNamespace a, b;
    if (!a.ok() || !b.ok())
        GTEST_SKIP() << "network namespaces cannot be made here";
    VethPair pair(&a, "10.78.0.1/24", &b, "10.78.0.2/24");

    jobject h = host("NicHost");
    const std::string unviable =
        R"({"list":[)" + nic("lo", "127.0.0.1", true, true) + "," + nic("tun0", "10.9.9.9", false, false) + "]}";
    setStringField(env(), h, "nics", unviable.c_str());
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, initialize(h, policyFor(_dir.path(), "")));
    EXPECT_EQ(1u, LogCapture::get().count("F/====SonvekInterface====: no viable nics found - following nics are present:"));
    EXPECT_EQ(1u, LogCapture::get().count("F/====SonvekInterface====: name='lo' (Local Loopback), description=, family=2, "
                                          "addresses='127.0.0.1', available=1, loopBack=1, supportsMulticast=1"));
    EXPECT_EQ(1u, LogCapture::get().count("F/====SonvekInterface====: name='tun0' (Tunnel 0), description=, family=2, "
                                          "addresses='10.9.9.9', available=1, loopBack=0, supportsMulticast=0"));
    EXPECT_FALSE(SonvekApi::isInitialized());
    EXPECT_EQ(nullptr, g_javaEngineObject.load());
    EXPECT_EQ(nullptr, g_javaEngineClass);

    const std::string listed = R"({"list":[)" + nic("lo", "127.0.0.1", true, true) + "," +
                               nic(pair.nameA(), "10.78.0.1", false, true) + "]}";
    setStringField(env(), h, "nics", listed.c_str());
    jint rc = SONVEK_RESULT_GENERAL_FAILURE;
    {
        NetNamespace::Scope in(a);
        ASSERT_TRUE(in.entered());
        rc = initialize(h, policyFor(_dir.path(), ""));
    }
    ASSERT_EQ(SONVEK_RESULT_OK, rc);
    EXPECT_EQ(1u, LogCapture::get().count("nic: name='" + pair.nameA() + "'"));
    EXPECT_EQ(pair.nameA(), g_pEngine.load()->getEnginePolicy()->networking.defaultNic);
    EXPECT_EQ(SONVEK_RESULT_OK, shutdown());
}

// Engine mode 1 hands the engine 8000 Hz mono with every processing step off, whatever the host
// asked for, and says so; mode 0 keeps the host's settings.
TEST_F(JavaEngineLifeTest, EngineModeOnePresetsReachTheEngine)
{
    const std::string audio = R"({"internalRate":16000,"internalChannels":2,"denoiseInput":true,"denoiseOutput":true,)"
                              R"("aec":{"enabled":true},"vad":{"enabled":true},"inputAgc":{"enabled":true},)"
                              R"("outputAgc":{"enabled":true},"android":{"engineMode":%d}})";
    struct Case
    {
        int engineMode;
        bool presets;
    };
    for (const Case& c : {Case{1, true}, Case{0, false}})
    {
        SCOPED_TRACE(c.engineMode);
        LogCapture::get().clear();
        char text[512];
        snprintf(text, sizeof(text), audio.c_str(), c.engineMode);
        jobject h = host("EventHost");
        ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo", text)));
        const ConfigurationObjects::EnginePolicyAudio& a = g_pEngine.load()->getEnginePolicy()->audio;
        EXPECT_EQ(c.presets ? 8000 : 16000, a.internalRate);
        EXPECT_EQ(c.presets ? 1 : 2, a.internalChannels);
        for (bool on : {a.denoiseInput, a.denoiseOutput, a.aec.enabled, a.vad.enabled, a.inputAgc.enabled,
                        a.outputAgc.enabled})
            EXPECT_EQ(!c.presets, on);
        EXPECT_EQ(c.presets ? 1u : 0u,
                  LogCapture::get().count("NOTE: android audio policy presets have overridden application-provided "
                                          "policy settings!"));
        ASSERT_EQ(SONVEK_RESULT_OK, shutdown());
    }
}

// Documents that do not read answer -1 and are never written out (a policy can hold a private key),
// and a refused initialize leaves the library as it found it.
TEST_F(JavaEngineLifeTest, UnreadableDocumentsAreRefusedWithoutTheirText)
{
    jobject h = host("EventHost");
    const std::string badPolicy = R"({"security":{"certificate":{"key":"-----BEGIN PRIVATE KEY-----SECRET)";
    EXPECT_EQ(SONVEK_RESULT_INVALID_PARAMETERS, initialize(h, badPolicy));
    EXPECT_EQ(SONVEK_RESULT_INVALID_PARAMETERS, initialize(h, policyFor(_dir.path(), "lo"), nullptr));
    EXPECT_EQ(0u, LogCapture::get().count("SECRET"));
    EXPECT_EQ(1u, LogCapture::get().count("cannot deserialize engine policy (" + std::to_string(badPolicy.size()) +
                                          " bytes"));
    EXPECT_EQ(1u, LogCapture::get().count("cannot deserialize user identity (0 bytes"));
    EXPECT_EQ(nullptr, g_javaEngineObject.load());
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, start());
    EXPECT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
}

// A policy the engine itself refuses (here: no certificate) fails the initialize task: -4, and the
// queues, the engine and the host's references it had made are gone again, so the next initialize
// starts afresh instead of answering -3.
TEST_F(JavaEngineLifeTest, InitializeTheEngineRefusesIsRolledBack)
{
    jobject h = host("EventHost");
    const std::string noCertificate = R"({"dataDirectory":")" + _dir.path() +
                                      R"(","networking":{"defaultNic":"lo"},"timelines":{"enabled":false}})";
    EXPECT_EQ(SONVEK_RESULT_GENERAL_FAILURE, initialize(h, noCertificate));
    EXPECT_FALSE(SonvekApi::isInitialized());
    EXPECT_EQ(nullptr, g_pEngine.load());
    EXPECT_EQ(nullptr, g_javaEngineObject.load());
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, start());
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    ASSERT_EQ(SONVEK_RESULT_OK, start());
    EXPECT_TRUE(waitForCalls(h, 1));
    EXPECT_EQ((std::vector<std::string>{R"(onEngineStarted(""))"}), recordedCalls(env(), h));
}
