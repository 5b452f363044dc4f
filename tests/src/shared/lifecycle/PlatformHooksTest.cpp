/*
 * Checks the platform hooks: the counted init and deinit, the handling of SIGPIPE, the
 * debug-on-abort switch, the audio flag, and the secret store and echo canceller that this
 * platform doesn't offer. They work on state of the whole process, so the fixture notes the count
 * and abort mode before each test and puts them back afterwards. PlatformInit is the centre: it
 * counts itself, replaces a default SIGPIPE disposition, reads the abort variable and clears the
 * audio-offline flag.
 */
#include "PlatformServices.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace
{
    // Leaves the process as it found it: the count back at its start, the abort mode restored.
    class PlatformHooksTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            _startCount = g_initializationCount;
            _debugBreak = g_debugBreakOnAbort;
            unsetenv("SONVEK_PLATFORM_DEBUG_ON_ABORT");
        }
        void TearDown() override
        {
            // Makes up for inits that a test left open, also when it stopped early at a failed
            // assertion.
            while (g_initializationCount > _startCount)
                PlatformDeinit();
            g_debugBreakOnAbort = _debugBreak;
            unsetenv("SONVEK_PLATFORM_DEBUG_ON_ABORT");
            // There is no setter for the audio flag, so the online notice is sent to clear an
            // offline state left by the test.
            PlatformOnPlatformChangeNotification("SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE");
        }
        int _startCount = 0;
        bool _debugBreak = false;
    };
}

TEST_F(PlatformHooksTest, NestedInitIsCountedAndDeinitNeverGoesBelowZero)
{
    // The exact counts below, 2 and then 0, hold only from a start at zero.
    ASSERT_EQ(_startCount, 0) << "another test left the platform initialised";

    // Init replaces only the default disposition, so the test has to establish it first.
    signal(SIGPIPE, SIG_DFL);
    EXPECT_TRUE(PlatformInit());
    EXPECT_TRUE(PlatformInit());
    EXPECT_EQ(g_initializationCount, 2);

    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN) << "writes to closed sockets must not end the process";

    PlatformDeinit();
    PlatformDeinit();
    EXPECT_EQ(g_initializationCount, 0);
    // One deinit more than there were inits. A count of -1 would make the next init look like a
    // return to zero.
    PlatformDeinit();
    EXPECT_EQ(g_initializationCount, 0);
}

namespace
{
    void hostPipeHandler(int) {}
    void hostPipeAction(int, siginfo_t*, void*) {}
}

// Only the default disposition is replaced: a handler the host installed (a Java VM checks that its
// own stays) and an ignore it chose are left as they were.
TEST_F(PlatformHooksTest, TheHostsOwnSigpipeDispositionStays)
{
    ASSERT_EQ(_startCount, 0) << "another test left the platform initialised";
    // The fixture doesn't cover signal dispositions, so this test saves the present one and
    // restores it at its end.
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);

    struct Case
    {
        const char* name;
        bool withInfo;
        // Stays null in the row with info, because that kind of handler takes three arguments and
        // is set through sa_sigaction instead.
        void (*handler)(int);
    };
    const Case cases[] = {
        {"host handler", false, hostPipeHandler},
        {"host handler with info", true, nullptr},
        {"host ignores", false, SIG_IGN},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        struct sigaction host;
        memset(&host, 0, sizeof(host));
        sigemptyset(&host.sa_mask);
        if (c.withInfo)
        {
            host.sa_flags = SA_SIGINFO;
            host.sa_sigaction = hostPipeAction;
        }
        else
        {
            host.sa_handler = c.handler;
        }
        ASSERT_EQ(sigaction(SIGPIPE, &host, nullptr), 0);

        EXPECT_TRUE(PlatformInit());
        struct sigaction after;
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
        // The flag tells which of the two handler fields is valid. They may share storage, so it
        // is compared before the pointer.
        EXPECT_EQ(host.sa_flags & SA_SIGINFO, after.sa_flags & SA_SIGINFO);
        if (c.withInfo)
            EXPECT_EQ(reinterpret_cast<void*>(hostPipeAction), reinterpret_cast<void*>(after.sa_sigaction));
        else
            EXPECT_EQ(reinterpret_cast<void*>(c.handler), reinterpret_cast<void*>(after.sa_handler));
        // Brings the count back to zero, so that each case meets PlatformInit as a first init.
        PlatformDeinit();
    }
    sigaction(SIGPIPE, &before, nullptr);
}

