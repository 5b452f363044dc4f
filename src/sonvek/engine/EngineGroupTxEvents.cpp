// The transmit and receive state events of the groups. Like every group event they are re-posted on
// "engineMainQ" and dropped silently when the group is gone by then. Transmit started and ended are
// told to the application once per transmission: the group's _stateGroupTxNotification remembers
// which of the two it heard last, and endGroupTx clears it when it reports the end itself.

#include "Engine.h"

#include "Group.h"
#include "ILogger.h"

#include <string>

namespace
{
    const char* TAG = "Engine";

    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }
}

// The signpost is left before the subscriber and the flag are looked at, so it marks every event
// the group raised, also those the application does not hear.
#define SV_SIGNPOST(GROUP, NAME) \
    do { if (g_logger != nullptr) g_logger->signpostEvent(GROUP, TAG, NAME); } while (0)

#define SV_SUBMIT(NAME, ...) _te->submit(NAME, __VA_ARGS__, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX)

// Forwarded every time, with or without a signpost.
#define SV_STATE_EVENT(METHOD, SIGNPOST)                                                            \
    void Engine::METHOD(const char* pszId, const char* pszEventExtraJson)                            \
    {                                                                                                \
        SV_SUBMIT(#METHOD, [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {             \
            Group* group = getGroup(id.c_str());                                                     \
            if (group == nullptr) return;                                                            \
            if (SIGNPOST) SV_SIGNPOST(group, #METHOD);                                               \
            if (_pGN != nullptr) _pGN->METHOD(id.c_str(), x.c_str());                                \
        });                                                                                          \
    }

SV_STATE_EVENT(onGroupTxFailed, false)
SV_STATE_EVENT(onGroupTxUsurpedByPriority, false)
SV_STATE_EVENT(onGroupMaxTxTimeExceeded, false)
SV_STATE_EVENT(onGroupRxStarted, true)
SV_STATE_EVENT(onGroupRxEnded, true)
SV_STATE_EVENT(onGroupRxMuted, true)
SV_STATE_EVENT(onGroupRxUnmuted, true)
SV_STATE_EVENT(onGroupTxMuted, true)
SV_STATE_EVENT(onGroupTxUnmuted, true)

void Engine::onGroupTxStarted(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupTxStarted", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr) return;
        SV_SIGNPOST(group, "onGroupTxStarted");
        // Without a subscriber nobody heard the start, so the flag stays as it was.
        if (_pGN == nullptr || group->_stateGroupTxNotification) return;
        group->_stateGroupTxNotification = true;
        _pGN->onGroupTxStarted(id.c_str(), x.c_str());
    });
}

void Engine::onGroupTxEnded(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupTxEnded", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
        Group* group = getGroup(id.c_str());
        if (group == nullptr) return;
        SV_SIGNPOST(group, "onGroupTxEnded");
        if (_pGN == nullptr || !group->_stateGroupTxNotification) return;
        group->_stateGroupTxNotification = false;
        _pGN->onGroupTxEnded(id.c_str(), x.c_str());
    });
}

#undef SV_STATE_EVENT
#undef SV_SUBMIT
#undef SV_SIGNPOST
