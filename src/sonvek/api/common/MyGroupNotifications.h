/*
 * Declares the receiving end for what the engine reports about a group: lifecycle, transmit and
 * receive state, discovered nodes and assets, blobs, RTP and raw bytes, timeline, health and
 * statistics. Each handler takes the group's id first and a JSON text of extras last, with the
 * event's own data, if it has some, in between. The handlers return nothing, so the engine gets no
 * answer through them. The one link outwards is the consumer pointer set by the constructor, which
 * the delivery tasks use later.
 */
#pragma once

#include "ApiEventConsumer.h"
#include "IGroupNotifications.h"

#include <cstddef>
#include <cstdint>

// The API layer's subscriber of the engine's group events; the engine calls it on "engineMainQ".
// Each operation writes one debug line, copies what it is given into a task on "apiNotificationQ"
// and returns: the task hands the event to the binding's consumer there, so no host code ever runs on
// an engine thread and events keep the engine's order.
class MyGroupNotifications : public IGroupNotifications
{
public:
    const char* TAG = "MyGroupNotifications";

    // Taking a reference means a consumer must exist before this object does; its address is kept,
    // not a copy. It has to outlive both this object and the tasks still waiting on the queue,
    // since those call it later.
    explicit MyGroupNotifications(SonvekApi::IApiEventConsumer& consumer) : _consumer(&consumer) {}
    MyGroupNotifications(const MyGroupNotifications&) = delete;
    MyGroupNotifications& operator=(const MyGroupNotifications&) = delete;

    // The override marks tie these signatures to IGroupNotifications: a parameter changed on one
    // side alone stops the build instead of leaving a handler that is not called.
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
    // Two JSON texts of the same type stand side by side here, so a swap of talkers and extras
    // would compile unnoticed; the talkers come first.
    void onGroupRxSpeakersChanged(const char* pszId, const char* pszGroupTalkerJson,
                                  const char* pszEventExtraJson) override;
    void onGroupRxMuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxMuted(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson) override;
    // The count comes by value, so unlike the texts it does not depend on the engine's memory
    // after the handler returns.
    void onGroupMembershipCountChanged(const char* pszId, size_t newCount, const char* pszEventExtraJson) override;
    void onGroupNodeDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupNodeRediscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupNodeUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupAssetDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupAssetRediscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupAssetUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson) override;
    void onGroupBlobSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    // The blob is bytes, not text: it may hold zeros, so blobSize is the one measure of its
    // length. For the bytes 41 00 42 blobSize is 3, where strlen would stop at 1. The bytes have
    // to be copied before this returns, as the task runs later.
    void onGroupBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob, size_t blobSize,
                             const char* pszEventExtraJson) override;
    void onGroupRtpSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    // The header comes as JSON text and the payload apart from it, so payloadSize says nothing
    // about the header's length.
    void onGroupRtpReceived(const char* pszId, const char* pszRtpHeaderJson, const uint8_t* pbPayload,
                            size_t payloadSize, const char* pszEventExtraJson) override;
    void onGroupRawSent(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson) override;
    // No JSON describes these bytes, unlike a blob or an RTP payload; rawSize and the extras are
    // what comes with them.
    void onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize,
                            const char* pszEventExtraJson) override;
    void onGroupTimelineEventStarted(const char* groupId, const char* pszEventJson,
                                     const char* pszEventExtraJson) override;
    void onGroupTimelineEventUpdated(const char* groupId, const char* pszEventJson,
                                     const char* pszEventExtraJson) override;
    void onGroupTimelineEventEnded(const char* groupId, const char* pszEventJson,
                                   const char* pszEventExtraJson) override;
    void onGroupTimelineReport(const char* pszId, const char* pszReportJson, const char* pszEventExtraJson) override;
    // A failed report has no report text, so the signature drops that parameter and leaves the id
    // and the extras.
    void onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupTimelineGroomed(const char* groupId, const char* pszEventListJson,
                                const char* pszEventExtraJson) override;
    void onGroupHealthReport(const char* groupId, const char* pszHealthReportJson,
                             const char* pszEventExtraJson) override;
    void onGroupHealthReportFailed(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupStatsReport(const char* groupId, const char* pszStatsReportJson,
                            const char* pszEventExtraJson) override;
    void onGroupStatsReportFailed(const char* pszId, const char* pszEventExtraJson) override;
    // Left and right are separate signed values in that order, and nothing in the signature bounds
    // them to 0 to 100.
    void onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc,
                                const char* pszEventExtraJson) override;
    void onGroupRxDtmf(const char* pszId, const char* pszDtmfJson, const char* pszEventExtraJson) override;
    void onGroupReconfigured(const char* pszId, const char* pszEventExtraJson) override;
    void onGroupReconfigurationFailed(const char* pszId, const char* pszEventExtraJson) override;

private:
    SonvekApi::IApiEventConsumer* _consumer; // borrowed: the binding's, a process global like this one
};
