/*
 * Carries group events from the code that raises them to the application's subscriber, through
 * tasks on the main queue. Texts and bytes are copied before an entry point returns; the task then
 * looks up the group and the subscriber as they are at that later time. Joined and left, and
 * transmit started and ended, pass through flags in the group's registry entry that swallow
 * repeats. Texts posted through the logged path skip the group lookup, and a presence group that
 * connects also sets off presence updates.
 */
#include "GroupEventDispatch.h"

#include "ConfigurationObjects.h"
#include "EngineEvents.h"
#include "EnginePresence.h"
#include "EngineSettings.h"
#include "EngineText.h"
#include "Group.h"
#include "GroupRegistry.h"
#include "IGroupNotifications.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsText.h"

#include <memory>
#include <string>
#include <vector>

using EngineText::copyOf;

namespace
{
    constexpr const char* TAG = "Engine";

    // One copy of the bytes per event, shared by the copies of its task and released with the last,
    // so a task the queue refuses or drops frees them too.
    std::shared_ptr<const std::vector<uint8_t>> copyBytes(const uint8_t* pb, size_t cb)
    {
        // A null pointer or a zero size gives an empty vector, not a null one, so the tasks can
        // ask it for data and size without a check.
        auto v = std::make_shared<std::vector<uint8_t>>();
        if (pb != nullptr && cb > 0)
        {
            v->assign(pb, pb + cb);
        }
        return v;
    }

    // Left before the subscriber and the flags are looked at, so it marks every event the group
    // raised, also those the application does not hear.
    void signpost(const Group* group, const char* name)
    {
        // The global is read once, so the pointer that is tested is also the one that is called.
        ILogger* logger = g_logger;
        if (logger != nullptr)
        {
            logger->signpostEvent(group, TAG, name);
        }
    }
}

GroupEventDispatch::GroupEventDispatch(TaskExecutor& mainQueue, GroupRegistry& groups, EngineEvents& events,
                                       const EngineSettings& settings, EnginePresence& presence)
    : _te(mainQueue), _groups(groups), _events(events), _settings(settings), _presence(presence)
{
}

// Posts an event that carries only an id and the extra text. The subscriber's method comes in as a
// member pointer, so one body serves every event of this shape.
void GroupEventDispatch::postForGroup(const char* name, const char* pszId, const char* pszEventExtraJson, Event_t event)
{
    _te.submit(name, [this, event, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
        // Checked when the task runs and not when it is posted: a group removed in between makes
        // the event drop silently.
        if (_groups.find(id.c_str()) == nullptr)
        {
            return;
        }
        // The subscriber is fetched per delivery, so a change of subscriber also applies to events
        // already queued.
        IGroupNotifications* gn = _events.groupSubscriber();
        if (gn != nullptr)
        {
            (gn->*event)(id.c_str(), x.c_str());
        }
    });
}

// The same path for events with a JSON text of their own. That text is handed on as it came,
// without being parsed.
void GroupEventDispatch::postForGroup(const char* name, const char* pszId, const char* pszJson,
                                      const char* pszEventExtraJson, TextEvent_t event)
{
    _te.submit(name, [this, event, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
        if (_groups.find(id.c_str()) == nullptr)
        {
            return;
        }
        IGroupNotifications* gn = _events.groupSubscriber();
        if (gn != nullptr)
        {
            (gn->*event)(id.c_str(), j.c_str(), x.c_str());
        }
    });
}

// Writes the event to the debug log on the calling thread, then posts it without looking for the
// group. Its events therefore reach the subscriber even when the id is not in the registry at
// delivery.
void GroupEventDispatch::postLogged(const char* name, const char* pszId, const char* pszJson,
                                    const char* pszEventExtraJson, TextEvent_t event)
{
    LOG_D(TAG, "{%p} %s %s, '%s'", static_cast<void*>(this), name, pszId, pszJson);
    _te.submit(name, [this, event, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
        IGroupNotifications* gn = _events.groupSubscriber();
        if (gn != nullptr)
        {
            (gn->*event)(id.c_str(), j.c_str(), x.c_str());
        }
    });
}

