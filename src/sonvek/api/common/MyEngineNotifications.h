#pragma once

#include "ApiEventConsumer.h"
#include "IEngineNotifications.h"

#include <cstddef>
#include <cstdint>

// The API layer's subscriber of the engine's engine events; the engine calls it on "engineMainQ".
// Each operation writes one debug line, copies what it is given into a task on "apiNotificationQ"
// and returns: the task hands the event to the binding's consumer there, so no host code ever runs on
// an engine thread and events keep the engine's order.
class MyEngineNotifications : public IEngineNotifications
{
public:
    const char* TAG = "MyEngineNotifications";

    explicit MyEngineNotifications(SonvekApi::IApiEventConsumer& consumer) : _consumer(&consumer) {}
    MyEngineNotifications(const MyEngineNotifications&) = delete;
    MyEngineNotifications& operator=(const MyEngineNotifications&) = delete;

    void onEngineStarted(const char* pEventExtraJson) override;
    void onEngineStopped(const char* pEventExtraJson) override;
    void onEngineAudioDevicesRefreshed(const char* pEventExtraJson) override;
    void onEngineGroupByGroupPcmPowerLevels(const char* pEventExtraJson) override;
    void onEngineAudioDeviceEvent(const char* pEventExtraJson) override;

private:
    SonvekApi::IApiEventConsumer* _consumer; // borrowed: the binding's, a process global like this one
};
