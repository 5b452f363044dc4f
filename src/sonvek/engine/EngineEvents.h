#pragma once

#include "ILeafNotifications.h"

class IAudioRecordingNotifications;
class IBridgeNotifications;
class IEngineNotifications;
class IGroupNotifications;
class IKestrixNotifications;
class TaskExecutor;

// The host's subscribers and the events that reach them: engine-level events, file recording
// events and relay link events (reshaped for the host). Every event is copied into a task on
// "engineMainQ", so subscribers are called by that one thread, in the order the events came.
// Runs on: "engineMainQ" (the subscribers and their calls); events and subscriber changes are
// posted from any thread.
class EngineEvents : public ILeafNotifications
{
public:
    explicit EngineEvents(TaskExecutor& mainQueue);

    EngineEvents(const EngineEvents&) = delete;
    EngineEvents& operator=(const EngineEvents&) = delete;

    // The setters go through the queue, so a subscriber changes only between two events.
    void setEngineNotificationSubscriber(IEngineNotifications* subscriber);
    void setGroupNotificationSubscriber(IGroupNotifications* subscriber);
    void setBridgeNotificationSubscriber(IBridgeNotifications* subscriber);
    void setKestrixNotificationSubscriber(IKestrixNotifications* subscriber);
    void setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber);
    // Initialisation forgets every subscriber ("engineMainQ").
    void clearSubscribers();

    // The current subscribers, null when none is set; "engineMainQ" only.
    IGroupNotifications* groupSubscriber() const;
    IBridgeNotifications* bridgeSubscriber() const;

    // Posted from any thread. The API layer raises started and stopped itself.
    void onEngineAudioDevicesRefreshed(const char* pEventExtraJson);
    void onEngineGroupByGroupPcmPowerLevels(const char* pEventExtraJson);
    void onEngineAudioDeviceEvent(const char* pEventExtraJson);
    void onAudioRecordingStarted(const char* pszId, const char* pEventExtraJson);
    void onAudioRecordingFailed(const char* pszId, const char* pEventExtraJson);
    void onAudioRecordingEnded(const char* pszId, const char* pEventExtraJson);

    // Relay link events, raised on the links' threads.
    void onLeafPausingConnectionAttempt(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafConnecting(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafConnected(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafDisconnected(Leaf* l, void* ctx, const nlohmann::json* rcd) override;
    void onLeafRoundtripReport(Leaf* l, void* ctx, const nlohmann::json* rcd) override;

private:
    // A task that hands the event to the subscriber the pointer member names, when one is set.
    template <typename Subscriber, typename Deliver>
    void post(const char* name, Subscriber* EngineEvents::*subscriber, Deliver deliver);
    // The link is named by the host it aims at, and its detail document travels as compact text.
    template <typename Deliver>
    void postLeafEvent(const char* name, Leaf* l, const nlohmann::json* rcd, Deliver deliver);

    TaskExecutor& _te;                                  // borrowed: "engineMainQ"
    // Borrowed: subscribers outlive the engine. Read and written on "engineMainQ" only.
    IEngineNotifications* _pEN = nullptr;
    IGroupNotifications* _pGN = nullptr;
    IBridgeNotifications* _pBN = nullptr;
    IAudioRecordingNotifications* _pARN = nullptr;
    IKestrixNotifications* _pKXN = nullptr;
};