// Like the plain post, but able to leave a signpost for the group. The task keeps the name as a
// bare pointer, so it must outlive the task; the callers here pass string literals.
void GroupEventDispatch::postStateEvent(const char* name, const char* pszId, const char* pszEventExtraJson,
                                        Event_t event, bool withSignpost)
{
    _te.submit(name, [this, name, event, withSignpost, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
        Group* group = _groups.find(id.c_str());
        if (group == nullptr)
        {
            return;
        }
        // The group lookup comes first because the signpost needs the group object; an event for
        // an unknown id leaves no mark.
        if (withSignpost)
        {
            signpost(group, name);
        }
        IGroupNotifications* gn = _events.groupSubscriber();
        if (gn != nullptr)
        {
            (gn->*event)(id.c_str(), x.c_str());
        }
    });
}

// Posts a node event and logs which node it concerns. The name is again kept as a pointer into the
// task and has to be a literal or live as long.
void GroupEventDispatch::postNodeEvent(const char* name, const char* pszId, const char* pszJson,
                                       const char* pszEventExtraJson, TextEvent_t event)
{
    _te.submit(name, [this, name, event, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
        // The descriptor is read only for the debug line.
        if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug))
        {
            ConfigurationObjects::PresenceDescriptor pd;
            // A descriptor that cannot be read costs only the log line; the event is still
            // delivered with its original text.
            if (pd.deserialize(j.c_str()))
            {
                LOG_D(TAG, "%s: %s -> nid='%s'%s", name, id.c_str(), pd.identity.nodeId.c_str(),
                      pd.self ? " (self)" : " (remote)");
            }
        }
        if (_groups.find(id.c_str()) == nullptr)
        {
            return;
        }
        IGroupNotifications* gn = _events.groupSubscriber();
        if (gn != nullptr)
        {
            (gn->*event)(id.c_str(), j.c_str(), x.c_str());
        }
    });
}

void GroupEventDispatch::onGroupCreated(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupCreated", pszId, pszEventExtraJson, &IGroupNotifications::onGroupCreated);
}

void GroupEventDispatch::onGroupCreateFailed(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupCreateFailed", pszId, pszEventExtraJson, &IGroupNotifications::onGroupCreateFailed);
}

// The group has to be in the registry still when this task runs, as for the other events posted
// this way; once the entry is gone, the event is dropped.
void GroupEventDispatch::onGroupDeleted(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupDeleted", pszId, pszEventExtraJson, &IGroupNotifications::onGroupDeleted);
}

// Has its own delivery method because a connection does more than call the subscriber.
void GroupEventDispatch::onGroupConnected(const char* pszId, const char* pszEventExtraJson)
{
    _te.submit("onGroupConnected", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
        deliverGroupConnected(id.c_str(), x.c_str());
    });
}

void GroupEventDispatch::deliverGroupConnected(const char* pszId, const char* pszEventExtraJson)
{
    Group* group = _groups.find(pszId);
    if (group == nullptr)
    {
        return;
    }
    IGroupNotifications* gn = _events.groupSubscriber();
    // A missing subscriber does not end the method, since the presence update below is due whether
    // or not the application listens.
    if (gn != nullptr)
    {
        gn->onGroupConnected(pszId, pszEventExtraJson);
    }
    // A presence group that comes up must hear the state of every group, its own included.
    if (group->getType() == ConfigurationObjects::Group::gtPresence)
    {
        // One update is made per registry entry: with a presence group P and groups A and B
        // registered, P coming up gives three updates, P's own among them.
        for (const auto& entry : _groups.entries())
        {
            _presence.updatePresenceForGroup(entry.second.group->getId());
        }
    }
}

void GroupEventDispatch::onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupConnectFailed", pszId, pszEventExtraJson, &IGroupNotifications::onGroupConnectFailed);
}

void GroupEventDispatch::onGroupDisconnected(const char* pszId, const char* pszEventExtraJson)
{
    _te.submit("onGroupDisconnected", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
        deliverGroupDisconnected(id.c_str(), x.c_str());
    });
}

