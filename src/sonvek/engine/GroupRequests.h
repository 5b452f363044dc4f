#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class EngineEvents;
class Group;
class GroupRegistry;
class TaskExecutor;

// The application's requests for one group: transmit, mutes, receive tag, volume and rules, payload
// sends and RTP handlers, report requests and its own timeline events. Each request copies its
// arguments into a task that finds the group and calls it; the group answers through its own
// events. An id that names no group is logged, and answered where the host waits for an answer.
// Buffers handed over with a request are freed on every path, also when its task never runs.
// Runs on: "engineMainQ"; the requests are posted from any thread.
class GroupRequests
{
public:
    GroupRequests(TaskExecutor& mainQueue, GroupRegistry& groups, EngineEvents& events);

    GroupRequests(const GroupRequests&) = delete;
    GroupRequests& operator=(const GroupRequests&) = delete;

    void beginGroupTx(const char* pszId, int txPriority, uint32_t txFlags);
    void beginGroupTxAdvanced(const char* pszId, const char* pszJsonParams, bool reBegin);
    void endGroupTx(const char* pszId);
    void muteGroupRx(const char* pszId);
    void unmuteGroupRx(const char* pszId);
    void muteGroupTx(const char* pszId);
    void unmuteGroupTx(const char* pszId);
    void setGroupRxTag(const char* pszId, uint16_t tag);
    void setGroupRxVolume(const char* pszId, int left, int right);
    void setGroupRules(const char* pszId, const char* pszJsonParams);

    // The group takes over the array (new[]) and frees it after use.
    void sendGroupBlob(const char* pszId, uint8_t* blob, size_t size, const char* pszJsonParams);
    void sendGroupRtp(const char* pszId, uint8_t* payload, size_t size, const char* pszJsonParams);
    void sendGroupRaw(const char* pszId, uint8_t* raw, size_t size, const char* pszJsonParams);
    void registerGroupRtpHandler(const char* pszId, uint16_t payloadId);
    void unregisterGroupRtpHandler(const char* pszId, uint16_t payloadId);

    void requestGroupTimelineReport(const char* pszId, const char* pszQueryParams);
    void requestGroupHealthReport(const char* pszId);
    void requestGroupStatsReport(const char* pszId);
    // The array (new[], or null) rides with the task and is freed with its last copy.
    void addGroupTimelineEvent(const char* pszId, const char* pszJsonParams, uint8_t* blobData, size_t blobSize);
    void updateGroupTimelineEvent(const char* pszId, const char* pszJsonParams, uint8_t* blobData, size_t blobSize);
    void deleteGroupTimelineEvent(const char* pszId, const char* pszJsonParams);

    // A talker's inbound processor has drained (the speaker's audio thread); the group is told on
    // the queue, where it may already be gone.
    void notifyInboundRtpProcessorDrained(const char* pszId, uint32_t ssrc);

private:
    // A task that finds the group `pszId` names and hands it to `work`; the request's name heads
    // its "not found" warning, and `missing` (when given) answers a request for no group.
    template <typename Work, typename Missing>
    void postForGroup(const char* name, const char* pszId, Work work, Missing missing);
    template <typename Work>
    void postForGroup(const char* name, const char* pszId, Work work);

    void reportTxRequestForUnknownGroup(const std::string& id);
    void reportEndOfTx(const std::string& id);

    TaskExecutor& _te;          // borrowed: "engineMainQ"
    GroupRegistry& _groups;     // borrowed: parts of the same engine
    EngineEvents& _events;
};