TEST_F(PlatformHooksTest, DebugOnAbortIsSetOnlyByTheDigitOne)
{
    struct Case { const char* value; bool expected; };
    const Case cases[] = {
        {nullptr, false},
        {"0", false},
        {"yes", false},
        {"", false},
        {"1", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Init can set this flag but doesn't clear it, so without the reset a row placed after "1"
        // would inherit true.
        g_debugBreakOnAbort = false;
        if (c.value != nullptr)
            setenv("SONVEK_PLATFORM_DEBUG_ON_ABORT", c.value, 1);
        else
            unsetenv("SONVEK_PLATFORM_DEBUG_ON_ABORT");
        PlatformInit();
        PlatformDeinit();
        EXPECT_EQ(g_debugBreakOnAbort, c.expected);
    }

    // A later init with another value never clears what an earlier one set.
    setenv("SONVEK_PLATFORM_DEBUG_ON_ABORT", "0", 1);
    PlatformInit();
    PlatformDeinit();
    EXPECT_TRUE(g_debugBreakOnAbort);
}

TEST_F(PlatformHooksTest, AudioOfflineFollowsTheLastAudioNoticeAndInit)
{
    PlatformInit();
    EXPECT_TRUE(PlatformIsAudioAllowed());

    struct Step { const char* notice; bool allowedAfter; };
    // The flag carries over from step to step. After the offline notice, unrelated notices, the
    // lower-case spelling, an unknown text and null must all leave audio off; only the exact
    // online notice turns it on. The last step ends offline to prepare the check after the loop.
    const Step steps[] = {
        {"SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE", false},
        {"SONVEK_PLATFORM_CHANGE_APP_PAUSED", false},
        {"SONVEK_PLATFORM_CHANGE_APP_NETWORK_STATE_ON", false},
        {"sonvek_platform_change_app_audio_system_online", false},
        {"NOT_A_NOTICE", false},
        {nullptr, false},
        {"SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE", true},
        {"SONVEK_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE", true},
        {"SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE", false},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.notice ? s.notice : "(null)");
        PlatformOnPlatformChangeNotification(s.notice);
        EXPECT_EQ(PlatformIsAudioAllowed(), s.allowedAfter);
    }

    // This is a nested init, as the first is still open, so the flag is cleared on inner calls
    // too.
    PlatformInit();
    EXPECT_TRUE(PlatformIsAudioAllowed()) << "a new init clears the audio-offline flag";
}

TEST_F(PlatformHooksTest, SecretStoreAndEchoCancellerAreAbsent)
{
    // A marker address that is never dereferenced. A null pointer here couldn't show whether the
    // call had overwritten it with null.
    char* value = reinterpret_cast<char*>(0x1);
    EXPECT_FALSE(PlatformStoreSecret("k", "v"));
    EXPECT_FALSE(PlatformGetSecret("k", &value));
    EXPECT_EQ(value, reinterpret_cast<char*>(0x1)) << "the out value is left alone";
    EXPECT_FALSE(PlatformDeleteSecret("k"));
    // Null arguments must be refused with false, not followed.
    EXPECT_FALSE(PlatformGetSecret(nullptr, nullptr));

    // Nothing to check but that they return: there is no canceller on this platform.
    PlatformEnableAec(1234, 0, 0, 0);
    PlatformDisableAec(1234, 0, 0, 0);
}