// Only the subscriber is told here; unlike a connection, a disconnection sets off no presence
// update, whatever the type of the group. It must run on the main queue, where the registry and
// the subscriber are read.
void GroupEventDispatch::deliverGroupDisconnected(const char* pszId, const char* pszEventExtraJson)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (_groups.find(pszId) == nullptr)
    {
        return;
    }
    IGroupNotifications* gn = _events.groupSubscriber();
    if (gn != nullptr)
    {
        gn->onGroupDisconnected(pszId, pszEventExtraJson);
    }
}

void GroupEventDispatch::onGroupJoined(const char* pszId, const char* pszEventExtraJson)
{
    _te.submit("onGroupJoined", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
        deliverGroupJoined(id.c_str(), x.c_str());
    });
}

// The subscriber hears joined and left alternately, however often the group repeats one.
void GroupEventDispatch::deliverGroupJoined(const char* pszId, const char* pszEventExtraJson)
{
    // The whole entry is needed and not just the group, because the flag that records what the
    // subscriber has heard is kept there.
    GroupRegistry::Entry_t* entry = _groups.entryOf(pszId);
    IGroupNotifications* gn = _events.groupSubscriber();
    // Without a subscriber the flag stays clear, so a join repeated after one has been set is
    // still reported. Raised as joined, joined, left, left, joined, the events are heard as
    // joined, left, joined.
    if (entry == nullptr || gn == nullptr || entry->joinedHeard)
    {
        return;
    }
    // Set before the call, so that the entry already shows the new state while the subscriber's
    // code runs.
    entry->joinedHeard = true;
    gn->onGroupJoined(pszId, pszEventExtraJson);
}

// A failed join leaves the joined flag alone, and repeated failures are each reported.
void GroupEventDispatch::onGroupJoinFailed(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupJoinFailed", pszId, pszEventExtraJson, &IGroupNotifications::onGroupJoinFailed);
}

void GroupEventDispatch::onGroupLeft(const char* pszId, const char* pszEventExtraJson)
{
    _te.submit("onGroupLeft", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
        deliverGroupLeft(id.c_str(), x.c_str());
    });
}

// The counterpart of the joined delivery: a left event passes only if the subscriber has heard a
// joined one before it. A group that leaves without ever having been reported as joined stays
// silent.
void GroupEventDispatch::deliverGroupLeft(const char* pszId, const char* pszEventExtraJson)
{
    SV_ASSERT_ON_QUEUE(&_te);
    GroupRegistry::Entry_t* entry = _groups.entryOf(pszId);
    IGroupNotifications* gn = _events.groupSubscriber();
    // With no subscriber the flag stays set, so the left event is still owed and a later repeat
    // can deliver it.
    if (entry == nullptr || gn == nullptr || !entry->joinedHeard)
    {
        return;
    }
    entry->joinedHeard = false;
    gn->onGroupLeft(pszId, pszEventExtraJson);
}

void GroupEventDispatch::onGroupTxStarted(const char* pszId, const char* pszEventExtraJson)
{
    _te.submit("onGroupTxStarted", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
        deliverTxStarted(id.c_str(), x.c_str());
    });
}

// Reports the start of a transmission once until its end has been reported. The flag belongs to
// the group's entry, so groups transmitting at the same time do not affect each other.
void GroupEventDispatch::deliverTxStarted(const char* pszId, const char* pszEventExtraJson)
{
    GroupRegistry::Entry_t* entry = _groups.entryOf(pszId);
    if (entry == nullptr)
    {
        return;
    }
    // Placed before the flag test, so two starts in a row leave two signposts although the
    // subscriber hears one.
    signpost(entry->group.get(), "onGroupTxStarted");
    // Without a subscriber nobody heard the start, so the flag stays as it was.
    IGroupNotifications* gn = _events.groupSubscriber();
    if (gn == nullptr || entry->txHeard)
    {
        return;
    }
    entry->txHeard = true;
    gn->onGroupTxStarted(pszId, pszEventExtraJson);
}

void GroupEventDispatch::onGroupTxEnded(const char* pszId, const char* pszEventExtraJson)
{
    _te.submit("onGroupTxEnded", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
        deliverTxEnded(id.c_str(), x.c_str());
    });
}

