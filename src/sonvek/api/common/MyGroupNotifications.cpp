#include "ApiSubscribers.h"

#include "ApiDelivery.h"

// Group events: every call is queued, whatever its id or payload; the application's field is read
// when the task runs.

MyGroupNotifications g_gn;

namespace
{
    // Receive levels travel as int and reach the application as int16_t: clamped, so a level out
    // of range reads as the nearest one the callback can show instead of a wrapped value.
    int16_t clampLevel(int v)
    {
        if (v < INT16_MIN) return INT16_MIN;
        if (v > INT16_MAX) return INT16_MAX;
        return static_cast<int16_t>(v);
    }
}


void MyGroupNotifications::onGroupCreated(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupCreated '%s'", safeText(pszId));
    queueDelivery("onGroupCreated", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_CREATED), "onGroupCreated", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupCreateFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupCreateFailed '%s'", safeText(pszId));
    queueDelivery("onGroupCreateFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_CREATE_FAILED), "onGroupCreateFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupDeleted(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupDeleted '%s'", safeText(pszId));
    queueDelivery("onGroupDeleted", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_DELETED), "onGroupDeleted", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupConnected(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupConnected '%s', [%s]", safeText(pszId), pszEventExtraJson ? pszEventExtraJson : "(null)");
    queueDelivery("onGroupConnected", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_CONNECTED), "onGroupConnected", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupConnectFailed '%s', [%s]", safeText(pszId), pszEventExtraJson ? pszEventExtraJson : "(null)");
    queueDelivery("onGroupConnectFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_CONNECT_FAILED), "onGroupConnectFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupDisconnected(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupDisconnected '%s', [%s]", safeText(pszId), pszEventExtraJson ? pszEventExtraJson : "(null)");
    queueDelivery("onGroupDisconnected", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_DISCONNECTED), "onGroupDisconnected", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupJoined(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupJoined '%s'", safeText(pszId));
    queueDelivery("onGroupJoined", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_JOINED), "onGroupJoined", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupJoinFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupJoinFailed '%s'", safeText(pszId));
    queueDelivery("onGroupJoinFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_JOIN_FAILED), "onGroupJoinFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupLeft(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupLeft '%s'", safeText(pszId));
    queueDelivery("onGroupLeft", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_LEFT), "onGroupLeft", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTxStarted(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTxStarted '%s'", safeText(pszId));
    queueDelivery("onGroupTxStarted", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TX_STARTED), "onGroupTxStarted", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTxEnded(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTxEnded '%s'", safeText(pszId));
    queueDelivery("onGroupTxEnded", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TX_ENDED), "onGroupTxEnded", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTxFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTxFailed '%s'", safeText(pszId));
    queueDelivery("onGroupTxFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TX_FAILED), "onGroupTxFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTxUsurpedByPriority(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTxUsurpedByPriority '%s'", safeText(pszId));
    queueDelivery("onGroupTxUsurpedByPriority", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TX_USURPED_BY_PRIORITY), "onGroupTxUsurpedByPriority", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupMaxTxTimeExceeded '%s'", safeText(pszId));
    queueDelivery("onGroupMaxTxTimeExceeded", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_MAX_TX_TIME_EXCEEDED), "onGroupMaxTxTimeExceeded", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRxStarted(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRxStarted '%s'", safeText(pszId));
    queueDelivery("onGroupRxStarted", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RX_STARTED), "onGroupRxStarted", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRxEnded(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRxEnded '%s'", safeText(pszId));
    queueDelivery("onGroupRxEnded", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RX_ENDED), "onGroupRxEnded", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRxMuted(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRxMuted '%s'", safeText(pszId));
    queueDelivery("onGroupRxMuted", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RX_MUTED), "onGroupRxMuted", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRxUnmuted '%s'", safeText(pszId));
    queueDelivery("onGroupRxUnmuted", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RX_UNMUTED), "onGroupRxUnmuted", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTxMuted(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTxMuted '%s'", safeText(pszId));
    queueDelivery("onGroupTxMuted", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TX_MUTED), "onGroupTxMuted", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTxUnmuted '%s'", safeText(pszId));
    queueDelivery("onGroupTxUnmuted", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TX_UNMUTED), "onGroupTxUnmuted", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupBlobSent(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupBlobSent '%s'", safeText(pszId));
    queueDelivery("onGroupBlobSent", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_BLOB_SENT), "onGroupBlobSent", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupBlobSendFailed '%s'", safeText(pszId));
    queueDelivery("onGroupBlobSendFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_BLOB_SEND_FAILED), "onGroupBlobSendFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRtpSent(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRtpSent '%s'", safeText(pszId));
    queueDelivery("onGroupRtpSent", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RTP_SENT), "onGroupRtpSent", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRtpSendFailed '%s'", safeText(pszId));
    queueDelivery("onGroupRtpSendFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RTP_SEND_FAILED), "onGroupRtpSendFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRawSent(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRawSent '%s'", safeText(pszId));
    queueDelivery("onGroupRawSent", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RAW_SENT), "onGroupRawSent", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRawSendFailed '%s'", safeText(pszId));
    queueDelivery("onGroupRawSendFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RAW_SEND_FAILED), "onGroupRawSendFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTimelineReportFailed '%s'", safeText(pszId));
    queueDelivery("onGroupTimelineReportFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TIMELINE_REPORT_FAILED), "onGroupTimelineReportFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupHealthReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupHealthReportFailed '%s'", safeText(pszId));
    queueDelivery("onGroupHealthReportFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_HEALTH_REPORT_FAILED), "onGroupHealthReportFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupStatsReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupStatsReportFailed '%s'", safeText(pszId));
    queueDelivery("onGroupStatsReportFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_STATS_REPORT_FAILED), "onGroupStatsReportFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupReconfigured(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupReconfigured '%s'", safeText(pszId));
    queueDelivery("onGroupReconfigured", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RECONFIGURED), "onGroupReconfigured", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupReconfigurationFailed(const char* pszId, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupReconfigurationFailed '%s'", safeText(pszId));
    queueDelivery("onGroupReconfigurationFailed", [id = copyText(pszId), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RECONFIGURATION_FAILED), "onGroupReconfigurationFailed", id.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRxSpeakersChanged(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRxSpeakersChanged '%s'", safeText(pszId));
    queueDelivery("onGroupRxSpeakersChanged", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RX_SPEAKERS_CHANGED), "onGroupRxSpeakersChanged", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupNodeDiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupNodeDiscovered '%s'", safeText(pszId));
    queueDelivery("onGroupNodeDiscovered", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_NODE_DISCOVERED), "onGroupNodeDiscovered", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupNodeRediscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupNodeRediscovered '%s'", safeText(pszId));
    queueDelivery("onGroupNodeRediscovered", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_NODE_REDISCOVERED), "onGroupNodeRediscovered", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupNodeUndiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupNodeUndiscovered '%s'", safeText(pszId));
    queueDelivery("onGroupNodeUndiscovered", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_NODE_UNDISCOVERED), "onGroupNodeUndiscovered", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupAssetDiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupAssetDiscovered '%s'", safeText(pszId));
    queueDelivery("onGroupAssetDiscovered", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_ASSET_DISCOVERED), "onGroupAssetDiscovered", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupAssetRediscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupAssetRediscovered '%s'", safeText(pszId));
    queueDelivery("onGroupAssetRediscovered", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_ASSET_REDISCOVERED), "onGroupAssetRediscovered", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupAssetUndiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupAssetUndiscovered '%s'", safeText(pszId));
    queueDelivery("onGroupAssetUndiscovered", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_ASSET_UNDISCOVERED), "onGroupAssetUndiscovered", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTimelineEventStarted(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTimelineEventStarted '%s'", safeText(pszId));
    queueDelivery("onGroupTimelineEventStarted", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TIMELINE_EVENT_STARTED), "onGroupTimelineEventStarted", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTimelineEventUpdated(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTimelineEventUpdated '%s'", safeText(pszId));
    queueDelivery("onGroupTimelineEventUpdated", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TIMELINE_EVENT_UPDATED), "onGroupTimelineEventUpdated", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTimelineEventEnded(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTimelineEventEnded '%s'", safeText(pszId));
    queueDelivery("onGroupTimelineEventEnded", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TIMELINE_EVENT_ENDED), "onGroupTimelineEventEnded", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTimelineReport(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTimelineReport '%s'", safeText(pszId));
    queueDelivery("onGroupTimelineReport", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TIMELINE_REPORT), "onGroupTimelineReport", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupTimelineGroomed(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupTimelineGroomed '%s'", safeText(pszId));
    queueDelivery("onGroupTimelineGroomed", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_TIMELINE_GROOMED), "onGroupTimelineGroomed", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupHealthReport(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupHealthReport '%s'", safeText(pszId));
    queueDelivery("onGroupHealthReport", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_HEALTH_REPORT), "onGroupHealthReport", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupStatsReport(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupStatsReport '%s'", safeText(pszId));
    queueDelivery("onGroupStatsReport", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_STATS_REPORT), "onGroupStatsReport", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRxDtmf(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRxDtmf '%s'", safeText(pszId));
    queueDelivery("onGroupRxDtmf", [id = copyText(pszId), j = copyText(pszJson), x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RX_DTMF), "onGroupRxDtmf", id.c_str(), j.c_str(), x.c_str());
    });
}

void MyGroupNotifications::onGroupMembershipCountChanged(const char* pszId, size_t newCount, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupMembershipCountChanged '%s', count=%zu", safeText(pszId), newCount);
    queueDelivery("onGroupMembershipCountChanged", [id = copyText(pszId), newCount, x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_MEMBER_COUNT_CHANGED), "onGroupMembershipCountChanged", id.c_str(),
                       newCount, x.c_str());
    });
}


void MyGroupNotifications::onGroupBlobReceived(const char* pszId, const char* pszJson, const uint8_t* pb, size_t cb,
                                const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupBlobReceived '%s', %zu bytes", safeText(pszId), cb);
    queueDelivery("onGroupBlobReceived", [id = copyText(pszId), j = copyText(pszJson), p = copyPayload(pb, cb),
                                    x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_BLOB_RECEIVED), "onGroupBlobReceived", id.c_str(), j.c_str(), p->data(), p->size(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRtpReceived(const char* pszId, const char* pszJson, const uint8_t* pb, size_t cb,
                                const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRtpReceived '%s', %zu bytes", safeText(pszId), cb);
    queueDelivery("onGroupRtpReceived", [id = copyText(pszId), j = copyText(pszJson), p = copyPayload(pb, cb),
                                    x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RTP_RECEIVED), "onGroupRtpReceived", id.c_str(), j.c_str(), p->data(), p->size(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize,
                                              const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRawReceived '%s', %zu bytes", safeText(pszId), rawSize);
    queueDelivery("onGroupRawReceived", [id = copyText(pszId), p = copyPayload(pbRaw, rawSize),
                                         x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RAW_RECEIVED), "onGroupRawReceived", id.c_str(), p->data(),
                       p->size(), x.c_str());
    });
}

void MyGroupNotifications::onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc,
                                                  const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRxVolumeChanged '%s'", safeText(pszId));
    queueDelivery("onGroupRxVolumeChanged", [id = copyText(pszId), leftLevelPerc, rightLevelPerc,
                                             x = copyText(pszEventExtraJson)]() {
        notifyConsumer(SV_EVENT_FIELD(PFN_SONVEK_GROUP_RX_VOLUME_CHANGED), "onGroupRxVolumeChanged", id.c_str(),
                       clampLevel(leftLevelPerc), clampLevel(rightLevelPerc), x.c_str());
    });
}
