#pragma once

#include <cstddef>
#include <cstdint>

namespace SonvekApi
{
    // The 64 engine events the four subscribers take, in the order of their interfaces (engine,
    // group, bridge, relay link). Each one's name is also its task name on "apiNotificationQ" and,
    // for a Java host, the name of the method it calls.
    enum class ApiEvent : uint8_t
    {
        onEngineStarted,
        onEngineStopped,
        onEngineAudioDevicesRefreshed,
        onEngineGroupByGroupPcmPowerLevels,
        onEngineAudioDeviceEvent,
        onGroupCreated,
        onGroupCreateFailed,
        onGroupDeleted,
        onGroupConnected,
        onGroupConnectFailed,
        onGroupDisconnected,
        onGroupJoined,
        onGroupJoinFailed,
        onGroupLeft,
        onGroupTxStarted,
        onGroupTxEnded,
        onGroupTxFailed,
        onGroupTxUsurpedByPriority,
        onGroupMaxTxTimeExceeded,
        onGroupRxStarted,
        onGroupRxEnded,
        onGroupRxSpeakersChanged,
        onGroupRxMuted,
        onGroupRxUnmuted,
        onGroupTxMuted,
        onGroupTxUnmuted,
        onGroupMembershipCountChanged,
        onGroupNodeDiscovered,
        onGroupNodeRediscovered,
        onGroupNodeUndiscovered,
        onGroupAssetDiscovered,
        onGroupAssetRediscovered,
        onGroupAssetUndiscovered,
        onGroupBlobSent,
        onGroupBlobSendFailed,
        onGroupBlobReceived,
        onGroupRtpSent,
        onGroupRtpSendFailed,
        onGroupRtpReceived,
        onGroupRawSent,
        onGroupRawSendFailed,
        onGroupRawReceived,
        onGroupTimelineEventStarted,
        onGroupTimelineEventUpdated,
        onGroupTimelineEventEnded,
        onGroupTimelineReport,
        onGroupTimelineReportFailed,
        onGroupTimelineGroomed,
        onGroupHealthReport,
        onGroupHealthReportFailed,
        onGroupStatsReport,
        onGroupStatsReportFailed,
        onGroupRxVolumeChanged,
        onGroupRxDtmf,
        onGroupReconfigured,
        onGroupReconfigurationFailed,
        onBridgeCreated,
        onBridgeCreateFailed,
        onBridgeDeleted,
        onKxLeafConnecting,
        onKxLeafPausingConnectionAttempt,
        onKxLeafConnected,
        onKxLeafDisconnected,
        onKxLeafRoundtripReport,
        count
    };

    const char* apiEventName(ApiEvent e);

    // Where the subscribers' queued events end: the binding's own delivery to its host (the C
    // callback table, or the Java engine object). Each runs on the "apiNotificationQ" thread, once per
    // event, with texts that are never null and stay valid only for the call; the buffer (never null
    // when cb is not 0) likewise. Numbers arrive as the engine gave them: each binding narrows them
    // to what its host takes.
    class IApiEventConsumer
    {
    public:
        virtual ~IApiEventConsumer() = default;

        virtual void deliverEngineEvent(ApiEvent e, const char* extraJson) = 0;
        virtual void deliverIdEvent(ApiEvent e, const char* id, const char* extraJson) = 0;
        virtual void deliverDocumentEvent(ApiEvent e, const char* id, const char* document, const char* extraJson) = 0;
        virtual void deliverCountEvent(ApiEvent e, const char* id, size_t count, const char* extraJson) = 0;
        virtual void deliverDescribedBufferEvent(ApiEvent e, const char* id, const char* description, const uint8_t* pb,
                                                 size_t cb, const char* extraJson) = 0;
        virtual void deliverBufferEvent(ApiEvent e, const char* id, const uint8_t* pb, size_t cb,
                                        const char* extraJson) = 0;
        virtual void deliverRoundTripEvent(ApiEvent e, const char* id, uint32_t rtMs, uint32_t rtQualityRating,
                                           const char* extraJson) = 0;
        virtual void deliverLevelsEvent(ApiEvent e, const char* id, int leftLevelPerc, int rightLevelPerc,
                                        const char* extraJson) = 0;

        // How an absent event-extra JSON reads in the three connection events' debug lines.
        virtual const char* absentTextInLog() const = 0;
    };
}