// Passes an end only after a start that was heard, and clears the flag so that the next start is
// reported again. For start, start, end, end the subscriber gets one start and one end, while four
// signposts are left.
void GroupEventDispatch::deliverTxEnded(const char* pszId, const char* pszEventExtraJson)
{
    GroupRegistry::Entry_t* entry = _groups.entryOf(pszId);
    if (entry == nullptr)
    {
        return;
    }
    signpost(entry->group.get(), "onGroupTxEnded");
    IGroupNotifications* gn = _events.groupSubscriber();
    // An end that nobody can hear does not clear the flag, just as an unheard start does not set
    // it.
    if (gn == nullptr || !entry->txHeard)
    {
        return;
    }
    entry->txHeard = false;
    gn->onGroupTxEnded(pszId, pszEventExtraJson);
}

// Posted without a signpost and without touching the transmit flag, so whether a following end
// event is heard still depends only on the start before it.
void GroupEventDispatch::onGroupTxFailed(const char* pszId, const char* pszEventExtraJson)
{
    postStateEvent("onGroupTxFailed", pszId, pszEventExtraJson, &IGroupNotifications::onGroupTxFailed, false);
}

// Being displaced by a higher priority is reported on its own; the flag is left for the
// transmit-ended event to clear.
void GroupEventDispatch::onGroupTxUsurpedByPriority(const char* pszId, const char* pszEventExtraJson)
{
    postStateEvent("onGroupTxUsurpedByPriority", pszId, pszEventExtraJson,
                   &IGroupNotifications::onGroupTxUsurpedByPriority, false);
}

// Also leaves the transmit flag as it is: this event tells the reason, and the end of the
// transmission is a separate event.
void GroupEventDispatch::onGroupMaxTxTimeExceeded(const char* pszId, const char* pszEventExtraJson)
{
    postStateEvent("onGroupMaxTxTimeExceeded", pszId, pszEventExtraJson,
                   &IGroupNotifications::onGroupMaxTxTimeExceeded, false);
}

// Receive events are marked with a signpost but have no flag in the entry, so each repeat reaches
// the subscriber, unlike transmit starts and ends.
void GroupEventDispatch::onGroupRxStarted(const char* pszId, const char* pszEventExtraJson)
{
    postStateEvent("onGroupRxStarted", pszId, pszEventExtraJson, &IGroupNotifications::onGroupRxStarted, true);
}

void GroupEventDispatch::onGroupRxEnded(const char* pszId, const char* pszEventExtraJson)
{
    postStateEvent("onGroupRxEnded", pszId, pszEventExtraJson, &IGroupNotifications::onGroupRxEnded, true);
}

// The four mute and unmute events pass straight through as well: muting twice is reported twice,
// and nothing here remembers the current state.
void GroupEventDispatch::onGroupRxMuted(const char* pszId, const char* pszEventExtraJson)
{
    postStateEvent("onGroupRxMuted", pszId, pszEventExtraJson, &IGroupNotifications::onGroupRxMuted, true);
}

void GroupEventDispatch::onGroupRxUnmuted(const char* pszId, const char* pszEventExtraJson)
{
    postStateEvent("onGroupRxUnmuted", pszId, pszEventExtraJson, &IGroupNotifications::onGroupRxUnmuted, true);
}

void GroupEventDispatch::onGroupTxMuted(const char* pszId, const char* pszEventExtraJson)
{
    postStateEvent("onGroupTxMuted", pszId, pszEventExtraJson, &IGroupNotifications::onGroupTxMuted, true);
}

void GroupEventDispatch::onGroupTxUnmuted(const char* pszId, const char* pszEventExtraJson)
{
    postStateEvent("onGroupTxUnmuted", pszId, pszEventExtraJson, &IGroupNotifications::onGroupTxUnmuted, true);
}

// The talker list travels as JSON text and is copied with the id, so the caller may reuse its
// buffer as soon as this returns.
void GroupEventDispatch::onGroupRxSpeakersChanged(const char* pszId, const char* pszGroupTalkerJson,
                                                  const char* pszEventExtraJson)
{
    postForGroup("onGroupRxSpeakersChanged", pszId, pszGroupTalkerJson, pszEventExtraJson,
                 &IGroupNotifications::onGroupRxSpeakersChanged);
}

