/*
 * Hands each engine event to the application callback that belongs to it. The event indexes a
 * table of byte offsets into SonvekEvents_t, and the function pointer read there goes with the
 * event's name and arguments to notifyConsumer, which decides whether to call it. The deliver
 * methods differ in argument shape alone, so a type such as PFN_SONVEK_GROUP_CREATED fixes the
 * signature and not which field is read. Nothing is queued or copied here: the callback runs
 * inside the deliver call, and the caller's pointers must stay valid until it returns. File
 * recording events have no row here; MyAudioRecordingNotifications reads their fields itself.
 */
#include "CallbackEventConsumer.h"

#include "ApiCallbackTable.h"
#include "NotifyConsumer.h"

#include <cstdint>

using SonvekApi::ApiEvent;

namespace
{
    // The field of the application's table that each event calls, in the order of ApiEvent.
    constexpr size_t FIELD_OF[] = {
        offsetof(SonvekEvents_t, PFN_SONVEK_ENGINE_STARTED),                 // onEngineStarted
        offsetof(SonvekEvents_t, PFN_SONVEK_ENGINE_STOPPED),                 // onEngineStopped
        offsetof(SonvekEvents_t, PFN_SONVEK_ENGINE_AUDIO_DEVICES_REFRESHED), // onEngineAudioDevicesRefreshed
        offsetof(SonvekEvents_t,
                 PFN_SONVEK_ENGINE_GROUP_BY_GROUP_PCM_POWER_LEVEL_REPORT),  // onEngineGroupByGroupPcmPowerLevels
        offsetof(SonvekEvents_t, PFN_SONVEK_ENGINE_AUDIO_DEVICE_EVENT),     // onEngineAudioDeviceEvent
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_CREATED),                 // onGroupCreated
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_CREATE_FAILED),           // onGroupCreateFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_DELETED),                 // onGroupDeleted
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_CONNECTED),               // onGroupConnected
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_CONNECT_FAILED),          // onGroupConnectFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_DISCONNECTED),            // onGroupDisconnected
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_JOINED),                  // onGroupJoined
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_JOIN_FAILED),             // onGroupJoinFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_LEFT),                    // onGroupLeft
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TX_STARTED),              // onGroupTxStarted
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TX_ENDED),                // onGroupTxEnded
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TX_FAILED),               // onGroupTxFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TX_USURPED_BY_PRIORITY),  // onGroupTxUsurpedByPriority
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_MAX_TX_TIME_EXCEEDED),    // onGroupMaxTxTimeExceeded
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RX_STARTED),              // onGroupRxStarted
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RX_ENDED),                // onGroupRxEnded
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RX_SPEAKERS_CHANGED),     // onGroupRxSpeakersChanged
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RX_MUTED),                // onGroupRxMuted
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RX_UNMUTED),              // onGroupRxUnmuted
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TX_MUTED),                // onGroupTxMuted
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TX_UNMUTED),              // onGroupTxUnmuted
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_MEMBER_COUNT_CHANGED),    // onGroupMembershipCountChanged
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_NODE_DISCOVERED),         // onGroupNodeDiscovered
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_NODE_REDISCOVERED),       // onGroupNodeRediscovered
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_NODE_UNDISCOVERED),       // onGroupNodeUndiscovered
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_ASSET_DISCOVERED),        // onGroupAssetDiscovered
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_ASSET_REDISCOVERED),      // onGroupAssetRediscovered
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_ASSET_UNDISCOVERED),      // onGroupAssetUndiscovered
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_BLOB_SENT),               // onGroupBlobSent
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_BLOB_SEND_FAILED),        // onGroupBlobSendFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_BLOB_RECEIVED),           // onGroupBlobReceived
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RTP_SENT),                // onGroupRtpSent
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RTP_SEND_FAILED),         // onGroupRtpSendFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RTP_RECEIVED),            // onGroupRtpReceived
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RAW_SENT),                // onGroupRawSent
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RAW_SEND_FAILED),         // onGroupRawSendFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RAW_RECEIVED),            // onGroupRawReceived
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TIMELINE_EVENT_STARTED),  // onGroupTimelineEventStarted
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TIMELINE_EVENT_UPDATED),  // onGroupTimelineEventUpdated
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TIMELINE_EVENT_ENDED),    // onGroupTimelineEventEnded
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TIMELINE_REPORT),         // onGroupTimelineReport
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TIMELINE_REPORT_FAILED),  // onGroupTimelineReportFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_TIMELINE_GROOMED),        // onGroupTimelineGroomed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_HEALTH_REPORT),           // onGroupHealthReport
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_HEALTH_REPORT_FAILED),    // onGroupHealthReportFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_STATS_REPORT),            // onGroupStatsReport
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_STATS_REPORT_FAILED),     // onGroupStatsReportFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RX_VOLUME_CHANGED),       // onGroupRxVolumeChanged
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RX_DTMF),                 // onGroupRxDtmf
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RECONFIGURED),            // onGroupReconfigured
        offsetof(SonvekEvents_t, PFN_SONVEK_GROUP_RECONFIGURATION_FAILED),  // onGroupReconfigurationFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_BRIDGE_CREATED),                // onBridgeCreated
        offsetof(SonvekEvents_t, PFN_SONVEK_BRIDGE_CREATE_FAILED),          // onBridgeCreateFailed
        offsetof(SonvekEvents_t, PFN_SONVEK_BRIDGE_DELETED),                // onBridgeDeleted
        offsetof(SonvekEvents_t, PFN_SONVEK_KX_CONNECTING),                 // onKxLeafConnecting
        offsetof(SonvekEvents_t, PFN_SONVEK_KX_PAUSING_CONNECTION_ATTEMPT), // onKxLeafPausingConnectionAttempt
        offsetof(SonvekEvents_t, PFN_SONVEK_KX_CONNECTED),                  // onKxLeafConnected
        offsetof(SonvekEvents_t, PFN_SONVEK_KX_DISCONNECTED),               // onKxLeafDisconnected
        offsetof(SonvekEvents_t, PFN_SONVEK_KX_ROUNDTRIP_REPORT),           // onKxLeafRoundtripReport
    };
    // The array takes its size from its rows, so an event added without a row stops the build
    // here. Only the number is checked, not the order: two swapped rows still compile, and each of
    // the two events would then call the other's callback.
    static_assert(sizeof(FIELD_OF) / sizeof(FIELD_OF[0]) == static_cast<size_t>(ApiEvent::count),
                  "one field per event");

    // Read when the delivery runs, not when the event was queued. Every event of one shape has a
    // field of the same function type.
    template <typename FN> FN fieldOf(ApiEvent e)
    {
        // The second enumerator has index 1 and so reads the offset of PFN_SONVEK_ENGINE_STOPPED,
        // whatever FN is. FN must have the real signature of that field, as the cast behind
        // eventField checks nothing. The event must lie below ApiEvent::count, or the index runs
        // past the table. A field the host left null comes back as null, which notifyConsumer
        // handles.
        return SonvekApi::eventField<FN>(FIELD_OF[static_cast<size_t>(e)]);
    }

    // Receive levels travel as int and reach the application as int16_t: clamped, so a level out
    // of range reads as the nearest one the callback can show instead of a wrapped value.
    int16_t clampLevel(int v)
    {
        // -40000 becomes -32768, where a plain cast would wrap it to 25536, a loud positive level.
        if (v < INT16_MIN)
            return INT16_MIN;
        // 40000 becomes 32767, where a plain cast would wrap it to -25536.
        if (v > INT16_MAX)
            return INT16_MAX;
        // The value fits by now, so the cast changes nothing: 75 stays 75 and both limits pass
        // through as they are.
        return static_cast<int16_t>(v);
    }
} // namespace

