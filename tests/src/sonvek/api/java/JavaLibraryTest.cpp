// Library load and unload as the VM drives them: what each load reads from the environment, and the
// teardown of an unload that arrives on a thread the VM does not know.

#include "JavaBindingFixture.h"
#include "TestJavaVm.h"

#include "Crypto.h"
#include "CryptoModuleState.h"
#include "Engine.h"
#include "GlobalVars.h"
#include "ILogger.h"

#include <cstdlib>
#include <thread>

using namespace JavaTest;

// The VM's own allocations live until the process ends.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libjvm.so\nleak:libjava.so\nleak:libzip.so\nleak:libz.so\n";
}

SV_LEAVE_VM_RACES_TO_THE_VM()

namespace
{
    class JavaLibraryTest : public JavaBindingFixture
    {
    protected:
        // As when the VM unloads the library and loads it again.
        void reload()
        {
            JNI_OnUnload(_vm, nullptr);
            ASSERT_EQ(JNI_VERSION_1_6, JNI_OnLoad(_vm, nullptr));
        }

        void TearDown() override
        {
            for (const char* v : {"SONVEK_LOG_LEVEL", "SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", "SONVEK_LOG_ARGS_CLASSES",
                              "SONVEK_LOG_SYSLOG"})
                unsetenv(v);
            reload();
            JavaBindingFixture::TearDown();
        }
    };

    void setOrUnset(const char* name, const char* value)
    {
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
}

// Every load reads the environment again: the level when it is one of 0..4 (a value without digits
// reads as 0), the root locations split at ";" with empty ones dropped (unset keeps the platform's),
// syslog on for a value beginning with y (off by default), and the log-argument classes in upper
// case.
TEST_F(JavaLibraryTest, EachLoadReadsTheEnvironment)
{
    struct LevelCase
    {
        const char* value;
        ILogger::Level level;
    };
    const LevelCase levels[] = {
        {"4", ILogger::debug}, {"5", ILogger::info}, {"-1", ILogger::info}, {"x", ILogger::fatal}, {"", ILogger::info},
    };
    for (const LevelCase& c : levels)
    {
        SCOPED_TRACE(c.value);
        setenv("SONVEK_LOG_LEVEL", c.value, 1);
        reload();
        EXPECT_EQ(c.level, g_logger->getMaxLevel());
    }
    unsetenv("SONVEK_LOG_LEVEL");

    struct RootsCase
    {
        const char* value;
        std::vector<std::string> locations;
    };
    const RootsCase roots[] = {
        {"a;;b;", {"a", "b"}},
        {"a", {"a"}},
        {";", {}},
        {nullptr, {"/etc/ssl/certs/ca-certificates.crt"}},
    };
    for (const RootsCase& c : roots)
    {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        setOrUnset("SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", c.value);
        reload();
        ASSERT_NE(nullptr, Crypto::moduleState()._systemCaBundles);
        EXPECT_EQ(c.locations, *Crypto::moduleState()._systemCaBundles);
    }

    struct SyslogCase
    {
        const char* value;
        bool on;
    };
    for (const SyslogCase& c : {SyslogCase{"yes", true}, SyslogCase{"No", false}, SyslogCase{"", false},
                                SyslogCase{nullptr, false}})
    {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        setOrUnset("SONVEK_LOG_SYSLOG", c.value);
        reload();
        EXPECT_EQ(c.on, g_logger->isSyslogEnabled());
    }

    setenv("SONVEK_LOG_ARGS_CLASSES", "[group][Bridge-1]", 1);
    reload();
    EXPECT_EQ("[GROUP][BRIDGE-1]", g_globalVars->classesForLogArg);
}

// The VM may unload on a thread it does not know: the teardown attaches it, stops and shuts the
// engine down (the host's references included) before the globals go, and leaves it detached.
TEST_F(JavaLibraryTest, UnloadOnAnUnknownThreadStillStopsAndShutsDown)
{
    jobject h = host("EventHost");
    ASSERT_EQ(SONVEK_RESULT_OK, initialize(h, policyFor(_dir.path(), "lo")));
    ASSERT_EQ(SONVEK_RESULT_OK, start());
    ASSERT_TRUE(waitForCalls(h, 1));

    bool attachedBefore = true, attachedAfter = true;
    std::thread vmThread([&] {
        JNIEnv* e = nullptr;
        attachedBefore = Jni::enterThread(_vm, &e) == Jni::erAlreadyAttached;
        if (!attachedBefore)
            Jni::leaveThread(_vm, Jni::erAttachedHere);
        JNI_OnUnload(_vm, nullptr);
        void* any = nullptr;
        attachedAfter = _vm->GetEnv(&any, JNI_VERSION_1_6) == JNI_OK;
    });
    vmThread.join();
    EXPECT_FALSE(attachedBefore);
    EXPECT_FALSE(attachedAfter);

    EXPECT_EQ(nullptr, g_pEngine.load());
    EXPECT_EQ(nullptr, g_apiCallTaskExecutor.load());
    EXPECT_EQ(nullptr, g_notificationTaskExecutor.load());
    EXPECT_EQ(nullptr, g_javaEngineObject.load());
    EXPECT_EQ(nullptr, g_javaEngineClass);
    EXPECT_EQ(nullptr, g_globalVars);
    EXPECT_FALSE(g_libraryInitCalled.load());
    // The stop ran while the library still logged; no event reached the host after the switches
    // went off.
    EXPECT_EQ(1u, LogCapture::get().count("run state transitioning from rsStarted to rsStopping"));
    EXPECT_EQ((std::vector<std::string>{R"(onEngineStarted(""))"}), recordedCalls(env(), h));
}

// Unloading a library that never initialised finds nothing to stop, says nothing about it, and
// still tears down; the next load sets up again.
TEST_F(JavaLibraryTest, UnloadBeforeAnyInitializeTearsDownQuietly)
{
    JNI_OnUnload(_vm, nullptr);
    EXPECT_EQ(nullptr, g_globalVars);
    EXPECT_EQ(nullptr, g_logger);
    EXPECT_EQ(0u, LogCapture::get().count("not initialized"));
    EXPECT_EQ(1u, LogCapture::get().count("library teardown"));
    ASSERT_EQ(JNI_VERSION_1_6, JNI_OnLoad(_vm, nullptr));
    EXPECT_NE(nullptr, g_globalVars);
    EXPECT_TRUE(g_libraryInitCalled.load());
}
