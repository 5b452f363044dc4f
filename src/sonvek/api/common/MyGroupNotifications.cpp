/*
 * Passes the engine's group events on to the binding's consumer, one method per event. What an
 * event carries beside its id and extra JSON decides the queue call: nothing more goes through
 * queueIdEvent, one document through queueDocumentEvent, a count through queueCountEvent, two
 * levels through queueLevelsEvent, and bytes through queueBufferEvent or, with a describing
 * document, queueDescribedBufferEvent. Each method writes its debug line and then makes one queue
 * call, keeping no state between events. Many of these calls differ only in the ApiEvent value, so
 * it has to name the same event as its method.
 */
#include "MyGroupNotifications.h"

#include "ApiDelivery.h"
#include "ApiEventQueue.h"
#include "Log.h"

void MyGroupNotifications::onGroupCreated(const char* pszId, const char* pszEventExtraJson)
{
    // safeText shapes the id for the log line only. The queue call gets pszId exactly as the
    // engine passed it, here and in the methods below.
    LOG_D(TAG, "onGroupCreated '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupCreated, pszId, pszEventExtraJson);
}

// Has the same arguments as onGroupCreated, so the event value is what tells the consumer that
// creation failed. The log line does not show the extra JSON.
void MyGroupNotifications::onGroupCreateFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupCreateFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupCreateFailed, pszId, pszEventExtraJson);
}

// Nothing is looked up or released here for the deleted group; the id is simply text to pass on.
void MyGroupNotifications::onGroupDeleted(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupDeleted '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupDeleted, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupConnected(const char* pszId, const char* pszEventExtraJson)
{
    // The three connection events also log their extra JSON. A null there must not reach %s, so
    // the consumer supplies the text to show instead.
    LOG_D(TAG, "onGroupConnected '%s', [%s]", safeText(pszId),
          (pszEventExtraJson != nullptr) ? pszEventExtraJson : _consumer->absentTextInLog());
    // The queue call gets the original pointer, not the text chosen for the log, so a null extra
    // is still passed on as null.
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupConnected, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson)
{
    // With id g1 and extra {"a":1} the line reads onGroupConnectFailed 'g1', [{"a":1}]. When
    // absentTextInLog is called, it runs on the reporting thread, not in the queued task.
    LOG_D(TAG, "onGroupConnectFailed '%s', [%s]", safeText(pszId),
          (pszEventExtraJson != nullptr) ? pszEventExtraJson : _consumer->absentTextInLog());
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupConnectFailed, pszId, pszEventExtraJson);
}

// No cause is worked out here: an intended disconnect and a lost connection would look alike but
// for what the extra JSON says.
void MyGroupNotifications::onGroupDisconnected(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupDisconnected '%s', [%s]", safeText(pszId),
          (pszEventExtraJson != nullptr) ? pszEventExtraJson : _consumer->absentTextInLog());
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupDisconnected, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupJoined(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupJoined '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupJoined, pszId, pszEventExtraJson);
}

// A failed join is an event of its own, not a onGroupJoined with an error flag, so a consumer has
// to handle both to learn how a join ended.
void MyGroupNotifications::onGroupJoinFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupJoinFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupJoinFailed, pszId, pszEventExtraJson);
}

// Queued exactly as reported: this class does not check that a onGroupJoined came before it.
void MyGroupNotifications::onGroupLeft(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupLeft '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupLeft, pszId, pszEventExtraJson);
}

// Start and end are separate events with no shared token beyond the group id; pairing them is left
// to the receiver.
void MyGroupNotifications::onGroupTxStarted(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTxStarted '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupTxStarted, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupTxEnded(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTxEnded '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupTxEnded, pszId, pszEventExtraJson);
}

// Queues the failure alone. No onGroupTxEnded is added here, so the host sees one only if the
// engine reports it as well.
void MyGroupNotifications::onGroupTxFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTxFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupTxFailed, pszId, pszEventExtraJson);
}

