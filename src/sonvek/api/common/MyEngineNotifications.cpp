/*
 * Relays events about the engine as a whole to the binding's consumer. They belong to no group or
 * bridge, so queueEngineEvent gets no id, just the event value and the extra JSON. The methods
 * keep no state and do not look into the JSON.
 */
#include "MyEngineNotifications.h"

#include "ApiDelivery.h"
#include "ApiEventQueue.h"
#include "Log.h"

void MyEngineNotifications::onEngineStarted(const char* pEventExtraJson)
{
    LOG_D(TAG, "onEngineStarted");
    SonvekApi::queueEngineEvent(_consumer, SonvekApi::ApiEvent::onEngineStarted, pEventExtraJson);
}

void MyEngineNotifications::onEngineStopped(const char* pEventExtraJson)
{
    LOG_D(TAG, "onEngineStopped");
    SonvekApi::queueEngineEvent(_consumer, SonvekApi::ApiEvent::onEngineStopped, pEventExtraJson);
}

void MyEngineNotifications::onEngineAudioDevicesRefreshed(const char* pEventExtraJson)
{
    LOG_D(TAG, "onEngineAudioDevicesRefreshed");
    SonvekApi::queueEngineEvent(_consumer, SonvekApi::ApiEvent::onEngineAudioDevicesRefreshed, pEventExtraJson);
}

// The levels themselves can only travel in the extra JSON, as there is no other argument; they are
// not logged.
void MyEngineNotifications::onEngineGroupByGroupPcmPowerLevels(const char* pEventExtraJson)
{
    LOG_D(TAG, "onEngineGroupByGroupPcmPowerLevels");
    SonvekApi::queueEngineEvent(_consumer, SonvekApi::ApiEvent::onEngineGroupByGroupPcmPowerLevels, pEventExtraJson);
}

void MyEngineNotifications::onEngineAudioDeviceEvent(const char* pEventExtraJson)
{
    LOG_D(TAG, "onEngineAudioDeviceEvent");
    SonvekApi::queueEngineEvent(_consumer, SonvekApi::ApiEvent::onEngineAudioDeviceEvent, pEventExtraJson);
}
