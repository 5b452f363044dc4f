#pragma once

#include <cstddef>
#include <cstdint>

class EngineEvents;
class EngineSettings;
class EnginePresence;
class GroupRegistry;
class IGroupNotifications;
class TaskExecutor;

// The group events on their way to the host's group subscriber: every event is copied into a task
// on "engineMainQ", in the order it was raised, and the task finds the group again; an event whose
// group is gone by then is dropped. Joined and left, transmit started and ended reach the host
// alternately, once each; a blob addressed to another node is held back; a presence group that
// comes up asks every group for its presence item.
// Runs on: "engineMainQ"; the events are posted from any thread, the groups' and the timeline
// store's threads included.
class GroupEventDispatch
{
public:
    GroupEventDispatch(TaskExecutor& mainQueue, GroupRegistry& groups, EngineEvents& events,
                       const EngineSettings& settings, EnginePresence& presence);

    GroupEventDispatch(const GroupEventDispatch&) = delete;
    GroupEventDispatch& operator=(const GroupEventDispatch&) = delete;

    void onGroupCreated(const char* pszId, const char* pszEventExtraJson);
    void onGroupCreateFailed(const char* pszId, const char* pszEventExtraJson);
    void onGroupDeleted(const char* pszId, const char* pszEventExtraJson);
    void onGroupConnected(const char* pszId, const char* pszEventExtraJson);
    void onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson);
    void onGroupDisconnected(const char* pszId, const char* pszEventExtraJson);
    void onGroupJoined(const char* pszId, const char* pszEventExtraJson);
    void onGroupJoinFailed(const char* pszId, const char* pszEventExtraJson);
    void onGroupLeft(const char* pszId, const char* pszEventExtraJson);
    void onGroupTxStarted(const char* pszId, const char* pszEventExtraJson);
    void onGroupTxEnded(const char* pszId, const char* pszEventExtraJson);
    void onGroupTxFailed(const char* pszId, const char* pszEventExtraJson);
    void onGroupTxUsurpedByPriority(const char* pszId, const char* pszEventExtraJson);
    void onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson);
    void onGroupRxStarted(const char* pszId, const char* pszEventExtraJson);
    void onGroupRxEnded(const char* pszId, const char* pszEventExtraJson);
    void onGroupRxSpeakersChanged(const char* pszId, const char* pszGroupTalkerJson, const char* pszEventExtraJson);
    void onGroupRxMuted(const char* pszId, const char* pszEventExtraJson);
    void onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson);
    void onGroupTxMuted(const char* pszId, const char* pszEventExtraJson);
    void onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson);
    void onGroupMembershipCountChanged(const char* pszId, size_t newCount, const char* pszEventExtraJson);
    void onGroupNodeDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson);
    void onGroupNodeRediscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson);
    void onGroupNodeUndiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson);
    void onGroupBlobSent(const char* pszId, const char* pszEventExtraJson);
    void onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson);
    void onGroupBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob, size_t blobSize,
                             const char* pszEventExtraJson);
    void onGroupRtpSent(const char* pszId, const char* pszEventExtraJson);
    void onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson);
    void onGroupRtpReceived(const char* pszId, const char* pszRtpHeaderJson, const uint8_t* pbPayload,
                            size_t payloadSize, const char* pszEventExtraJson);
    void onGroupRawSent(const char* pszId, const char* pszEventExtraJson);
    void onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson);
    void onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize, const char* pszEventExtraJson);
    void onGroupTimelineEventStarted(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson);
    void onGroupTimelineEventUpdated(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson);
    void onGroupTimelineEventEnded(const char* groupId, const char* pszEventJson, const char* pszEventExtraJson);
    void onGroupTimelineGroomed(const char* groupId, const char* pszEventListJson, const char* pszEventExtraJson);
    void onGroupTimelineReport(const char* pszId, const char* pszReportJson, const char* pszEventExtraJson);
    void onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson);
    void onGroupHealthReport(const char* groupId, const char* pszHealthReportJson, const char* pszEventExtraJson);
    void onGroupHealthReportFailed(const char* pszId, const char* pszEventExtraJson);
    void onGroupStatsReport(const char* groupId, const char* pszStatsReportJson, const char* pszEventExtraJson);
    void onGroupStatsReportFailed(const char* pszId, const char* pszEventExtraJson);
    void onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc, const char* pszEventExtraJson);
    void onGroupRxDtmf(const char* pszId, const char* pszDtmfJson, const char* pszEventExtraJson);
    void onGroupReconfigured(const char* pszId, const char* pszEventExtraJson);
    void onGroupReconfigurationFailed(const char* pszId, const char* pszEventExtraJson);

    // What a group's deletion tells at once ("engineMainQ"): left when joined was heard last, and
    // disconnected, while the group is still registered.
    void deliverGroupLeft(const char* pszId, const char* pszEventExtraJson);
    void deliverGroupDisconnected(const char* pszId, const char* pszEventExtraJson);

private:
    typedef void (IGroupNotifications::*Event_t)(const char*, const char*);
    typedef void (IGroupNotifications::*TextEvent_t)(const char*, const char*, const char*);

    // Forwarded when the group is still there when the task runs.
    void postForGroup(const char* name, const char* pszId, const char* pszEventExtraJson, Event_t event);
    void postForGroup(const char* name, const char* pszId, const char* pszJson, const char* pszEventExtraJson,
                      TextEvent_t event);
    // Forwarded whether or not the group is there, after a debug line.
    void postLogged(const char* name, const char* pszId, const char* pszJson, const char* pszEventExtraJson,
                    TextEvent_t event);
    // Forwarded every time the group is there, with a signpost when asked.
    void postStateEvent(const char* name, const char* pszId, const char* pszEventExtraJson, Event_t event,
                        bool signpost);
    void postNodeEvent(const char* name, const char* pszId, const char* pszJson, const char* pszEventExtraJson,
                       TextEvent_t event);
    void deliverGroupConnected(const char* pszId, const char* pszEventExtraJson);
    void deliverGroupJoined(const char* pszId, const char* pszEventExtraJson);
    void deliverTxStarted(const char* pszId, const char* pszEventExtraJson);
    void deliverTxEnded(const char* pszId, const char* pszEventExtraJson);
    void deliverBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob, size_t blobSize,
                             const char* pszEventExtraJson);

    TaskExecutor& _te;                  // borrowed: "engineMainQ"
    GroupRegistry& _groups;             // borrowed: parts of the same engine
    EngineEvents& _events;
    const EngineSettings& _settings;
    EnginePresence& _presence;
};