// Another transmit outcome with its own event value. As with a failure, nothing is added to it: an
// end event follows only from a separate onGroupTxEnded call.
void MyGroupNotifications::onGroupTxUsurpedByPriority(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTxUsurpedByPriority '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupTxUsurpedByPriority, pszId, pszEventExtraJson);
}

// The limit that was exceeded is not an argument, so neither the log line nor the queue call can
// name it apart from the extra JSON.
void MyGroupNotifications::onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupMaxTxTimeExceeded '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupMaxTxTimeExceeded, pszId, pszEventExtraJson);
}

// Receive events mirror the transmit pair but use their own values; mixing up Rx and Tx here would
// still compile, as the signatures are the same.
void MyGroupNotifications::onGroupRxStarted(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRxStarted '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupRxStarted, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupRxEnded(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRxEnded '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupRxEnded, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupRxSpeakersChanged(const char* pszId, const char* pszGroupTalkerJson,
                                                    const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRxSpeakersChanged '%s'", safeText(pszId));
    // The talker document goes before the extra JSON. Both are const char*, so the compiler would
    // not notice if they were swapped; this holds for each document event below.
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupRxSpeakersChanged, pszId, pszGroupTalkerJson,
                                  pszEventExtraJson);
}

// Muting is reported through four events, for receive and transmit, muted and unmuted. There is no
// flag argument, so direction and new state are both carried by the event value.
void MyGroupNotifications::onGroupRxMuted(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRxMuted '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupRxMuted, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRxUnmuted '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupRxUnmuted, pszId, pszEventExtraJson);
}

// Concerns the transmit side only; the receive side's mute state is neither read nor changed by
// this.
void MyGroupNotifications::onGroupTxMuted(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTxMuted '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupTxMuted, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTxUnmuted '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupTxUnmuted, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupMembershipCountChanged(const char* pszId, size_t newCount,
                                                         const char* pszEventExtraJson)
{
    // The count is a size_t, hence %zu: for group g1 with 3 members the line ends in 'g1',
    // count=3.
    LOG_D(TAG, "onGroupMembershipCountChanged '%s', count=%zu", safeText(pszId), newCount);
    // The count is passed on as a number of its own, not put into JSON, and 0 is treated like any
    // other value.
    SonvekApi::queueCountEvent(_consumer, SonvekApi::ApiEvent::onGroupMembershipCountChanged, pszId, newCount,
                               pszEventExtraJson);
}

// The node document is passed on unparsed and is not logged, so a malformed one would be noticed
// only by whoever reads it later.
void MyGroupNotifications::onGroupNodeDiscovered(const char* pszId, const char* pszNodeJson,
                                                 const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupNodeDiscovered '%s'", safeText(pszId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupNodeDiscovered, pszId, pszNodeJson,
                                  pszEventExtraJson);
}

// A node seen again has its own event, with the whole document once more. No table of known nodes
// is kept here; the engine decides which of the two applies.
void MyGroupNotifications::onGroupNodeRediscovered(const char* pszId, const char* pszNodeJson,
                                                   const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupNodeRediscovered '%s'", safeText(pszId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupNodeRediscovered, pszId, pszNodeJson,
                                  pszEventExtraJson);
}

// Carries a document like the discovery events do, so the receiver need not have kept the earlier
// one to see what the engine says of the node.
void MyGroupNotifications::onGroupNodeUndiscovered(const char* pszId, const char* pszNodeJson,
                                                   const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupNodeUndiscovered '%s'", safeText(pszId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupNodeUndiscovered, pszId, pszNodeJson,
                                  pszEventExtraJson);
}

// The asset events take the same argument types as the node events, and the parameter is called
// pszNodeJson here too; only the event value marks the document as an asset's.
void MyGroupNotifications::onGroupAssetDiscovered(const char* pszId, const char* pszNodeJson,
                                                  const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupAssetDiscovered '%s'", safeText(pszId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupAssetDiscovered, pszId, pszNodeJson,
                                  pszEventExtraJson);
}

