/*
 * Decides for each event whether the application's callback runs. The overloads differ in the
 * callback's signature alone: each asks gateOpen, then tests the pointer, then calls it on the
 * current thread with the arguments unchanged.
 */
#include "NotifyConsumer.h"

#include "Log.h"
#include "SonvekApiGlobals.h"

namespace
{
    // A null or empty method name closes the gate just as a switch that is off does.
    bool gateOpen(const char* pszMethodName)
    {
        // The switches are read anew for each event, so turning one off also stops events queued
        // earlier but not yet delivered.
        if (pszMethodName != nullptr && pszMethodName[0] != 0 && g_moduleAllowsNotifications.load() &&
            g_appAllowsNotifications.load())
        {
            return true;
        }
        // A null name is printed as empty text, as printf must not be given null for %s.
        LOG_W(SonvekApi::TAG, "abort notifyConsumer(%s)", pszMethodName ? pszMethodName : "");
        return false;
    }
}

void notifyConsumer(PFN_SONVEK_ENGINE_STARTED fn, const char* pszMethodName, const char* pszEventExtraJson)
{
    // The gate comes first: when it is closed, a warning is logged even if the host set no
    // callback, while an unset callback behind an open gate is skipped without a word.
    if (gateOpen(pszMethodName) && fn != nullptr) fn(pszEventExtraJson);
}

void notifyConsumer(PFN_SONVEK_GROUP_CREATED fn, const char* pszMethodName, const char* pszString1,
                    const char* pszEventExtraJson)
{
    if (gateOpen(pszMethodName) && fn != nullptr) fn(pszString1, pszEventExtraJson);
}

void notifyConsumer(PFN_SONVEK_GROUP_NODE_DISCOVERED fn, const char* pszMethodName, const char* pszString1,
                    const char* pszString2, const char* pszEventExtraJson)
{
    if (gateOpen(pszMethodName) && fn != nullptr) fn(pszString1, pszString2, pszEventExtraJson);
}

void notifyConsumer(PFN_SONVEK_GROUP_MEMBER_COUNT_CHANGED fn, const char* pszMethodName, const char* pszString1,
                    size_t nParam1, const char* pszEventExtraJson)
{
    if (gateOpen(pszMethodName) && fn != nullptr) fn(pszString1, nParam1, pszEventExtraJson);
}

void notifyConsumer(PFN_SONVEK_GROUP_BLOB_RECEIVED fn, const char* pszMethodName, const char* pszString1,
                    const char* pszString2, const uint8_t* pb1, size_t nParam1, const char* pszEventExtraJson)
{
    // Buffer and size are passed on untested, so the callback has to cope with a size of 0.
    if (gateOpen(pszMethodName) && fn != nullptr) fn(pszString1, pszString2, pb1, nParam1, pszEventExtraJson);
}

void notifyConsumer(PFN_SONVEK_GROUP_RAW_RECEIVED fn, const char* pszMethodName, const char* pszString1,
                    const uint8_t* pb1, size_t nParam1, const char* pszEventExtraJson)
{
    if (gateOpen(pszMethodName) && fn != nullptr) fn(pszString1, pb1, nParam1, pszEventExtraJson);
}

void notifyConsumer(PFN_SONVEK_KX_ROUNDTRIP_REPORT fn, const char* pszMethodName, const char* pszString1,
                    uint32_t nParam1, uint32_t nParam2, const char* pszEventExtraJson)
{
    if (gateOpen(pszMethodName) && fn != nullptr) fn(pszString1, nParam1, nParam2, pszEventExtraJson);
}

void notifyConsumer(PFN_SONVEK_GROUP_RX_VOLUME_CHANGED fn, const char* pszMethodName, const char* pszString1,
                    int16_t nParam1, int16_t nParam2, const char* pszEventExtraJson)
{
    // The levels arrive here already clamped to int16_t by CallbackEventConsumer.
    if (gateOpen(pszMethodName) && fn != nullptr) fn(pszString1, nParam1, nParam2, pszEventExtraJson);
}
