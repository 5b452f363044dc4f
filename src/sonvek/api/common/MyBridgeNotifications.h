#pragma once

#include "ApiEventConsumer.h"
#include "IBridgeNotifications.h"

#include <cstddef>
#include <cstdint>

// The API layer's subscriber of the engine's bridge events; the engine calls it on "engineMainQ".
// Each operation writes one debug line, copies what it is given into a task on "apiNotificationQ"
// and returns: the task hands the event to the binding's consumer there, so no host code ever runs on
// an engine thread and events keep the engine's order.
class MyBridgeNotifications : public IBridgeNotifications
{
public:
    const char* TAG = "MyBridgeNotifications";

    explicit MyBridgeNotifications(SonvekApi::IApiEventConsumer& consumer) : _consumer(&consumer) {}
    MyBridgeNotifications(const MyBridgeNotifications&) = delete;
    MyBridgeNotifications& operator=(const MyBridgeNotifications&) = delete;

    void onBridgeCreated(const char* pszId, const char* pszEventExtraJson) override;
    void onBridgeCreateFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onBridgeDeleted(const char* pszId, const char* pszEventExtraJson) override;

private:
    SonvekApi::IApiEventConsumer* _consumer; // borrowed: the binding's, a process global like this one
};
