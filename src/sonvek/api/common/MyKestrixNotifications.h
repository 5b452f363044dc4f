#pragma once

#include "ApiEventConsumer.h"
#include "IKestrixNotifications.h"

#include <cstddef>
#include <cstdint>

// The API layer's subscriber of the engine's relay-link events; the engine calls it on "engineMainQ".
// Each operation writes one debug line, copies what it is given into a task on "apiNotificationQ"
// and returns: the task hands the event to the binding's consumer there, so no host code ever runs on
// an engine thread and events keep the engine's order.
class MyKestrixNotifications : public IKestrixNotifications
{
public:
    const char* TAG = "MyKestrixNotifications";

    explicit MyKestrixNotifications(SonvekApi::IApiEventConsumer& consumer) : _consumer(&consumer) {}
    MyKestrixNotifications(const MyKestrixNotifications&) = delete;
    MyKestrixNotifications& operator=(const MyKestrixNotifications&) = delete;

    void onKxLeafConnecting(const char* pszId, const char* pszEventExtraJson) override;
    void onKxLeafPausingConnectionAttempt(const char* pszId, const char* pszEventExtraJson) override;
    void onKxLeafConnected(const char* pszId, const char* pszEventExtraJson) override;
    void onKxLeafDisconnected(const char* pszId, const char* pszEventExtraJson) override;
    void onKxLeafRoundtripReport(const char* pszId, uint32_t rtMs, uint32_t rtQualityRating,
                                 const char* pszEventExtraJson) override;

private:
    SonvekApi::IApiEventConsumer* _consumer; // borrowed: the binding's, a process global like this one
};
