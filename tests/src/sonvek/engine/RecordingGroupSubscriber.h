/*
 * Turns the group callbacks into a list that a test can wait on and query from its own thread.
 * Each callback hands a fixed name, the id and the extra JSON to record, which appends an Event
 * under _lock and wakes the waiters on _cv. The queries read the same list under the same lock,
 * except namesFor, which works on the copy that events returns. Nothing removes an entry, so
 * counts only grow while the object lives. To see a repeated event, a test takes the count first,
 * triggers the event and then waits for one more.
 */
#pragma once

#include "IGroupNotifications.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Records every group event the engine delivers, in order: the event's name without "on" (for
// example "GroupJoined"), the group id and the extra JSON (null kept apart from empty).
class RecordingGroupSubscriber : public IGroupNotifications
{
public:
    // One delivered callback. The strings own their text, so an Event stays valid after the
    // callback's pointers are gone.
    struct Event
    {
        std::string name;
        // A null id is stored as an empty string, and unlike the JSON it leaves no mark of having
        // been null.
        std::string id;
        std::string json;
        // True when the callback passed a null pointer. json is empty both for null and for "", so
        // only this flag tells the two apart; jsonOf does not return it, so a test that cares
        // reads it through events().
        bool jsonWasNull = false;
    };

    void onGroupCreated(const char* pszId, const char* pszEventExtraJson) override { record("GroupCreated", pszId, pszEventExtraJson); }
    void onGroupCreateFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupCreateFailed", pszId, pszEventExtraJson); }
    void onGroupDeleted(const char* pszId, const char* pszEventExtraJson) override { record("GroupDeleted", pszId, pszEventExtraJson); }
    void onGroupConnected(const char* pszId, const char* pszEventExtraJson) override { record("GroupConnected", pszId, pszEventExtraJson); }
    void onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupConnectFailed", pszId, pszEventExtraJson); }
    void onGroupDisconnected(const char* pszId, const char* pszEventExtraJson) override { record("GroupDisconnected", pszId, pszEventExtraJson); }
    void onGroupJoined(const char* pszId, const char* pszEventExtraJson) override { record("GroupJoined", pszId, pszEventExtraJson); }
    void onGroupJoinFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupJoinFailed", pszId, pszEventExtraJson); }
    void onGroupLeft(const char* pszId, const char* pszEventExtraJson) override { record("GroupLeft", pszId, pszEventExtraJson); }
    void onGroupTxStarted(const char* pszId, const char* pszEventExtraJson) override { record("GroupTxStarted", pszId, pszEventExtraJson); }
    void onGroupTxEnded(const char* pszId, const char* pszEventExtraJson) override { record("GroupTxEnded", pszId, pszEventExtraJson); }
    void onGroupTxFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupTxFailed", pszId, pszEventExtraJson); }
    void onGroupTxUsurpedByPriority(const char* pszId, const char* pszEventExtraJson) override { record("GroupTxUsurpedByPriority", pszId, pszEventExtraJson); }
    void onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson) override { record("GroupMaxTxTimeExceeded", pszId, pszEventExtraJson); }
    void onGroupRxStarted(const char* pszId, const char* pszEventExtraJson) override { record("GroupRxStarted", pszId, pszEventExtraJson); }
    void onGroupRxEnded(const char* pszId, const char* pszEventExtraJson) override { record("GroupRxEnded", pszId, pszEventExtraJson); }
    // The talker JSON is dropped here. What jsonOf returns for this event is the extra JSON alone,
    // and the same holds for the other callbacks whose payload parameter is commented out.
    void onGroupRxSpeakersChanged(const char* pszId, const char* /*pszGroupTalkerJson*/, const char* pszEventExtraJson) override { record("GroupRxSpeakersChanged", pszId, pszEventExtraJson); }
    void onGroupRxMuted(const char* pszId, const char* pszEventExtraJson) override { record("GroupRxMuted", pszId, pszEventExtraJson); }
    void onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson) override { record("GroupRxUnmuted", pszId, pszEventExtraJson); }
    void onGroupTxMuted(const char* pszId, const char* pszEventExtraJson) override { record("GroupTxMuted", pszId, pszEventExtraJson); }
    void onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson) override { record("GroupTxUnmuted", pszId, pszEventExtraJson); }
    // The new count is not kept, so a test can see that the membership changed but not to what.
    void onGroupMembershipCountChanged(const char* pszId, size_t /*newCount*/, const char* pszEventExtraJson) override { record("GroupMembershipCountChanged", pszId, pszEventExtraJson); }
    void onGroupNodeDiscovered(const char* pszId, const char* /*pszNodeJson*/, const char* pszEventExtraJson) override { record("GroupNodeDiscovered", pszId, pszEventExtraJson); }
    void onGroupNodeRediscovered(const char* pszId, const char* /*pszNodeJson*/, const char* pszEventExtraJson) override { record("GroupNodeRediscovered", pszId, pszEventExtraJson); }
    void onGroupNodeUndiscovered(const char* pszId, const char* /*pszNodeJson*/, const char* pszEventExtraJson) override { record("GroupNodeUndiscovered", pszId, pszEventExtraJson); }
    void onGroupAssetDiscovered(const char* pszId, const char* /*pszNodeJson*/, const char* pszEventExtraJson) override { record("GroupAssetDiscovered", pszId, pszEventExtraJson); }
    void onGroupAssetRediscovered(const char* pszId, const char* /*pszNodeJson*/, const char* pszEventExtraJson) override { record("GroupAssetRediscovered", pszId, pszEventExtraJson); }
    void onGroupAssetUndiscovered(const char* pszId, const char* /*pszNodeJson*/, const char* pszEventExtraJson) override { record("GroupAssetUndiscovered", pszId, pszEventExtraJson); }
    void onGroupBlobSent(const char* pszId, const char* pszEventExtraJson) override { record("GroupBlobSent", pszId, pszEventExtraJson); }
    void onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupBlobSendFailed", pszId, pszEventExtraJson); }
    // Neither the blob's bytes nor its size is kept, so no pointer into the caller's buffer
    // outlives the callback.
    void onGroupBlobReceived(const char* pszId, const char* /*pszBlobInfoJson*/, const uint8_t* /*pbBlob*/, size_t /*blobSize*/, const char* pszEventExtraJson) override { record("GroupBlobReceived", pszId, pszEventExtraJson); }
    void onGroupRtpSent(const char* pszId, const char* pszEventExtraJson) override { record("GroupRtpSent", pszId, pszEventExtraJson); }
    void onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupRtpSendFailed", pszId, pszEventExtraJson); }
    void onGroupRtpReceived(const char* pszId, const char* /*pszRtpHeaderJson*/, const uint8_t* /*pbPayload*/, size_t /*payloadSize*/, const char* pszEventExtraJson) override { record("GroupRtpReceived", pszId, pszEventExtraJson); }
    void onGroupRawSent(const char* pszId, const char* pszEventExtraJson) override { record("GroupRawSent", pszId, pszEventExtraJson); }
    void onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupRawSendFailed", pszId, pszEventExtraJson); }
    void onGroupRawReceived(const char* pszId, const uint8_t* /*pbRaw*/, size_t /*rawSize*/, const char* pszEventExtraJson) override { record("GroupRawReceived", pszId, pszEventExtraJson); }
    void onGroupTimelineEventStarted(const char* groupId, const char* /*pszEventJson*/, const char* pszEventExtraJson) override { record("GroupTimelineEventStarted", groupId, pszEventExtraJson); }
    void onGroupTimelineEventUpdated(const char* groupId, const char* /*pszEventJson*/, const char* pszEventExtraJson) override { record("GroupTimelineEventUpdated", groupId, pszEventExtraJson); }
    void onGroupTimelineEventEnded(const char* groupId, const char* /*pszEventJson*/, const char* pszEventExtraJson) override { record("GroupTimelineEventEnded", groupId, pszEventExtraJson); }
    void onGroupTimelineReport(const char* pszId, const char* /*pszReportJson*/, const char* pszEventExtraJson) override { record("GroupTimelineReport", pszId, pszEventExtraJson); }
    void onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupTimelineReportFailed", pszId, pszEventExtraJson); }
    void onGroupTimelineGroomed(const char* groupId, const char* /*pszEventListJson*/, const char* pszEventExtraJson) override { record("GroupTimelineGroomed", groupId, pszEventExtraJson); }
    void onGroupHealthReport(const char* groupId, const char* /*pszHealthReportJson*/, const char* pszEventExtraJson) override { record("GroupHealthReport", groupId, pszEventExtraJson); }
    void onGroupHealthReportFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupHealthReportFailed", pszId, pszEventExtraJson); }
    void onGroupStatsReport(const char* groupId, const char* /*pszStatsReportJson*/, const char* pszEventExtraJson) override { record("GroupStatsReport", groupId, pszEventExtraJson); }
    void onGroupStatsReportFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupStatsReportFailed", pszId, pszEventExtraJson); }
    // The two levels are dropped, so events with different volumes look alike in the list unless
    // their extra JSON differs.
    void onGroupRxVolumeChanged(const char* pszId, int /*leftLevelPerc*/, int /*rightLevelPerc*/, const char* pszEventExtraJson) override { record("GroupRxVolumeChanged", pszId, pszEventExtraJson); }
    void onGroupRxDtmf(const char* pszId, const char* /*pszDtmfJson*/, const char* pszEventExtraJson) override { record("GroupRxDtmf", pszId, pszEventExtraJson); }
    void onGroupReconfigured(const char* pszId, const char* pszEventExtraJson) override { record("GroupReconfigured", pszId, pszEventExtraJson); }
    void onGroupReconfigurationFailed(const char* pszId, const char* pszEventExtraJson) override { record("GroupReconfigurationFailed", pszId, pszEventExtraJson); }

    // Returns a snapshot by value. The caller can walk it without the lock while further callbacks
    // append to the real list, but it will not see those later events.
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> g(_lock);
        return _events;
    }

    // The lifecycle events of one group, names only.
    std::vector<std::string> namesFor(const std::string& id)
    {
        // No lock is taken here because events() takes and releases it; _lock is not recursive, so
        // holding it around that call would hang or worse. Every recorded name for the id is
        // returned in order of arrival, repeats included, and an unknown id gives an empty list.
        std::vector<std::string> names;
        for (const Event& e : events())
            if (e.id == id)
                names.push_back(e.name);
        return names;
    }

    // Waits until an event of that name for that id has come count times; false after the bound.
    bool waitFor(const std::string& name, const std::string& id, size_t count = 1,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(20000))
    {
        // A unique_lock, since wait_for has to release the mutex while it sleeps, or record could
        // never append the awaited event.
        std::unique_lock<std::mutex> g(_lock);
        // The predicate counts the whole list, so events recorded before the call are included:
        // with one already there, a wait for 1 returns at once. It is checked before the first
        // sleep and again when the bound runs out, and that last check is the result.
        return _cv.wait_for(g, bound, [&] { return countLocked(name, id) >= count; });
    }

    // The number is only true at the moment of the call. Read it before the action that causes the
    // event: with 2 recorded, a wait for 3 needs a new one. Read afterwards, the number may
    // already include the new event, and the wait would ask for yet another.
    size_t count(const std::string& name, const std::string& id)
    {
        std::lock_guard<std::mutex> g(_lock);
        return countLocked(name, id);
    }

    // The extra JSON of the n-th event of that name for that id.
    std::string jsonOf(const std::string& name, const std::string& id, size_t n = 0)
    {
        std::lock_guard<std::mutex> g(_lock);
        // n is compared and lowered only when name and id both match, because && stops early. For
        // n = 1 the first match compares 1 and leaves 0, other events leave it alone, and the
        // second match finds 0 and returns.
        for (const Event& e : _events)
            if (e.name == name && e.id == id && n-- == 0)
                return e.json;
        // Fewer than n + 1 matches also give an empty string, the same as an event with null or
        // empty JSON. Calling waitFor first rules out the missing event.
        return std::string();
    }

private:
    // The single place that writes to the list; it runs on whichever thread delivers the callback.
    void record(const char* name, const char* id, const char* json)
    {
        std::lock_guard<std::mutex> g(_lock);
        // Building a std::string from a null pointer is undefined, so null becomes "" first; the
        // flag is taken from the raw pointer, before that difference is lost.
        _events.push_back(Event{name, id ? id : "", json ? json : "", json == nullptr});
        // Wakes all waiters, because each may wait for another name, id or count, and a single
        // wake-up could go to one whose condition still fails.
        _cv.notify_all();
    }

    // The caller must hold _lock. count takes it directly, and in waitFor the condition variable
    // holds it whenever the predicate runs.
    size_t countLocked(const std::string& name, const std::string& id)
    {
        size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const Event& e : _events)
            n += (e.name == name && e.id == id);
        return n;
    }

    // Guards _events and is the mutex that _cv waits with.
    std::mutex _lock;
    std::condition_variable _cv;
    // In order of arrival; jsonOf and namesFor rely on that order.
    std::vector<Event> _events;
};
