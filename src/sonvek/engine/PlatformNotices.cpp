/*
 * Moves change notices from the caller's thread to the main queue and applies them name by name.
 * Two names also change the network state; all names handled go to the platform notification.
 * Errors end in the log, because the caller has already returned by then.
 */
#include "PlatformNotices.h"

#include "EngineText.h"
#include "GlobalVars.h"
#include "Log.h"
#include "PlatformChangeList.h"
#include "QueueAssert.h"
#include "RelayLinks.h"

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* NETWORK_OFFLINE = "SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE";
    constexpr const char* NETWORK_ONLINE = "SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE";
}

PlatformNotices::PlatformNotices(TaskExecutor& mainQueue, RelayLinks& relayLinks)
    : _te(mainQueue), _relayLinks(relayLinks)
{
}

void PlatformNotices::platformNotifyChanges(const char* jsonChangesArray)
{
    // The lambda owns a copy of the text, since it runs later, when the caller's buffer may be
    // gone.
    _te.submit("platformNotifyChanges",
               [this, text = EngineText::copyOf(jsonChangesArray)]() { runPlatformNotifyChanges(text); });
}

void PlatformNotices::handleChange(const std::string& name)
{
    LOG_D(TAG, "platformNotifyChanges '%s'", name.c_str());

    if (name == NETWORK_OFFLINE || name == NETWORK_ONLINE)
    {
        const bool online = (name == NETWORK_ONLINE);
        if (g_globalVars != nullptr)
        {
            // The flag is stored before the links are told, so work they start from this call
            // already reads the new state.
            g_globalVars->networkAvailable.store(online);
        }
        _relayLinks.networkConnected(online);
    }

    PlatformChangeList::notifyPlatform(name);
}

void PlatformNotices::runPlatformNotifyChanges(const std::string& text)
{
    SV_ASSERT_ON_QUEUE(&_te);
    // Starts as malformed, so an outcome counts as good only once the walk has returned one.
    PlatformChangeList::Outcome_t outcome = PlatformChangeList::pclMalformed;
    // A platform listener is the host's code: whatever it throws stays here.
    try
    {
        // Changes take effect as the walk goes on: if a later name throws, the names handled
        // before it stay applied.
        outcome = PlatformChangeList::forEachName(text, [this](const std::string& name) { handleChange(name); });
    }
    catch (...)
    {
        outcome = PlatformChangeList::pclMalformed;
    }

    if (outcome == PlatformChangeList::pclNotAnArray)
    {
        LOG_E(TAG, "platformNotifyChanges was not passed an array '%s'", text.c_str());
    }
    else if (outcome == PlatformChangeList::pclMalformed)
    {
        LOG_E(TAG, "exception in platformNotifyChanges!");
    }
}