void MyGroupNotifications::onGroupAssetRediscovered(const char* pszId, const char* pszNodeJson,
                                                    const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupAssetRediscovered '%s'", safeText(pszId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupAssetRediscovered, pszId, pszNodeJson,
                                  pszEventExtraJson);
}

// Queued even if no discovery of this asset was reported before, since earlier events are not
// remembered.
void MyGroupNotifications::onGroupAssetUndiscovered(const char* pszId, const char* pszNodeJson,
                                                    const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupAssetUndiscovered '%s'", safeText(pszId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupAssetUndiscovered, pszId, pszNodeJson,
                                  pszEventExtraJson);
}

// Reports the sending without the bytes or their size, so a host with several sends under way
// cannot tell them apart by the arguments other than the extra JSON.
void MyGroupNotifications::onGroupBlobSent(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupBlobSent '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupBlobSent, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupBlobSendFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupBlobSendFailed, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob,
                                               size_t blobSize, const char* pszEventExtraJson)
{
    // The size is logged but not the content, which may be binary and is not zero-terminated text.
    LOG_D(TAG, "onGroupBlobReceived '%s', %zu bytes", safeText(pszId), blobSize);
    // Description, bytes, size, then extra JSON: the size belongs to pbBlob, not to either text.
    // The buffer is neither freed nor kept by this method.
    SonvekApi::queueDescribedBufferEvent(_consumer, SonvekApi::ApiEvent::onGroupBlobReceived, pszId, pszBlobInfoJson,
                                         pbBlob, blobSize, pszEventExtraJson);
}

void MyGroupNotifications::onGroupRtpSent(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRtpSent '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupRtpSent, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRtpSendFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupRtpSendFailed, pszId, pszEventExtraJson);
}

// The header arrives as a JSON document apart from the payload bytes, which is why this event
// takes the same queue call as a blob.
void MyGroupNotifications::onGroupRtpReceived(const char* pszId, const char* pszRtpHeaderJson, const uint8_t* pbPayload,
                                              size_t payloadSize, const char* pszEventExtraJson)
{
    // payloadSize is logged as given; the length of the header document is not added to it.
    LOG_D(TAG, "onGroupRtpReceived '%s', %zu bytes", safeText(pszId), payloadSize);
    SonvekApi::queueDescribedBufferEvent(_consumer, SonvekApi::ApiEvent::onGroupRtpReceived, pszId, pszRtpHeaderJson,
                                         pbPayload, payloadSize, pszEventExtraJson);
}

void MyGroupNotifications::onGroupRawSent(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRawSent '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupRawSent, pszId, pszEventExtraJson);
}

// Raw sends report success and failure as id events, as blob and RTP sends do; the unsent bytes
// are not handed back.
void MyGroupNotifications::onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRawSendFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupRawSendFailed, pszId, pszEventExtraJson);
}

void MyGroupNotifications::onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize,
                                              const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRawReceived '%s', %zu bytes", safeText(pszId), rawSize);
    // Raw data comes with no describing document, so this uses queueBufferEvent. It is the one
    // event with bytes here that does so.
    SonvekApi::queueBufferEvent(_consumer, SonvekApi::ApiEvent::onGroupRawReceived, pszId, pbRaw, rawSize,
                                pszEventExtraJson);
}

// groupId is the same kind of argument that most other methods call pszId and takes the same place
// in the queue call.
void MyGroupNotifications::onGroupTimelineEventStarted(const char* groupId, const char* pszEventJson,
                                                       const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTimelineEventStarted '%s'", safeText(groupId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupTimelineEventStarted, groupId, pszEventJson,
                                  pszEventExtraJson);
}

// The event document is passed on whole; it is not compared or merged with the one sent at the
// start.
void MyGroupNotifications::onGroupTimelineEventUpdated(const char* groupId, const char* pszEventJson,
                                                       const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTimelineEventUpdated '%s'", safeText(groupId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupTimelineEventUpdated, groupId, pszEventJson,
                                  pszEventExtraJson);
}

