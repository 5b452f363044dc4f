/*
 * Maps an event value to its text by indexing a constant table, so the lookup takes no lock,
 * allocates nothing and returns a pointer that stays valid for the life of the loaded library. The
 * table and the enum are separate lists, joined by position alone.
 */
#include "ApiEventConsumer.h"

namespace
{
    // The order must follow ApiEvent exactly: index 0 is onEngineStarted, index 5 is
    // onGroupCreated. A new event goes in at the same place in both lists.
    const char* const NAMES[] = {
        "onEngineStarted",
        "onEngineStopped",
        "onEngineAudioDevicesRefreshed",
        "onEngineGroupByGroupPcmPowerLevels",
        "onEngineAudioDeviceEvent",
        "onGroupCreated",
        "onGroupCreateFailed",
        "onGroupDeleted",
        "onGroupConnected",
        "onGroupConnectFailed",
        "onGroupDisconnected",
        "onGroupJoined",
        "onGroupJoinFailed",
        "onGroupLeft",
        "onGroupTxStarted",
        "onGroupTxEnded",
        "onGroupTxFailed",
        "onGroupTxUsurpedByPriority",
        "onGroupMaxTxTimeExceeded",
        "onGroupRxStarted",
        "onGroupRxEnded",
        "onGroupRxSpeakersChanged",
        "onGroupRxMuted",
        "onGroupRxUnmuted",
        "onGroupTxMuted",
        "onGroupTxUnmuted",
        "onGroupMembershipCountChanged",
        "onGroupNodeDiscovered",
        "onGroupNodeRediscovered",
        "onGroupNodeUndiscovered",
        "onGroupAssetDiscovered",
        "onGroupAssetRediscovered",
        "onGroupAssetUndiscovered",
        "onGroupBlobSent",
        "onGroupBlobSendFailed",
        "onGroupBlobReceived",
        "onGroupRtpSent",
        "onGroupRtpSendFailed",
        "onGroupRtpReceived",
        "onGroupRawSent",
        "onGroupRawSendFailed",
        "onGroupRawReceived",
        "onGroupTimelineEventStarted",
        "onGroupTimelineEventUpdated",
        "onGroupTimelineEventEnded",
        "onGroupTimelineReport",
        "onGroupTimelineReportFailed",
        "onGroupTimelineGroomed",
        "onGroupHealthReport",
        "onGroupHealthReportFailed",
        "onGroupStatsReport",
        "onGroupStatsReportFailed",
        "onGroupRxVolumeChanged",
        "onGroupRxDtmf",
        "onGroupReconfigured",
        "onGroupReconfigurationFailed",
        "onBridgeCreated",
        "onBridgeCreateFailed",
        "onBridgeDeleted",
        "onKxLeafConnecting",
        "onKxLeafPausingConnectionAttempt",
        "onKxLeafConnected",
        "onKxLeafDisconnected",
        "onKxLeafRoundtripReport",
    };
    // Stops the build when a name is missing or extra. Two swapped names still pass, and each
    // event would then go out under the other's name.
    static_assert(sizeof(NAMES) / sizeof(NAMES[0]) == static_cast<size_t>(SonvekApi::ApiEvent::count),
                  "one name per event");
}

namespace SonvekApi
{
    const char* apiEventName(ApiEvent e)
    {
        const size_t i = static_cast<size_t>(e);
        // The last event has value 63 and finds a name; count itself (64) or a larger cast value
        // gives empty text instead of a read past the table.
        return (i < static_cast<size_t>(ApiEvent::count)) ? NAMES[i] : "";
    }
}