// Written out instead of using the shared helper, because the count does not fit the member
// pointer types. It is captured by value, so the subscriber gets the count as it was when the
// event was raised, even if the membership has changed since.
void GroupEventDispatch::onGroupMembershipCountChanged(const char* pszId, size_t newCount, const char* pszEventExtraJson)
{
    _te.submit("onGroupMembershipCountChanged", [this, id = copyOf(pszId), newCount, x = copyOf(pszEventExtraJson)]() {
        if (_groups.find(id.c_str()) == nullptr)
        {
            return;
        }
        IGroupNotifications* gn = _events.groupSubscriber();
        if (gn != nullptr)
        {
            gn->onGroupMembershipCountChanged(id.c_str(), newCount, x.c_str());
        }
    });
}

// Both levels are captured by value and passed on unchanged; no range is enforced here. Each
// change is posted as a task of its own, so quick successive changes are delivered one by one and
// not merged.
void GroupEventDispatch::onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc,
                                                const char* pszEventExtraJson)
{
    _te.submit("onGroupRxVolumeChanged",
               [this, id = copyOf(pszId), leftLevelPerc, rightLevelPerc, x = copyOf(pszEventExtraJson)]() {
                   if (_groups.find(id.c_str()) == nullptr)
                   {
                       return;
                   }
                   IGroupNotifications* gn = _events.groupSubscriber();
                   if (gn != nullptr)
                   {
                       gn->onGroupRxVolumeChanged(id.c_str(), leftLevelPerc, rightLevelPerc, x.c_str());
                   }
               });
}

void GroupEventDispatch::onGroupRxDtmf(const char* pszId, const char* pszDtmfJson, const char* pszEventExtraJson)
{
    postForGroup("onGroupRxDtmf", pszId, pszDtmfJson, pszEventExtraJson, &IGroupNotifications::onGroupRxDtmf);
}

// The three node events share one helper and differ only in the name that is logged and the
// subscriber method that is called. Nothing here tracks known nodes, so repeats are passed on.
void GroupEventDispatch::onGroupNodeDiscovered(const char* pszId, const char* pszNodeJson, const char* pszEventExtraJson)
{
    postNodeEvent("onGroupNodeDiscovered", pszId, pszNodeJson, pszEventExtraJson,
                  &IGroupNotifications::onGroupNodeDiscovered);
}

void GroupEventDispatch::onGroupNodeRediscovered(const char* pszId, const char* pszNodeJson,
                                                 const char* pszEventExtraJson)
{
    postNodeEvent("onGroupNodeRediscovered", pszId, pszNodeJson, pszEventExtraJson,
                  &IGroupNotifications::onGroupNodeRediscovered);
}

void GroupEventDispatch::onGroupNodeUndiscovered(const char* pszId, const char* pszNodeJson,
                                                 const char* pszEventExtraJson)
{
    postNodeEvent("onGroupNodeUndiscovered", pszId, pszNodeJson, pszEventExtraJson,
                  &IGroupNotifications::onGroupNodeUndiscovered);
}

void GroupEventDispatch::onGroupBlobSent(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupBlobSent", pszId, pszEventExtraJson, &IGroupNotifications::onGroupBlobSent);
}

void GroupEventDispatch::onGroupBlobSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupBlobSendFailed", pszId, pszEventExtraJson, &IGroupNotifications::onGroupBlobSendFailed);
}

// The bytes are copied before the task is posted, since the caller's buffer need not outlive this
// call. The task holds them through a shared pointer, so copying the task does not copy the blob.
void GroupEventDispatch::onGroupBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob,
                                             size_t blobSize, const char* pszEventExtraJson)
{
    _te.submit("onGroupBlobReceived", [this, id = copyOf(pszId), j = copyOf(pszBlobInfoJson),
                                       b = copyBytes(pbBlob, blobSize), x = copyOf(pszEventExtraJson)]() {
        // The size is taken from the copy, so a null buffer raised with a nonzero size arrives as
        // zero bytes.
        deliverBlobReceived(id.c_str(), j.c_str(), b->data(), b->size(), x.c_str());
    });
}

