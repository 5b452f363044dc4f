// The platform hooks a Java host answers: the echo canceller over the platform's effect classes
// (our stand-ins), service discovery requests, the audio device list and the trusted roots, each
// called from an engine-like thread the VM does not know, and none leaving an exception behind.

#include "JavaBindingFixture.h"

#include "AndroidMicrophone.h"
#include "Engine.h"
#include "JavaPlatformHooks.h"
#include "TaskExecutor.h"
#include "PlatformHostServices.h"
#include "PlatformServices.h"

#include <openssl/x509.h>

#include <algorithm>
#include <thread>

using namespace JavaTest;

namespace
{
    const char* AEC_CLASS = "android/media/audiofx/AcousticEchoCanceler";
    const char* EFFECT_CLASS = "android/media/audiofx/AudioEffect";

    // A static field of one of the stand-in classes.
    int staticInt(JNIEnv* env, const char* cls, const char* field)
    {
        jclass c = env->FindClass(cls);
        int v = env->GetStaticIntField(c, env->GetStaticFieldID(c, field, "I"));
        env->DeleteLocalRef(c);
        return v;
    }

    void setStatic(JNIEnv* env, const char* cls, const char* field, int v)
    {
        jclass c = env->FindClass(cls);
        env->SetStaticIntField(c, env->GetStaticFieldID(c, field, "I"), v);
        env->DeleteLocalRef(c);
    }

    void setStaticBool(JNIEnv* env, const char* cls, const char* field, bool v)
    {
        jclass c = env->FindClass(cls);
        env->SetStaticBooleanField(c, env->GetStaticFieldID(c, field, "Z"), v ? JNI_TRUE : JNI_FALSE);
        env->DeleteLocalRef(c);
    }

    // The stand-ins' counters back to zero.
    void resetEffects(JNIEnv* env)
    {
        jclass c = env->FindClass(EFFECT_CLASS);
        env->CallStaticVoidMethod(c, env->GetStaticMethodID(c, "reset", "()V"));
        EXPECT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(c);
    }

    // Runs fn on a thread of its own, as the engine's queues call the hooks.
    template <typename F>
    void onNativeThread(F fn)
    {
        std::thread t(fn);
        t.join();
    }

    class JavaEchoCancellerTest : public JavaBindingFixture
    {
    };

    class JavaPlatformHooksTest : public JavaBindingFixture
    {
    protected:
        std::vector<std::string> calls(jobject h) { return recordedCalls(env(), h); }
    };
}

