#pragma once

#include <cstdint>

// Relay link events as the API layer receives them: the engine reshapes what a link reports and
// calls this subscriber on "engineMainQ". pszId is the host of the relay server the link aims at,
// the extra JSON the link's event detail.
class IKestrixNotifications
{
public:
    virtual ~IKestrixNotifications() {}

    virtual void onKxLeafConnecting(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onKxLeafPausingConnectionAttempt(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onKxLeafConnected(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onKxLeafDisconnected(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onKxLeafRoundtripReport(const char* pszId, uint32_t rtMs, uint32_t rtQualityRating,
                                         const char* pszEventExtraJson) = 0;
};
