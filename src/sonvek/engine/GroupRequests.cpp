/*
 * Carries the host's requests for a single group from the calling thread to the engine queue.
 * Nearly all go through one template, which copies the id, posts a task, looks the group up when
 * the task runs and then calls either the work or the answer for a missing group. The lookup
 * happens that late because a group may come or go between the request and its turn. Payload
 * arrays take one of two routes: those to be sent pass into the group's ownership, those of
 * timeline events are only lent to it. Ending a transmission also shares the registry's record of
 * what the host last heard.
 */
#include "GroupRequests.h"

#include "ConfigurationObjects.h"
#include "EngineEvents.h"
#include "EngineText.h"
#include "Group.h"
#include "GroupRegistry.h"
#include "IGroupNotifications.h"
#include "Log.h"
#include "TaskExecutor.h"

#include <memory>

using EngineText::copyOf;

namespace
{
    constexpr const char* TAG = "Engine";

    // Builds the JSON that goes with a transmit event; the callers pass its text on as a pointer,
    // so they keep the string in a local until the subscriber returns.
    std::string txDetail(const std::string& id, ConfigurationObjects::GroupTxDetail::TxStatus_t status)
    {
        ConfigurationObjects::GroupTxDetail detail;
        detail.id = id;
        detail.status = status;
        return detail.serializeWrapped(-1);
    }

    // One handed-over array, shared by the copies of its task; whoever still holds it at the end
    // frees it, unless it was passed on to the group.
    class HandedOverArray
    {
    public:
        // Ownership starts here, before a task exists, so the array is covered from the moment the
        // request wraps it.
        explicit HandedOverArray(uint8_t* bytes) : _p(bytes) {}
        // After the array was passed on the pointer is null and the delete does nothing.
        ~HandedOverArray() { delete[] _p; }
        // A copy would free the same array a second time; tasks share the object through a
        // shared_ptr instead.
        HandedOverArray(const HandedOverArray&) = delete;
        HandedOverArray& operator=(const HandedOverArray&) = delete;

        // Gives the array away once: the holder forgets it, so the receiver alone must free it,
        // and a second call answers null.
        uint8_t* passOn()
        {
            uint8_t* r = _p;
            _p = nullptr;
            return r;
        }

    private:
        uint8_t* _p = nullptr;
    };

    // For arrays that are lent and not given away: the last copy frees them with delete[],
    // whatever the group did with the bytes.
    typedef std::shared_ptr<uint8_t[]> SharedBytes;

    // Stands in for the missing-group answer of requests where the warning in the log is enough.
    struct NoAnswer
    {
        void operator()(const std::string&) const {}
    };
}

GroupRequests::GroupRequests(TaskExecutor& mainQueue, GroupRegistry& groups, EngineEvents& events)
    : _te(mainQueue), _groups(groups), _events(events)
{
}

// Both callables run on the queue, after the caller has returned, so they must own what they use
// and hold no pointer of the caller's. They are captured in a lambda that is not mutable and are
// therefore called as const. Exactly one of the two runs for each run of the task.
template <typename Work, typename Missing>
void GroupRequests::postForGroup(const char* name, const char* pszId, Work work, Missing missing)
{
    // Only the pointer of the name is captured, so it must outlive the task; the callers pass
    // string literals. The id is copied here, on the calling thread, while the caller's text is
    // still valid.
    _te.submit(name, [this, name, id = copyOf(pszId), work = std::move(work), missing = std::move(missing)]() {
        Group* group = _groups.find(id.c_str());
        if (group == nullptr)
        {
            LOG_W(TAG, "%s/group '%s' not found", name, id.c_str());
            missing(id);
            return;
        }
        work(*group, id);
    });
}

template <typename Work>
void GroupRequests::postForGroup(const char* name, const char* pszId, Work work)
{
    postForGroup(name, pszId, std::move(work), NoAnswer());
}

// Answers both forms of begin when the id names no group. No group exists to raise an event of its
// own, so without this the host would hear nothing of its request.
void GroupRequests::reportTxRequestForUnknownGroup(const std::string& id)
{
    // The subscriber may be absent; the request then ends with the warning alone.
    IGroupNotifications* gn = _events.groupSubscriber();
    if (gn != nullptr)
    {
        std::string detail = txDetail(id, ConfigurationObjects::GroupTxDetail::txsInvalidId);
        gn->onGroupTxFailed(id.c_str(), detail.c_str());
    }
}