// Which timeline event ended can be learned only from the document, as the id names the group.
void MyGroupNotifications::onGroupTimelineEventEnded(const char* groupId, const char* pszEventJson,
                                                     const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTimelineEventEnded '%s'", safeText(groupId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupTimelineEventEnded, groupId, pszEventJson,
                                  pszEventExtraJson);
}

// The answer to a timeline query reaches the host here rather than as a return value, and the
// report's length is not logged.
void MyGroupNotifications::onGroupTimelineReport(const char* pszId, const char* pszReportJson,
                                                 const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTimelineReport '%s'", safeText(pszId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupTimelineReport, pszId, pszReportJson,
                                  pszEventExtraJson);
}

// A failed report has no document, so this goes through queueIdEvent, while the successful one
// goes through queueDocumentEvent. The consumer therefore receives different arguments for the two
// outcomes.
void MyGroupNotifications::onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTimelineReportFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupTimelineReportFailed, pszId, pszEventExtraJson);
}

// One call queues one event however many entries the list holds, because the text is not opened
// here.
void MyGroupNotifications::onGroupTimelineGroomed(const char* groupId, const char* pszEventListJson,
                                                  const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupTimelineGroomed '%s'", safeText(groupId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupTimelineGroomed, groupId, pszEventListJson,
                                  pszEventExtraJson);
}

// Follows the same split as the timeline report: a document on success, just the id and extra JSON
// on failure.
void MyGroupNotifications::onGroupHealthReport(const char* groupId, const char* pszHealthReportJson,
                                               const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupHealthReport '%s'", safeText(groupId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupHealthReport, groupId, pszHealthReportJson,
                                  pszEventExtraJson);
}

void MyGroupNotifications::onGroupHealthReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupHealthReportFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupHealthReportFailed, pszId, pszEventExtraJson);
}

// Kept apart from the health report by the event value alone, since both pass a group id and one
// document.
void MyGroupNotifications::onGroupStatsReport(const char* groupId, const char* pszStatsReportJson,
                                              const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupStatsReport '%s'", safeText(groupId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupStatsReport, groupId, pszStatsReportJson,
                                  pszEventExtraJson);
}

void MyGroupNotifications::onGroupStatsReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupStatsReportFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupStatsReportFailed, pszId, pszEventExtraJson);
}

// Both levels are plain int and are passed left first, so a swap would compile. They are not
// clamped or checked, and the log line leaves them out.
void MyGroupNotifications::onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc,
                                                  const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRxVolumeChanged '%s'", safeText(pszId));
    SonvekApi::queueLevelsEvent(_consumer, SonvekApi::ApiEvent::onGroupRxVolumeChanged, pszId, leftLevelPerc,
                                rightLevelPerc, pszEventExtraJson);
}

// The DTMF document is passed on as one text; this method does not split it into separate events.
void MyGroupNotifications::onGroupRxDtmf(const char* pszId, const char* pszDtmfJson, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupRxDtmf '%s'", safeText(pszId));
    SonvekApi::queueDocumentEvent(_consumer, SonvekApi::ApiEvent::onGroupRxDtmf, pszId, pszDtmfJson, pszEventExtraJson);
}

// Says that a reconfiguration took effect but does not pass the new settings as an argument of
// their own.
void MyGroupNotifications::onGroupReconfigured(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupReconfigured '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupReconfigured, pszId, pszEventExtraJson);
}

// Like the other failure events, it carries the id and extra JSON only, so any reason must be in
// that JSON.
void MyGroupNotifications::onGroupReconfigurationFailed(const char* pszId, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupReconfigurationFailed '%s'", safeText(pszId));
    SonvekApi::queueIdEvent(_consumer, SonvekApi::ApiEvent::onGroupReconfigurationFailed, pszId, pszEventExtraJson);
}