// Each way the platform's echo canceller can answer, reached through the foundation's hook: the
// lines the Part names, at most one effect held, and the effect released when it is given up.
TEST_F(JavaEchoCancellerTest, CreatesEnablesAndReleasesThePlatformEffect)
{
    if (withoutAndroidClasses())
        GTEST_SKIP() << "this run leaves the platform classes out";
    const struct
    {
        const char* name;
        bool available;
        bool enabledAtCreation;
        int setEnabledAnswer;
        std::vector<std::string> lines;     // in this order
        bool created;
    } cases[] = {
        {"enabled by us", true, false, 0,
         {"PlatformEnableAec, sessionId=77", "AcousticEchoCanceler successfully created.",
          "AcousticEchoCanceler enabled: 0", "I/====SonvekInterface====: AcousticEchoCanceler enabled"},
         true},
        {"enabled already", true, true, 0,
         {"AcousticEchoCanceler successfully created.", "AcousticEchoCanceler enabled: 1",
          "W/====SonvekInterface====: AcousticEchoCanceler already enabled"},
         true},
        {"refuses to enable", true, false, -3,
         {"AcousticEchoCanceler enabled: 0", "E/====SonvekInterface====: Could not enable AcousticEchoCanceler: -3"},
         true},
        {"not available", false, false, 0, {"E/====SonvekInterface====: AcousticEchoCanceler isn't available !"},
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        resetEffects(env());
        setStaticBool(env(), AEC_CLASS, "available", c.available);
        setStaticBool(env(), AEC_CLASS, "enabledAtCreation", c.enabledAtCreation);
        setStatic(env(), EFFECT_CLASS, "setEnabledAnswer", c.setEnabledAnswer);
        LogCapture::get().clear();

        onNativeThread([] { PlatformEnableAec(77, 0, 0, 0); });
        std::vector<std::string> lines = LogCapture::get().lines();
        size_t at = 0;
        for (const std::string& expected : c.lines)
        {
            while (at < lines.size() && lines[at].find(expected) == std::string::npos)
                at++;
            EXPECT_LT(at, lines.size()) << "missing, or out of order: " << expected;
        }
        EXPECT_EQ(c.created ? 1 : 0, staticInt(env(), EFFECT_CLASS, "created"));
        if (c.created)
        {
            EXPECT_EQ(77, staticInt(env(), AEC_CLASS, "lastSessionId"));
        }

        // While one is held, a second is not made.
        onNativeThread([] { PlatformEnableAec(78, 0, 0, 0); });
        EXPECT_EQ(c.created ? 1u : 0u, LogCapture::get().count("attempt to enable aec while aec already exists"));
        EXPECT_EQ(c.created ? 1 : 0, staticInt(env(), EFFECT_CLASS, "created"));

        // Giving it up releases it; the next enable makes a new one.
        onNativeThread([] { PlatformDisableAec(0, 0, 0, 0); });
        EXPECT_EQ(c.created ? 1 : 0, staticInt(env(), EFFECT_CLASS, "released"));
        if (c.created)
        {
            onNativeThread([] { PlatformEnableAec(79, 0, 0, 0); });
            EXPECT_EQ(2, staticInt(env(), EFFECT_CLASS, "created"));
            onNativeThread([] { PlatformDisableAec(0, 0, 0, 0); });
            EXPECT_EQ(2, staticInt(env(), EFFECT_CLASS, "released"));
        }
        EXPECT_FALSE(env()->ExceptionCheck());
    }
}

// The engine's mode 0 microphone with echo cancelling on: its start enables the platform's echo
// canceller for the stream's session and its stop releases it.
TEST_F(JavaEchoCancellerTest, TheMicrophoneEnablesAndReleasesTheEchoCanceller)
{
    if (withoutAndroidClasses())
        GTEST_SKIP() << "this run leaves the platform classes out";
    resetEffects(env());
    setStaticBool(env(), AEC_CLASS, "available", true);
    setStaticBool(env(), AEC_CLASS, "enabledAtCreation", false);

    jobject h = host("PlatformHost");
    ASSERT_EQ(SONVEK_RESULT_OK,
              initialize(h, policyFor(_dir.path(), "lo", R"({"aec":{"enabled":true},"android":{"engineMode":0}})")));
    Engine* engine = g_pEngine.load();
    ASSERT_NE(nullptr, engine);
    RefPtr<AndroidMicrophone> mic(new AndroidMicrophone());
    mic->setEngine(engine);
    mic->setEngineSamplingRate(16000);
    mic->setEngineChannels(1);
    mic->setSamplingRate(16000);
    mic->setChannels(1);
    bool started = false;
    ASSERT_TRUE(engine->getTaskExecutor()->submitAndWait("micStart", [&] { started = mic->start(); }));
    ASSERT_TRUE(started);
    size_t enabledLines = 0;
    for (const std::string& l : LogCapture::get().lines())
    {
        const std::string tail = "I/====SonvekInterface====: AcousticEchoCanceler enabled";
        enabledLines += (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0);
    }
    EXPECT_EQ(1u, enabledLines);
    EXPECT_EQ(1, staticInt(env(), EFFECT_CLASS, "created"));
    ASSERT_TRUE(engine->getTaskExecutor()->submitAndWait("micStop", [&] { mic->stop(); }));
    EXPECT_EQ(1, staticInt(env(), EFFECT_CLASS, "released"));
    mic.reset();
}

// Run with the stand-ins off the class path: the missing class is said once and cleared, on a Java
// thread as on an engine thread.
TEST_F(JavaEchoCancellerTest, WithoutThePlatformClassesTheMicrophoneCarriesOn)
{
    if (!withoutAndroidClasses())
        GTEST_SKIP() << "runs only as api_java_without_android_classes";
    onNativeThread([] { PlatformEnableAec(5, 0, 0, 0); });
    PlatformEnableAec(6, 0, 0, 0);
    EXPECT_FALSE(env()->ExceptionCheck());
    EXPECT_EQ(2u, LogCapture::get().count(
                      "E/====SonvekInterface====: Couldn't find android/media/audiofx/AcousticEchoCanceler class !"));
    PlatformDisableAec(0, 0, 0, 0);
    EXPECT_FALSE(env()->ExceptionCheck());
}

// Discovery requests and the audio device list reach the host by name, with protocol 1 whatever the
// engine preferred; a host that throws or lacks the methods costs only the answer, and one that
// keeps the host class's defaults costs nothing.
TEST_F(JavaPlatformHooksTest, DiscoveryRequestsAndAudioListsReachTheHost)
{
    jobject h = host("PlatformHost");
    // Audio off: the engine asks for no device list of its own while the test counts the host's calls.
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo", R"({"enabled":false})")));
    const int before = callInt(env(), h, "callCount");
    std::string input, output;
    onNativeThread([&] {
        PlatformRequestBeginServiceDiscovery("_cheetahs._tcp", 0);
        input = PlatformGetAudioDeviceList(true);
        output = PlatformGetAudioDeviceList(false);
        PlatformRequestEndServiceDiscovery("_cheetahs._tcp", 0);
    });
    std::vector<std::string> c = calls(h);
    ASSERT_EQ(static_cast<size_t>(before + 4), c.size());
    EXPECT_EQ(R"(begin("_cheetahs._tcp", 1))", c[before]);
    EXPECT_EQ("audioList(1)", c[before + 1]);
    EXPECT_EQ("audioList(0)", c[before + 2]);
    EXPECT_EQ(R"(end("_cheetahs._tcp", 1))", c[before + 3]);
    EXPECT_EQ(R"({"list":[],"forInput":1})", input);
    EXPECT_EQ(R"({"list":[],"forInput":0})", output);

    for (const char* mode : {"throw", "null"})
    {
        SCOPED_TRACE(mode);
        setStringField(env(), h, "mode", mode);
        onNativeThread([&] {
            PlatformRequestBeginServiceDiscovery("_cheetahs._tcp", 0);
            input = PlatformGetAudioDeviceList(true);
        });
        EXPECT_EQ("", input);
        EXPECT_FALSE(env()->ExceptionCheck());
    }
    EXPECT_EQ(1u, LogCapture::get().count("onPlatformGetAudioDeviceList threw"));

    const char* warnings[] = {"PlatformRequestBeginServiceDiscovery cannot find method named "
                              "'onPlatformRequestBeginServiceDiscovery'",
                              "PlatformRequestEndServiceDiscovery cannot find method named "
                              "'onPlatformRequestEndServiceDiscovery'",
                              "PlatformGetAudioDeviceList cannot find method named 'onPlatformGetAudioDeviceList'"};
    // A host built on the host class that overrides none of them gets its defaults: no platform
    // devices and no browsing, and not one failed lookup, from the initialize (with audio on, which
    // asks for both device lists) to the hooks.
    ASSERT_EQ(SONVEK_RESULT_OK, shutdown());
    LogCapture::get().clear();
    jobject plain = host("JavaNicHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(plain, policyFor(_dir.path(), "lo")));
    onNativeThread([&] {
        PlatformRequestBeginServiceDiscovery("_cheetahs._tcp", 0);
        PlatformRequestEndServiceDiscovery("_cheetahs._tcp", 0);
        input = PlatformGetAudioDeviceList(true);
    });
    EXPECT_EQ("", input);
    EXPECT_EQ(0u, LogCapture::get().count("GetMethodID failed"));
    for (const char* w : warnings)
        EXPECT_EQ(0u, LogCapture::get().count(w)) << w;

    // An engine object of a class without the methods: the hooks' warnings, no call, empty answers.
    ASSERT_EQ(SONVEK_RESULT_OK, shutdown());
    jobject foreign = host("LogHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(foreign, policyFor(_dir.path(), "lo", R"({"enabled":false})")));
    LogCapture::get().clear();
    onNativeThread([&] {
        PlatformRequestBeginServiceDiscovery("_cheetahs._tcp", 0);
        PlatformRequestEndServiceDiscovery("_cheetahs._tcp", 0);
        input = PlatformGetAudioDeviceList(true);
    });
    EXPECT_EQ("", input);
    for (const char* w : warnings)
        EXPECT_EQ(1u, LogCapture::get().count(std::string("W/====SonvekInterface====: ") + w)) << w;
}

// An engine whose policy turns on Trellisware discovery asks the host to browse for its service when it
// starts and to end the browse when it stops, each once and with protocol 1.
TEST_F(JavaPlatformHooksTest, TrelliswareDiscoveryBrowsesThroughTheHostWhileTheEngineRuns)
{
    jobject h = host("PlatformHost");
    std::string policy = policyFor(_dir.path(), "lo", R"({"enabled":false})");
    policy.pop_back();
    policy += R"(,"discovery":{"trellisware":{"enabled":true,"security":{"certificate":"test-certificate"}}}})";
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policy));
    const std::string begin = R"(begin("_cheetahs._tcp", 1))";
    const std::string end = R"(end("_cheetahs._tcp", 1))";
    auto countOf = [&](const std::string& call) {
        std::vector<std::string> c = calls(h);
        return std::count(c.begin(), c.end(), call);
    };
    ASSERT_EQ(SONVEK_RESULT_OK, start());
    ASSERT_TRUE(eventually([&] { return countOf(begin) == 1; })) << ::testing::PrintToString(calls(h));
    EXPECT_EQ(0, countOf(end));
    ASSERT_EQ(SONVEK_RESULT_OK, stop());
    ASSERT_TRUE(eventually([&] { return countOf(end) == 1; })) << ::testing::PrintToString(calls(h));
    std::vector<std::string> c = calls(h);
    EXPECT_LT(std::find(c.begin(), c.end(), begin), std::find(c.begin(), c.end(), end));
    EXPECT_EQ(1, countOf(begin));
    EXPECT_FALSE(env()->ExceptionCheck());
}

// The host's roots reach a TLS store: certificates made with the openssl command, in the host's
// order, with the null, empty and unparsable elements skipped; a host that throws or answers null
// gives no roots and leaves nothing pending.
TEST_F(JavaPlatformHooksTest, TrustedRootsFromTheHostReachTheStore)
{
    const std::string dir = _dir.path();
    for (const char* name : {"ca1", "ca2"})
    {
        const std::string n = name;
        commandOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + n + " -keyout " + dir + "/" +
                      n + ".key -out " + dir + "/" + n + ".pem 2>/dev/null");
    }
    const std::string ca1 = commandOutput("cat " + dir + "/ca1.pem");
    const std::string ca2 = commandOutput("cat " + dir + "/ca2.pem");
    ASSERT_NE(std::string::npos, ca1.find("BEGIN CERTIFICATE"));
    ASSERT_NE(std::string::npos, ca2.find("BEGIN CERTIFICATE"));

    jobject h = host("PlatformHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    {
        jclass cls = env()->GetObjectClass(h);
        jstring a = env()->NewStringUTF(ca1.c_str());
        jstring b = env()->NewStringUTF(ca2.c_str());
        jobject roots = env()->CallStaticObjectMethod(
            cls, env()->GetStaticMethodID(cls, "rootsOf", "(Ljava/lang/String;Ljava/lang/String;)[Ljava/lang/String;"), a,
            b);
        ASSERT_FALSE(env()->ExceptionCheck());
        env()->SetObjectField(h, env()->GetFieldID(cls, "roots", "[Ljava/lang/String;"), roots);
        env()->DeleteLocalRef(roots);
        env()->DeleteLocalRef(a);
        env()->DeleteLocalRef(b);
        env()->DeleteLocalRef(cls);
    }

    std::vector<std::string> pems;
    int added = -1;
    onNativeThread([&] {
        pems = getAndroidTrustedRootCertificates();
        X509_STORE* store = X509_STORE_new();
        added = PlatformAddTrustedRootCertificates(store, nullptr);
        X509_STORE_free(store);
    });
    ASSERT_EQ(3u, pems.size());
    EXPECT_EQ(ca1, pems[0]);
    EXPECT_EQ("not a certificate", pems[1]);
    EXPECT_EQ(ca2, pems[2]);
    EXPECT_EQ(2, added);
    EXPECT_EQ(2u, LogCapture::get().count("W/====SonvekInterface====: Certificate string at index 2 is null."));

    const struct
    {
        const char* mode;
        const char* line;
    } failing[] = {{"throw", "E/====SonvekInterface====: Exception occurred while calling getRootCaCertificatesPem."},
                   {"null", "E/====SonvekInterface====: Call to getRootCaCertificatesPem returned null array."}};
    for (const auto& f : failing)
    {
        SCOPED_TRACE(f.mode);
        setStringField(env(), h, "mode", f.mode);
        onNativeThread([&] { pems = getAndroidTrustedRootCertificates(); });
        EXPECT_TRUE(pems.empty());
        EXPECT_EQ(1u, LogCapture::get().count(f.line));
        // On a Java thread too: nothing stays pending.
        pems = getAndroidTrustedRootCertificates();
        EXPECT_TRUE(pems.empty());
        EXPECT_FALSE(env()->ExceptionCheck());
    }
}