void GroupRequests::beginGroupTx(const char* pszId, int txPriority, uint32_t txFlags)
{
    postForGroup(
        "beginGroupTx", pszId,
        [txPriority, txFlags](Group& group, const std::string& id) {
            LOG_D(TAG, "beginGroupTx/starting tx on group '%s' with priority %d", id.c_str(), txPriority);
            // The group takes the priority in eight bits: 200 arrives as 200, while 256 would
            // arrive as 0. The log line above shows the number as the host gave it.
            group.beginTx(static_cast<uint8_t>(txPriority), txFlags);
        },
        [this](const std::string& id) { reportTxRequestForUnknownGroup(id); });
}

void GroupRequests::beginGroupTxAdvanced(const char* pszId, const char* pszJsonParams, bool reBegin)
{
    // The parameters go to the group as text and are not looked at here; an unknown id is answered
    // as for the plain begin.
    postForGroup(
        "beginGroupTxAdvanced", pszId,
        [json = copyOf(pszJsonParams), reBegin](Group& group, const std::string& id) {
            LOG_D(TAG, "beginGroupTxAdvanced/starting tx on group '%s'", id.c_str());
            group.beginTxAdvanced(json.c_str(), reBegin);
        },
        [this](const std::string& id) { reportTxRequestForUnknownGroup(id); });
}

// Unlike the begin requests, an end for an unknown group is only logged, and the host gets no
// failed event.
void GroupRequests::endGroupTx(const char* pszId)
{
    postForGroup("endGroupTx", pszId, [this](Group& group, const std::string& id) {
        LOG_D(TAG, "endGroupTx/ending tx on group '%s'", id.c_str());
        group.endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded);
        // The group is told first and the host second, within the same task. The entry is looked
        // up again by id, so a group that is gone after its end is simply not reported.
        reportEndOfTx(id);
    });
}

// The ended event the group raises for this same end runs later and finds the flag clear, so the
// application hears the end once.
void GroupRequests::reportEndOfTx(const std::string& id)
{
    GroupRegistry::Entry_t* entry = _groups.entryOf(id.c_str());
    // No ended without a started before it: if the host has not heard this group start, or has
    // already heard it end, nothing is sent. Two end requests in a row after one start therefore
    // give one ended event.
    if (entry == nullptr || !entry->txHeard)
    {
        return;
    }
    // Cleared before the subscriber is called, so whatever looks at the entry during or after that
    // call already finds the end as heard.
    entry->txHeard = false;
    IGroupNotifications* gn = _events.groupSubscriber();
    if (gn != nullptr)
    {
        std::string detail = txDetail(id, ConfigurationObjects::GroupTxDetail::txsTxEnded);
        gn->onGroupTxEnded(id.c_str(), detail.c_str());
    }
}

void GroupRequests::setGroupRxTag(const char* pszId, uint16_t tag)
{
    postForGroup("setGroupRxTag", pszId, [tag](Group& group, const std::string& id) {
        LOG_D(TAG, "setGroupRxTag/set rx tag on group '%s'", id.c_str());
        group.setRxTag(tag);
    });
}

void GroupRequests::muteGroupRx(const char* pszId)
{
    postForGroup("muteGroupRx", pszId, [](Group& group, const std::string& id) {
        LOG_D(TAG, "muteGroupRx/mute rx on group '%s'", id.c_str());
        group.muteRx();
    });
}

void GroupRequests::unmuteGroupRx(const char* pszId)
{
    postForGroup("unmuteGroupRx", pszId, [](Group& group, const std::string& id) {
        LOG_D(TAG, "unmuteGroupRx/unmute rx on group '%s'", id.c_str());
        group.unmuteRx();
    });
}

void GroupRequests::muteGroupTx(const char* pszId)
{
    postForGroup("muteGroupTx", pszId, [](Group& group, const std::string& id) {
        LOG_D(TAG, "muteGroupTx/mute tx on group '%s'", id.c_str());
        group.muteTx();
    });
}