// For callbacks that take the extra JSON and nothing else. PFN_SONVEK_ENGINE_STARTED stands for
// that signature, so a stop event passes through here as well and still reaches its own field.
void CallbackEventConsumer::deliverEngineEvent(ApiEvent e, const char* extraJson)
{
    // The pointer's type also picks the notifyConsumer overload at compile time. The event name is
    // not passed to the application; it serves the gate, which refuses an empty name and prints
    // the name when it drops an event.
    notifyConsumer(fieldOf<PFN_SONVEK_ENGINE_STARTED>(e), SonvekApi::apiEventName(e), extraJson);
}

// The shape with one id, shared by group, bridge and other events alike; what the id refers to
// follows from the event, and nothing here looks it up.
void CallbackEventConsumer::deliverIdEvent(ApiEvent e, const char* id, const char* extraJson)
{
    notifyConsumer(fieldOf<PFN_SONVEK_GROUP_CREATED>(e), SonvekApi::apiEventName(e), id, extraJson);
}

// Adds a second text between the id and the extra JSON. All three are plain char pointers, so the
// compiler would not notice two of them changing places; keep the order of the callback.
void CallbackEventConsumer::deliverDocumentEvent(ApiEvent e, const char* id, const char* document,
                                                 const char* extraJson)
{
    notifyConsumer(fieldOf<PFN_SONVEK_GROUP_NODE_DISCOVERED>(e), SonvekApi::apiEventName(e), id, document, extraJson);
}

