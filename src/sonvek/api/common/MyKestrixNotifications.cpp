/*
 * Turns five relay-link callbacks into queued deliveries for the consumer: four go through
 * queueIdEvent with an id and extras, the round-trip report through queueRoundTripEvent. The
 * handlers keep no state between calls and do not check one event against another.
 */
#include "MyKestrixNotifications.h"

#include "ApiDelivery.h"
#include "ApiEventQueue.h"
#include "Log.h"

void MyKestrixNotifications::onKxLeafConnecting(const char* pszId, const char* pszEventExtraJson)
{
    // safeText serves the log line alone; the delivery below gets pszId exactly as the engine gave
    // it.
    LOG_D(TAG, "onKxLeafConnecting '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onKxLeafConnecting, pszId, pszEventExtraJson);
}

void MyKestrixNotifications::onKxLeafPausingConnectionAttempt(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onKxLeafPausingConnectionAttempt '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onKxLeafPausingConnectionAttempt, pszId, pszEventExtraJson);
}

void MyKestrixNotifications::onKxLeafConnected(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onKxLeafConnected '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onKxLeafConnected, pszId, pszEventExtraJson);
}

void MyKestrixNotifications::onKxLeafDisconnected(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onKxLeafDisconnected '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onKxLeafDisconnected, pszId, pszEventExtraJson);
}

void MyKestrixNotifications::onKxLeafRoundtripReport(const char* pszId, uint32_t rtMs, uint32_t rtQualityRating,
                                                     const char* pszEventExtraJson)
{
    LOG_D(TAG, "onKxLeafRoundtripReport '%s'", safeText(pszId));
    // The two numbers travel as arguments of their own, rtMs before rtQualityRating; both are
    // uint32_t, so a swap would still compile.
    SonvekApi::queueRoundTripEvent(_consumer, SonvekApi::ApiEvent::onKxLeafRoundtripReport, pszId, rtMs,
                                   rtQualityRating, pszEventExtraJson);
}