void GroupRequests::unmuteGroupTx(const char* pszId)
{
    postForGroup("unmuteGroupTx", pszId, [](Group& group, const std::string& id) {
        LOG_D(TAG, "unmuteGroupTx/unmute tx on group '%s'", id.c_str());
        group.unmuteTx();
    });
}

// Both values reach the group as they came; no range is checked on the way.
void GroupRequests::setGroupRxVolume(const char* pszId, int left, int right)
{
    postForGroup("setGroupRxVolume", pszId, [left, right](Group& group, const std::string& id) {
        LOG_D(TAG, "setGroupRxVolume/set rx volume on group '%s' : %d,%d", id.c_str(), left, right);
        group.setRxVolume(left, right);
    });
}

void GroupRequests::setGroupRules(const char* pszId, const char* pszJsonParams)
{
    postForGroup("setGroupRules", pszId, [json = copyOf(pszJsonParams)](Group& group, const std::string& id) {
        LOG_D(TAG, "setGroupRules setting rules on group '%s'", id.c_str());
        group.setRules(json.c_str());
    });
}

void GroupRequests::sendGroupBlob(const char* pszId, uint8_t* blob, size_t size, const char* pszJsonParams)
{
    // Wrapped before posting, so the array has an owner even if the task is dropped. A shared
    // holder is used because the work is copied along with its task, and the copies must agree on
    // whether the array was given away.
    auto bytes = std::make_shared<HandedOverArray>(blob);
    postForGroup("sendGroupBlob", pszId,
                 [bytes, size, json = copyOf(pszJsonParams)](Group& group, const std::string& id) {
                     LOG_D(TAG, "sendGroupBlob/send blob of %zu bytes on group '%s'", size, id.c_str());
                     // The array leaves the holder only here, when the group has been found; for
                     // an unknown id the last copy of the task frees it.
                     group.sendBlob(bytes->passOn(), size, json.c_str(), true, false);
                 });
}

void GroupRequests::sendGroupRtp(const char* pszId, uint8_t* payload, size_t size, const char* pszJsonParams)
{
    // The same hand-over as for a blob: held by the task until the group is found, then the
    // group's to free.
    auto bytes = std::make_shared<HandedOverArray>(payload);
    postForGroup("sendGroupRtp", pszId,
                 [bytes, size, json = copyOf(pszJsonParams)](Group& group, const std::string& id) {
                     LOG_D(TAG, "sendGroupRtp/send rtp payload of %zu bytes on group '%s'", size, id.c_str());
                     group.sendRtp(bytes->passOn(), size, json.c_str(), true);
                 });
}

void GroupRequests::sendGroupRaw(const char* pszId, uint8_t* raw, size_t size, const char* pszJsonParams)
{
    // Held like a blob until the work runs; the size travels beside the pointer, since the holder
    // does not know it.
    auto bytes = std::make_shared<HandedOverArray>(raw);
    postForGroup("sendGroupRaw", pszId,
                 [bytes, size, json = copyOf(pszJsonParams)](Group& group, const std::string& id) {
                     LOG_D(TAG, "sendGroupRaw/send raw payload of %zu bytes on group '%s'", size, id.c_str());
                     group.sendRaw(bytes->passOn(), size, json.c_str(), true, false);
                 });
}

void GroupRequests::registerGroupRtpHandler(const char* pszId, uint16_t payloadId)
{
    postForGroup("registerGroupRtpHandler", pszId, [payloadId](Group& group, const std::string& id) {
        LOG_D(TAG, "registerGroupRtpHandler/register payload ID %u on group '%s'", static_cast<unsigned>(payloadId),
              id.c_str());
        group.registerRtpHandler(payloadId);
    });
}

void GroupRequests::unregisterGroupRtpHandler(const char* pszId, uint16_t payloadId)
{
    postForGroup("unregisterGroupRtpHandler", pszId, [payloadId](Group& group, const std::string& id) {
        LOG_D(TAG, "unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
              static_cast<unsigned>(payloadId), id.c_str());
        group.unregisterRtpHandler(payloadId);
    });
}