// The count goes through as size_t without narrowing, unlike the levels below, so it needs no
// clamp.
void CallbackEventConsumer::deliverCountEvent(ApiEvent e, const char* id, size_t count, const char* extraJson)
{
    notifyConsumer(fieldOf<PFN_SONVEK_GROUP_MEMBER_COUNT_CHANGED>(e), SonvekApi::apiEventName(e), id, count, extraJson);
}

// The bytes come with a text that describes them. The host gets the engine's own pointer and not a
// copy, so a host that wants the data after its callback returns has to copy it there.
void CallbackEventConsumer::deliverDescribedBufferEvent(ApiEvent e, const char* id, const char* description,
                                                        const uint8_t* pb, size_t cb, const char* extraJson)
{
    // pb and cb belong together: neither is tested here, so a null buffer or a size of 0 reaches
    // the callback just as the engine reported it.
    notifyConsumer(fieldOf<PFN_SONVEK_GROUP_BLOB_RECEIVED>(e), SonvekApi::apiEventName(e), id, description, pb, cb,
                   extraJson);
}

// The same as the described buffer without the description. The two need separate function types
// because the host's callback has one parameter less; reading a field as the wrong one would shift
// each argument after the id.
void CallbackEventConsumer::deliverBufferEvent(ApiEvent e, const char* id, const uint8_t* pb, size_t cb,
                                               const char* extraJson)
{
    notifyConsumer(fieldOf<PFN_SONVEK_GROUP_RAW_RECEIVED>(e), SonvekApi::apiEventName(e), id, pb, cb, extraJson);
}

// Both numbers are uint32_t and neither is converted. As they share a type, a swap of the time and
// the rating would compile unnoticed.
void CallbackEventConsumer::deliverRoundTripEvent(ApiEvent e, const char* id, uint32_t rtMs, uint32_t rtQualityRating,
                                                  const char* extraJson)
{
    notifyConsumer(fieldOf<PFN_SONVEK_KX_ROUNDTRIP_REPORT>(e), SonvekApi::apiEventName(e), id, rtMs, rtQualityRating,
                   extraJson);
}

// The one shape whose numbers change type on the way: the engine's int values have to fit the
// int16_t parameters of the callback.
void CallbackEventConsumer::deliverLevelsEvent(ApiEvent e, const char* id, int leftLevelPerc, int rightLevelPerc,
                                               const char* extraJson)
{
    // Each side is clamped by itself, so left 40000 and right 20 arrive as 32767 and 20; the
    // balance between the two is not kept once one of them is out of range.
    notifyConsumer(fieldOf<PFN_SONVEK_GROUP_RX_VOLUME_CHANGED>(e), SonvekApi::apiEventName(e), id,
                   clampLevel(leftLevelPerc), clampLevel(rightLevelPerc), extraJson);
}