// Filters a received blob before the application sees it: the group must be registered, the blob
// info readable, and the blob not meant for another node.
void GroupEventDispatch::deliverBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob,
                                             size_t blobSize, const char* pszEventExtraJson)
{
    LOG_D(TAG, "onGroupBlobReceived: %s", pszId);
    if (_groups.find(pszId) == nullptr)
    {
        LOG_E(TAG, "onGroupBlobReceived: %s for an unknown group!", pszId);
        return;
    }
    ConfigurationObjects::BlobInfo bi;
    // The empty text, which also stands for a null one after the copy, is refused before parsing.
    // Without readable info the target is unknown, so the blob is dropped.
    if (pszBlobInfoJson[0] == 0 || !bi.deserialize(pszBlobInfoJson))
    {
        LOG_W(TAG, "onGroupBlobReceived: %s cannot deserialize blob info", pszId);
        return;
    }
    // A blob that names no target is meant for everyone in the group and skips the node
    // comparison.
    if (!bi.target.empty())
    {
        _SonvekNodeId_t target = {};
        // Dropped only if the target parses, is not the null id and differs from this node's id.
        // With this node as N, a blob for N is delivered, one for M is dropped, and one whose
        // target is the null id or cannot be parsed is delivered.
        if (Utils::nodeIdFromString(bi.target.c_str(), &target) && !Utils::isNullNodeId(&target) &&
            Utils::compareNodeId(&target, &_settings.binaryNodeId()) != 0)
        {
            return;
        }
    }
    IGroupNotifications* gn = _events.groupSubscriber();
    if (gn != nullptr)
    {
        // The subscriber gets the info text as it was received, not one rebuilt from the parsed
        // object.
        gn->onGroupBlobReceived(pszId, pszBlobInfoJson, pbBlob, blobSize, pszEventExtraJson);
    }
}

void GroupEventDispatch::onGroupRtpSent(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupRtpSent", pszId, pszEventExtraJson, &IGroupNotifications::onGroupRtpSent);
}

void GroupEventDispatch::onGroupRtpSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupRtpSendFailed", pszId, pszEventExtraJson, &IGroupNotifications::onGroupRtpSendFailed);
}

// Follows the blob path up to the group check, but the header text is neither parsed nor required:
// an empty header is passed on as it is, and there is no target to compare.
void GroupEventDispatch::onGroupRtpReceived(const char* pszId, const char* pszRtpHeaderJson, const uint8_t* pbPayload,
                                            size_t payloadSize, const char* pszEventExtraJson)
{
    _te.submit("onGroupRtpReceived", [this, id = copyOf(pszId), j = copyOf(pszRtpHeaderJson),
                                      b = copyBytes(pbPayload, payloadSize), x = copyOf(pszEventExtraJson)]() {
        // Logged before the group is looked up, so packets that are dropped show up in the debug
        // log too.
        LOG_D(TAG, "onGroupRtpReceived: %s", id.c_str());
        if (_groups.find(id.c_str()) == nullptr)
        {
            LOG_E(TAG, "onGroupRtpReceived: %s for an unknown group!", id.c_str());
            return;
        }
        IGroupNotifications* gn = _events.groupSubscriber();
        if (gn != nullptr)
        {
            // The payload pointer belongs to the task's copy, so a subscriber that needs the bytes
            // after its callback has to copy them.
            gn->onGroupRtpReceived(id.c_str(), j.c_str(), b->data(), b->size(), x.c_str());
        }
    });
}

void GroupEventDispatch::onGroupRawSent(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupRawSent", pszId, pszEventExtraJson, &IGroupNotifications::onGroupRawSent);
}

void GroupEventDispatch::onGroupRawSendFailed(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupRawSendFailed", pszId, pszEventExtraJson, &IGroupNotifications::onGroupRawSendFailed);
}

// Raw data comes without a describing text, so the only condition for delivery is that the group
// is registered. As with the other received data, the bytes live only as long as the task that
// holds them.
void GroupEventDispatch::onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize,
                                            const char* pszEventExtraJson)
{
    _te.submit("onGroupRawReceived",
               [this, id = copyOf(pszId), b = copyBytes(pbRaw, rawSize), x = copyOf(pszEventExtraJson)]() {
                   LOG_D(TAG, "onGroupRawReceived: %s", id.c_str());
                   if (_groups.find(id.c_str()) == nullptr)
                   {
                       LOG_E(TAG, "onGroupRawReceived: %s for an unknown group!", id.c_str());
                       return;
                   }
                   IGroupNotifications* gn = _events.groupSubscriber();
                   if (gn != nullptr)
                   {
                       gn->onGroupRawReceived(id.c_str(), b->data(), b->size(), x.c_str());
                   }
               });
}