// A found group produces the report and answers in its own time. The failed event here covers only
// an id that names no group when the task runs; the query text is copied, as the caller's may be
// gone by then.
void GroupRequests::requestGroupTimelineReport(const char* pszId, const char* pszQueryParams)
{
    LOG_D(TAG, "{%p} requestGroupTimelineReport %s", static_cast<void*>(this), pszId);
    postForGroup(
        "requestGroupTimelineReport", pszId,
        [query = copyOf(pszQueryParams)](Group& group, const std::string&) { group.generateTimelineReport(query.c_str()); },
        [this](const std::string& id) {
            IGroupNotifications* gn = _events.groupSubscriber();
            if (gn != nullptr)
            {
                gn->onGroupTimelineReportFailed(id.c_str(), "");
            }
        });
}

// Takes no parameters beyond the id; for an unknown group the failed event is sent from the queue
// and not from the calling thread.
void GroupRequests::requestGroupHealthReport(const char* pszId)
{
    LOG_D(TAG, "{%p} requestGroupHealthReport %s", static_cast<void*>(this), pszId);
    postForGroup(
        "requestGroupHealthReport", pszId, [](Group& group, const std::string&) { group.generateHealthReport(); },
        [this](const std::string& id) {
            IGroupNotifications* gn = _events.groupSubscriber();
            if (gn != nullptr)
            {
                gn->onGroupHealthReportFailed(id.c_str(), "");
            }
        });
}

// Works as the health report does, with its own failed event, so the host can tell which of its
// report requests found no group.
void GroupRequests::requestGroupStatsReport(const char* pszId)
{
    LOG_D(TAG, "{%p} requestGroupStatsReport %s", static_cast<void*>(this), pszId);
    postForGroup(
        "requestGroupStatsReport", pszId, [](Group& group, const std::string&) { group.generateStatsReport(); },
        [this](const std::string& id) {
            IGroupNotifications* gn = _events.groupSubscriber();
            if (gn != nullptr)
            {
                gn->onGroupStatsReportFailed(id.c_str(), "");
            }
        });
}

void GroupRequests::addGroupTimelineEvent(const char* pszId, const char* pszJsonParams, uint8_t* blobData,
                                          size_t blobSize)
{
    // Takes the array over at once, on the calling thread; a null array is fine, as deleting null
    // does nothing.
    SharedBytes blob(blobData);
    LOG_D(TAG, "{%p} addGroupTimelineEvent %s", static_cast<void*>(this), pszId);
    postForGroup("addGroupTimelineEvent", pszId,
                 [json = copyOf(pszJsonParams), blob, blobSize](Group& group, const std::string&) {
                     // The group only borrows the bytes: they are freed with the task's last copy,
                     // so it must not free them, nor keep the pointer past that.
                     group.addTimelineEvent(json.c_str(), blob.get(), blobSize);
                 });
}

void GroupRequests::updateGroupTimelineEvent(const char* pszId, const char* pszJsonParams, uint8_t* blobData,
                                             size_t blobSize)
{
    // The same loan as for an added event: the request owns the array from here on, and the group
    // sees it only during the call.
    SharedBytes blob(blobData);
    LOG_D(TAG, "{%p} updateGroupTimelineEvent %s", static_cast<void*>(this), pszId);
    postForGroup("updateGroupTimelineEvent", pszId,
                 [json = copyOf(pszJsonParams), blob, blobSize](Group& group, const std::string&) {
                     group.updateTimelineEvent(json.c_str(), blob.get(), blobSize);
                 });
}

void GroupRequests::deleteGroupTimelineEvent(const char* pszId, const char* pszJsonParams)
{
    LOG_D(TAG, "{%p} deleteGroupTimelineEvent %s", static_cast<void*>(this), pszId);
    postForGroup("deleteGroupTimelineEvent", pszId, [json = copyOf(pszJsonParams)](Group& group, const std::string&) {
        group.deleteTimelineEvent(json.c_str());
    });
}

// Posts its own task instead of using the template, because a group that has gone by the time its
// audio drains is ordinary and deserves no warning.
void GroupRequests::notifyInboundRtpProcessorDrained(const char* pszId, uint32_t ssrc)
{
    // A null id is dropped here, as building a std::string from null is not allowed.
    if (pszId == nullptr)
    {
        return;
    }
    _te.submit("onNotifyGroupInboundRtpProcessorDrained", [this, id = std::string(pszId), ssrc]() {
        Group* group = _groups.find(id.c_str());
        if (group != nullptr)
        {
            group->notifyInboundRtpProcessorDrained(ssrc);
        }
    });
}
