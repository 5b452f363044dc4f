#pragma once

#include "IBridgeNotifications.h"
#include "IEngineNotifications.h"
#include "IGroupNotifications.h"
#include "IKestrixNotifications.h"

#include <cstddef>
#include <cstdint>

// The API layer's subscribers of the engine's events. Each operation logs one debug line, copies
// what it is given into a task on "apiNotificationQ" and returns; the task hands the event to the
// application's callback through notifyConsumer. No application code runs on an engine thread.

class MyEngineNotifications : public IEngineNotifications
{
public:
    const char* TAG = "MyEngineNotifications";

    void onEngineStarted(const char* pEventExtraJson) override;
    void onEngineStopped(const char* pEventExtraJson) override;
    void onEngineAudioDevicesRefreshed(const char* pEventExtraJson) override;
    void onEngineGroupByGroupPcmPowerLevels(const char* pEventExtraJson) override;
    void onEngineAudioDeviceEvent(const char* pEventExtraJson) override;
};

class MyGroupNotifications : public IGroupNotifications
{
public:
    const char* TAG = "MyGroupNotifications";

    void onGroupCreated(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupCreateFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupDeleted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupConnected(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupDisconnected(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupJoined(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupJoinFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupLeft(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxStarted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxEnded(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxUsurpedByPriority(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxStarted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxEnded(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxSpeakersChanged(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupRxMuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxMuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupMembershipCountChanged(const char* pszId, size_t newCount, const char* pszEventExtraJson) override;
    void onGroupNodeDiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupNodeRediscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupNodeUndiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupAssetDiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupAssetRediscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupAssetUndiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupBlobSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupBlobReceived(const char* pszId, const char* pszJson, const uint8_t* pb, size_t cb,
              const char* pszEventExtraJson) override;
    void onGroupRtpSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRtpReceived(const char* pszId, const char* pszJson, const uint8_t* pb, size_t cb,
              const char* pszEventExtraJson) override;
    void onGroupRawSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize, const char* pszEventExtraJson) override;
    void onGroupTimelineEventStarted(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupTimelineEventUpdated(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupTimelineEventEnded(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupTimelineReport(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTimelineGroomed(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupHealthReport(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupHealthReportFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupStatsReport(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupStatsReportFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc,
                                const char* pszEventExtraJson) override;
    void onGroupRxDtmf(const char* pszId, const char* pszJson, const char* pszEventExtraJson) override;
    void onGroupReconfigured(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupReconfigurationFailed(const char* pszId, const char* pszEventExtraJson) override;
};

class MyBridgeNotifications : public IBridgeNotifications
{
public:
    const char* TAG = "MyBridgeNotifications";

    void onBridgeCreated(const char* pszId, const char* pszEventExtraJson) override;
    void onBridgeCreateFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onBridgeDeleted(const char* pszId, const char* pszEventExtraJson) override;
};

class MyKestrixNotifications : public IKestrixNotifications
{
public:
    const char* TAG = "MyKestrixNotifications";

    void onKxLeafConnecting(const char* pszId, const char* pszEventExtraJson) override;
    void onKxLeafPausingConnectionAttempt(const char* pszId, const char* pszEventExtraJson) override;
    void onKxLeafConnected(const char* pszId, const char* pszEventExtraJson) override;
    void onKxLeafDisconnected(const char* pszId, const char* pszEventExtraJson) override;
    void onKxLeafRoundtripReport(const char* pszId, uint32_t rtMs, uint32_t rtQualityRating,
                                 const char* pszEventExtraJson) override;
};

extern MyEngineNotifications g_en;
extern MyGroupNotifications g_gn;
extern MyBridgeNotifications g_bn;
extern MyKestrixNotifications g_kxn;

// Called by the engine's stop task once a started engine has stopped: the stopped event is queued
// first, then the run state returns to stopped.
void apiNotifyInterfaceThatEngineHasStopped();
