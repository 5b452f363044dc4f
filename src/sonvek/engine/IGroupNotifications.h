/*
 * Carries what happens in a group outward as plain C types: an id first, then the values
 * particular to the event, and the optional extra JSON last. The methods return nothing, so a
 * receiver cannot refuse an event or hand a failure back to the caller. All of them are pure
 * virtual: an implementer has to define the whole set, and an event added here stops implementers
 * from compiling until they define it too. Failures have methods of their own instead of a status
 * argument, and raw bytes travel as a pointer followed by its length.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// Group events. The engine implements it for the groups, which call it on their own threads, and
// holds one subscriber of it (the API layer's) that it calls on "engineMainQ" only. Every text is
// lent for the call only; the last argument, the event's extra JSON, may be null.
class IGroupNotifications
{
public:
    // Virtual, so that deleting an implementer through a pointer to this interface runs the
    // implementer's own destructor.
    virtual ~IGroupNotifications() {}

    // The outcome is told by which method is called. Code that waits for a result has to handle
    // the failed form below as well as this one, or it keeps waiting after a failure.
    virtual void onGroupCreated(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupCreateFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupDeleted(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupConnected(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupDisconnected(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupJoined(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupJoinFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupLeft(const char* pszId, const char* pszEventExtraJson) = 0;
    // The Tx methods share one signature, so a forwarder that calls the wrong one of them still
    // compiles.
    virtual void onGroupTxStarted(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTxEnded(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTxFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTxUsurpedByPriority(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupRxStarted(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupRxEnded(const char* pszId, const char* pszEventExtraJson) = 0;
    // The event's own JSON sits between the id and the extra JSON. All three are plain character
    // pointers, so the compiler does not notice two of them swapped; only the last may be null.
    virtual void onGroupRxSpeakersChanged(const char* pszId, const char* pszGroupTalkerJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupRxMuted(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTxMuted(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson) = 0;
    // The count is unsigned: subtracting an earlier count of 3 from a new count of 2 wraps to a
    // huge value instead of giving -1, so compare before subtracting.
    virtual void onGroupMembershipCountChanged(const char* pszId, size_t newCount, const char* pszEventExtraJson) = 0;
    virtual void onGroupNodeDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupNodeRediscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupNodeUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupAssetDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupAssetRediscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupAssetUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupBlobSent(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    // blobSize is the only bound on the bytes, which need not end in a zero. A receiver that
    // passes the event to another thread has to copy the bytes first, because a captured pointer
    // would outlive the loan.
    virtual void onGroupBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob, size_t blobSize, const char* pszEventExtraJson) = 0;
    virtual void onGroupRtpSent(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    // Here payloadSize bounds pbPayload alone; the header comes separately, as JSON text.
    virtual void onGroupRtpReceived(const char* pszId, const char* pszRtpHeaderJson, const uint8_t* pbPayload, size_t payloadSize, const char* pszEventExtraJson) = 0;
    virtual void onGroupRawSent(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    // Unlike the two receive events above, this one brings no describing JSON, just the bytes and
    // their length.
    virtual void onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize, const char* pszEventExtraJson) = 0;
    virtual void onGroupTimelineEventStarted(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupTimelineEventUpdated(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupTimelineEventEnded(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupTimelineReport(const char* pszId, const char* pszReportJson, const char* pszEventExtraJson) = 0;
    // The failed form has no report argument, so a forwarder must not expect a report text here.
    virtual void onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupTimelineGroomed(const char* groupId, const char* pszEventListJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupHealthReport(const char* groupId, const char* pszHealthReportJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupHealthReportFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupStatsReport(const char* groupId, const char* pszStatsReportJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupStatsReportFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    // Two neighbouring integers of the same type: passing (20, 80) where (80, 20) was meant
    // compiles and swaps the sides.
    virtual void onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc, const char* pszEventExtraJson) = 0;
    virtual void onGroupRxDtmf(const char* pszId, const char* pszDtmfJson, const char* pszEventExtraJson) = 0;
    virtual void onGroupReconfigured(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onGroupReconfigurationFailed(const char* pszId, const char* pszEventExtraJson) = 0;
};