// The timeline events take the logged path, so a started, updated or ended event is delivered even
// if its group has left the registry by the time the task runs.
void GroupEventDispatch::onGroupTimelineEventStarted(const char* groupId, const char* pszEventJson,
                                                     const char* pszEventExtraJson)
{
    postLogged("onGroupTimelineEventStarted", groupId, pszEventJson, pszEventExtraJson,
               &IGroupNotifications::onGroupTimelineEventStarted);
}

void GroupEventDispatch::onGroupTimelineEventUpdated(const char* groupId, const char* pszEventJson,
                                                     const char* pszEventExtraJson)
{
    postLogged("onGroupTimelineEventUpdated", groupId, pszEventJson, pszEventExtraJson,
               &IGroupNotifications::onGroupTimelineEventUpdated);
}

void GroupEventDispatch::onGroupTimelineEventEnded(const char* groupId, const char* pszEventJson,
                                                   const char* pszEventExtraJson)
{
    postLogged("onGroupTimelineEventEnded", groupId, pszEventJson, pszEventExtraJson,
               &IGroupNotifications::onGroupTimelineEventEnded);
}

// The list of groomed events is written in full to the debug log as well, as the logged path does
// with every JSON text it posts.
void GroupEventDispatch::onGroupTimelineGroomed(const char* groupId, const char* pszEventListJson,
                                                const char* pszEventExtraJson)
{
    postLogged("onGroupTimelineGroomed", groupId, pszEventListJson, pszEventExtraJson,
               &IGroupNotifications::onGroupTimelineGroomed);
}

// Unlike the timeline events above, a report is delivered only while its group is registered, and
// its text is not logged here.
void GroupEventDispatch::onGroupTimelineReport(const char* pszId, const char* pszReportJson, const char* pszEventExtraJson)
{
    postForGroup("onGroupTimelineReport", pszId, pszReportJson, pszEventExtraJson,
                 &IGroupNotifications::onGroupTimelineReport);
}

void GroupEventDispatch::onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupTimelineReportFailed", pszId, pszEventExtraJson, &IGroupNotifications::onGroupTimelineReportFailed);
}

// A finished health report goes through the logged path and needs no registered group at delivery;
// the failure event below goes through the checked path and does.
void GroupEventDispatch::onGroupHealthReport(const char* groupId, const char* pszHealthReportJson,
                                             const char* pszEventExtraJson)
{
    postLogged("onGroupHealthReport", groupId, pszHealthReportJson, pszEventExtraJson,
               &IGroupNotifications::onGroupHealthReport);
}

void GroupEventDispatch::onGroupHealthReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupHealthReportFailed", pszId, pszEventExtraJson, &IGroupNotifications::onGroupHealthReportFailed);
}

// Split in the same way as the health reports: the report itself is logged and sent without a
// group lookup, its failure only for a group still in the registry.
void GroupEventDispatch::onGroupStatsReport(const char* groupId, const char* pszStatsReportJson,
                                            const char* pszEventExtraJson)
{
    postLogged("onGroupStatsReport", groupId, pszStatsReportJson, pszEventExtraJson,
               &IGroupNotifications::onGroupStatsReport);
}

void GroupEventDispatch::onGroupStatsReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupStatsReportFailed", pszId, pszEventExtraJson, &IGroupNotifications::onGroupStatsReportFailed);
}

// Both outcomes of a reconfiguration need the group's id in the registry when the task runs. They
// leave the joined and transmit flags untouched, so what the subscriber has heard so far still
// counts afterwards.
void GroupEventDispatch::onGroupReconfigured(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupReconfigured", pszId, pszEventExtraJson, &IGroupNotifications::onGroupReconfigured);
}

void GroupEventDispatch::onGroupReconfigurationFailed(const char* pszId, const char* pszEventExtraJson)
{
    postForGroup("onGroupReconfigurationFailed", pszId, pszEventExtraJson,
                 &IGroupNotifications::onGroupReconfigurationFailed);
}
