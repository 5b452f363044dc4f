#pragma once

// Engine-level events. The engine implements it (its own tasks and the file recorder call it) and
// holds one subscriber of it that it calls on "engineMainQ". The text may be null.
class IEngineNotifications
{
public:
    virtual ~IEngineNotifications() {}

    virtual void onEngineStarted(const char* pEventExtraJson) = 0;
    virtual void onEngineStopped(const char* pEventExtraJson) = 0;
    virtual void onEngineAudioDevicesRefreshed(const char* pEventExtraJson) = 0;
    virtual void onEngineGroupByGroupPcmPowerLevels(const char* pEventExtraJson) = 0;
    virtual void onEngineAudioDeviceEvent(const char* pEventExtraJson) = 0;
};
