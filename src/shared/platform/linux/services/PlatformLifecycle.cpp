/*
 * Sets up process-wide platform state and answers for audio permission, echo cancelling and stored
 * secrets. PlatformInit and PlatformDeinit keep a count, and the SIGPIPE setup runs only when it
 * rises from zero. Change notifications switch one offline flag, which PlatformIsAudioAllowed
 * reads back inverted. Echo canceller requests go to the host's hooks, or are logged once and
 * dropped; the secret calls report failure.
 */
#include "PlatformServices.h"
#include "PlatformHostHooks.h"

#include "Log.h"
#include "UtilsClock.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

// A plain int without a lock: callers must keep PlatformInit and PlatformDeinit from overlapping.
int g_initializationCount = 0;

namespace
{
    constexpr const char* TAG = "Sys";

    // True while the host has declared the audio system offline.
    volatile bool g_audioOffline = false;

    // The names the host may post, in the order they are compared. Only the last two act here.
    const char* const CHANGE_NAMES[] = {
        "SONVEK_PLATFORM_CHANGE_APP_ACTIVATED",
        "SONVEK_PLATFORM_CHANGE_APP_DEACTIVATED",
        "SONVEK_PLATFORM_CHANGE_APP_TERMINATING",
        "SONVEK_PLATFORM_CHANGE_APP_PAUSING",
        "SONVEK_PLATFORM_CHANGE_APP_PAUSED",
        "SONVEK_PLATFORM_CHANGE_APP_RESUMING",
        "SONVEK_PLATFORM_CHANGE_APP_RESUMED",
        "SONVEK_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_ON",
        "SONVEK_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_OFF",
        "SONVEK_PLATFORM_CHANGE_APP_LOW_POWER_STATE_ON",
        "SONVEK_PLATFORM_CHANGE_APP_LOW_POWER_STATE_OFF",
        "SONVEK_PLATFORM_CHANGE_APP_NETWORK_STATE_ON",
        "SONVEK_PLATFORM_CHANGE_APP_NETWORK_STATE_OFF",
        "SONVEK_PLATFORM_CHANGE_APP_NETWORK_LOW_BANDWIDTH_ON",
        "SONVEK_PLATFORM_CHANGE_APP_NETWORK_LOW_BANDWIDTH_OFF",
        "SONVEK_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE",
        "SONVEK_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE",
        "SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE",
        "SONVEK_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE",
    };
    constexpr size_t CHANGE_COUNT = sizeof(CHANGE_NAMES) / sizeof(CHANGE_NAMES[0]);
    // The notification handler picks its actions by position from the end, so offline and online
    // must stay the last two names. This check catches a changed count, not a changed order.
    static_assert(CHANGE_COUNT == 19, "the host vocabulary has 19 change names");

    std::atomic<bool> g_aecNoticeLogged{false};

    void logAecUnavailableOnce()
    {
        bool expected = false;
        // Only the thread that swaps false for true logs, so racing callers still produce one
        // line. Enable and disable requests share the flag.
        if (g_aecNoticeLogged.compare_exchange_strong(expected, true))
        {
            LOG_I(TAG, "no platform echo canceller on this platform; requests are ignored");
        }
    }
}

extern "C" void PlatformOnProcessStarted() {}
extern "C" void PlatformOnProcessEnded() {}
extern "C" void PlatformOnThreadStarted() {}
extern "C" void PlatformOnThreadEnded() {}

extern "C" bool PlatformInit()
{
    srand(static_cast<unsigned>(time(nullptr)));

    char buff[1024];
    memset(buff, 0, sizeof(buff));
    // Only the first character counts, so 10 also turns the trap on. Nothing here turns it off
    // again.
    if (Utils::copyEnvVar("SONVEK_PLATFORM_DEBUG_ON_ABORT", buff, sizeof(buff)) && buff[0] == '1')
    {
        g_debugBreakOnAbort = true;
    }

    // Placed before the count check, so every PlatformInit allows audio again, not only the first.
    g_audioOffline = false;

    // The first call sees 0 and goes on to the signal setup; a second sees 1 and returns. Once the
    // count is back at 0, the next call checks the signal again.
    if (g_initializationCount++ != 0)
    {
        return true;
    }

    // A write to a closed socket must fail with EPIPE, not end the process. A host that chose its
    // own disposition (a Java VM installs a handler and checks that it stays) keeps it: the
    // library's own stream writes do not raise the signal.
    struct sigaction current;
    memset(&current, 0, sizeof(current));
    // A null new action only queries. SA_SIGINFO is tested before sa_handler because with that
    // flag the handler is held in sa_sigaction, which may share its storage.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL)
    {
        signal(SIGPIPE, SIG_IGN);
    }
    return true;
}

extern "C" void PlatformDeinit()
{
    // Keeps an extra call from taking the count to -1, which would make the next PlatformInit skip
    // the signal setup. SIGPIPE stays ignored after the last call.
    if (g_initializationCount > 0)
    {
        g_initializationCount--;
    }
}

extern "C" void PlatformOnPlatformChangeNotification(const char* notification)
{
    if (notification == nullptr)
    {
        return;
    }
    for (size_t i = 0; i < CHANGE_COUNT; i++)
    {
        if (strcmp(notification, CHANGE_NAMES[i]) == 0)
        {
            // With 19 names, index 17 is offline and 18 online. Other listed names match and
            // return without effect; an unknown name runs off the end of the loop and is ignored.
            if (i == CHANGE_COUNT - 2)
            {
                g_audioOffline = true;
            }
            else if (i == CHANGE_COUNT - 1)
            {
                g_audioOffline = false;
            }
            return;
        }
    }
}

extern "C" bool PlatformIsAudioAllowed()
{
    return !g_audioOffline;
}

// The arguments go to the hook unchanged, and the caller is not told whether a canceller exists.
extern "C" void PlatformEnableAec_Android(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4)
{
    const PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.enableAec != nullptr)
    {
        h.enableAec(p1, p2, p3, p4);
        return;
    }
    logAecUnavailableOnce();
}

extern "C" void PlatformDisableAec_Android(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4)
{
    const PlatformHostHooks_t h = PlatformGetHostHooks();
    if (h.disableAec != nullptr)
    {
        h.disableAec(p1, p2, p3, p4);
        return;
    }
    logAecUnavailableOnce();
}

// Forwards to the _Android variant, so both names reach the same hook.
extern "C" void PlatformEnableAec(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4)
{
    PlatformEnableAec_Android(p1, p2, p3, p4);
}

extern "C" void PlatformDisableAec(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4)
{
    PlatformDisableAec_Android(p1, p2, p3, p4);
}

extern "C" bool PlatformStoreSecret(const char*, const char*)
{
    return false;
}

extern "C" bool PlatformDeleteSecret(const char*)
{
    return false;
}

// The output pointer is left untouched, so a caller must check the result before reading it.
extern "C" bool PlatformGetSecret(const char*, char**)
{
    return false;
}
