// The engine's events: the callback table, one trampoline per filled slot, and the tasks on
// "bridgeSrvMainQ" that move the trackers. Every callback arrives on the engine's notification thread,
// which only copies and posts (the engine's start and stop excepted).
#include "BridgeServer.h"

#include "Log.h"
#include "SonvekInterface.h"
#include "UtilsClock.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <utility>

namespace
{
    const char* const TAG = "BridgeServer";

    // Copies the engine's text into a string of its own and takes null as empty, because building
    // a std::string from a null pointer is undefined. The posting functions call it while
    // capturing, so the copy exists before the callback returns.
    std::string textOf(const char* s)
    {
        return (s != nullptr) ? s : "";
    }

    // The status a creation-failed event's detail carries ({"<wrapper>":{"status":-9,...}}); 0 when
    // the detail does not say.
    int creationStatusOf(const std::string& detail, const char* wrapper)
    {
        // The false turns parse exceptions off: text that is not JSON gives a discarded value,
        // which is no object, so it ends in the same 0 as a detail of another shape.
        const nlohmann::json j = nlohmann::json::parse(detail, nullptr, false);
        if (!j.is_object())
        {
            return 0;
        }
        const auto w = j.find(wrapper);
        if (w == j.end() || !w->is_object())
        {
            return 0;
        }
        const auto st = w->find("status");
        // Testing the type first keeps get<int> from throwing. With wrapper "groupCreationDetail",
        // {"groupCreationDetail":{"status":-9}} gives -9, while a status written as the text "-9"
        // gives 0.
        return (st != w->end() && st->is_number_integer()) ? st->get<int>() : 0;
    }

    // The one server of the process: the table's callbacks carry no context.
    template <typename F>
    void withServer(F f)
    {
        // Loaded once, so that the null test and the call use the same pointer even if the
        // instance changes in between. With no instance the event is dropped.
        BridgeServer* bs = g_thisBridgeServerInstance.load();
        if (bs != nullptr)
        {
            // f runs before the trampoline returns, which is why the trampolines' lambdas can
            // capture their arguments by reference.
            f(bs);
        }
    }
}

void BridgeServer::registerCallbacks()
{
    SonvekEvents_t events;
    // Has to come before the assignments: it leaves a slot not named below null instead of holding
    // whatever was on the stack.
    memset(&events, 0, sizeof(events));
    events.PFN_SONVEK_ENGINE_STARTED = on_SONVEK_ENGINE_STARTED;
    events.PFN_SONVEK_ENGINE_STOPPED = on_SONVEK_ENGINE_STOPPED;
    events.PFN_SONVEK_GROUP_CREATED = on_SONVEK_GROUP_CREATED;
    events.PFN_SONVEK_GROUP_CREATE_FAILED = on_SONVEK_GROUP_CREATE_FAILED;
    events.PFN_SONVEK_GROUP_DELETED = on_SONVEK_GROUP_DELETED;
    events.PFN_SONVEK_GROUP_CONNECTED = on_SONVEK_GROUP_CONNECTED;
    events.PFN_SONVEK_GROUP_CONNECT_FAILED = on_SONVEK_GROUP_CONNECT_FAILED;
    events.PFN_SONVEK_GROUP_DISCONNECTED = on_SONVEK_GROUP_DISCONNECTED;
    events.PFN_SONVEK_GROUP_JOINED = on_SONVEK_GROUP_JOINED;
    events.PFN_SONVEK_GROUP_JOIN_FAILED = on_SONVEK_GROUP_JOIN_FAILED;
    events.PFN_SONVEK_GROUP_LEFT = on_SONVEK_GROUP_LEFT;
    events.PFN_SONVEK_BRIDGE_CREATED = on_SONVEK_BRIDGE_CREATED;
    events.PFN_SONVEK_BRIDGE_CREATE_FAILED = on_SONVEK_BRIDGE_CREATE_FAILED;
    events.PFN_SONVEK_BRIDGE_DELETED = on_SONVEK_BRIDGE_DELETED;
    events.PFN_SONVEK_GROUP_STATS_REPORT = on_SONVEK_GROUP_STATS_REPORT;
    events.PFN_SONVEK_GROUP_STATS_REPORT_FAILED = on_SONVEK_GROUP_STATS_REPORT_FAILED;
    sonvekRegisterEventCallbacks(&events);
}

// ---- trampolines -----------------------------------------------------------------------------------

#define SV_BRIDGE_EVENT_TRAMPOLINE(slot, handler)                                                  \
    void BridgeServer::on_##slot(const char* pId, const char* eventExtraJson)                      \
    {                                                                                              \
        withServer([&](BridgeServer* bs) { bs->handler(pId, eventExtraJson); });                   \
    }

// Each line defines the function registerCallbacks puts in the slot of that name:
// SONVEK_GROUP_CREATED gives on_SONVEK_GROUP_CREATED, which passes both pointers to
// onGroupCreated. A further event with the same two arguments needs a line here as well as its
// slot in the table.
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_GROUP_CREATED, onGroupCreated)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_GROUP_CREATE_FAILED, onGroupCreateFailed)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_GROUP_DELETED, onGroupDeleted)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_GROUP_CONNECTED, onGroupConnected)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_GROUP_CONNECT_FAILED, onGroupConnectFailed)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_GROUP_DISCONNECTED, onGroupDisconnected)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_GROUP_JOINED, onGroupJoined)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_GROUP_JOIN_FAILED, onGroupJoinFailed)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_GROUP_LEFT, onGroupLeft)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_BRIDGE_CREATED, onBridgeCreated)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_BRIDGE_CREATE_FAILED, onBridgeCreateFailed)
SV_BRIDGE_EVENT_TRAMPOLINE(SONVEK_BRIDGE_DELETED, onBridgeDeleted)

#undef SV_BRIDGE_EVENT_TRAMPOLINE

void BridgeServer::on_SONVEK_ENGINE_STARTED(const char* eventExtraJson)
{
    // Written out because the macro's functions take an id and the engine's own events have none.
    withServer([&](BridgeServer* bs) { bs->onEngineStarted(eventExtraJson); });
}

void BridgeServer::on_SONVEK_ENGINE_STOPPED(const char* eventExtraJson)
{
    withServer([&](BridgeServer* bs) { bs->onEngineStopped(eventExtraJson); });
}

void BridgeServer::on_SONVEK_GROUP_STATS_REPORT(const char* pId, const char* statsReportJson,
                                                const char* eventExtraJson)
{
    withServer([&](BridgeServer* bs) { bs->onGroupStatsReport(pId, statsReportJson, eventExtraJson); });
}

// Does nothing, so a failed statistics query leaves the tracker's counters and state as they were.
void BridgeServer::on_SONVEK_GROUP_STATS_REPORT_FAILED(const char* /*pId*/, const char* /*eventExtraJson*/)
{
}

// ---- the engine's start and stop, on the notification thread ---------------------------------------

int BridgeServer::nullSpeakerIn(const char* devicesJson)
{
    ConfigurationObjects::ListOfAudioDeviceDescriptor devices;
    // The null test comes first, so deserialize never gets a null pointer. A list that cannot be
    // read gives the same -1 as one without the speaker.
    if (devicesJson == nullptr || !devices.deserialize(devicesJson))
    {
        return -1;
    }
    for (const ConfigurationObjects::AudioDeviceDescriptor& d : devices.list)
    {
        // The name alone is not enough: an input device of the same name must not be taken for a
        // speaker. The first match wins.
        if (d.name == NULL_SPEAKER_NAME && d.direction == ConfigurationObjects::AudioDeviceDescriptor::dirOutput)
        {
            return d.deviceId;
        }
    }
    return -1;
}

// Runs in the callback itself, so it touches only the two members published here and no tracker;
// trackers belong to the tasks on the queue. checkOnGroups later reads the device ID for each
// group it creates.
void BridgeServer::onEngineStarted(const char* /*eventExtraJson*/)
{
    LOG_D(TAG, "onEngineStarted");
    const int found = nullSpeakerIn(sonvekGetAudioDevices());
    // Published before the engine counts as started, so that no pass sees -1 for a speaker that exists.
    _deviceIdOfNullSpeaker = found;
    _engineStarted = true;
    LOG_D(TAG, "onEngineStarted null speaker device ID is %d", found);
}

void BridgeServer::onEngineStopped(const char* /*eventExtraJson*/)
{
    LOG_D(TAG, "onEngineStopped");
    // Cleared before the signal, so that a thread woken by it already reads the engine as stopped.
    // Neither step goes through the queue, so the signal does not depend on a task being accepted.
    _engineStarted = false;
    _engineStoppedSignal.notify();
}

// ---- group and bridge events, posted --------------------------------------------------------------

void BridgeServer::postGroupEvent(const char* taskName, const char* pId, void (BridgeServer::*task)(GroupTracker& t))
{
    // A refused task (the queue stopping) loses the event: the server is going away.
    _te.submit(taskName, [this, id = textOf(pId), task] {
        // A tracker already gone (removed, or never this server's) takes no event, and no event
        // brings one back.
        GroupTracker* t = getTracker(id.c_str());
        if (t != nullptr)
        {
            (this->*task)(*t);
        }
    });
}

// The bridge counterpart of postGroupEvent: the id is copied on the notification thread, and task,
// a pointer to a member function, is called on the queue with the tracker that has that id by
// then.
void BridgeServer::postBridgeEvent(const char* taskName, const char* pId, void (BridgeServer::*task)(BridgeTracker& t))
{
    _te.submit(taskName, [this, id = textOf(pId), task] {
        // Looked up only when the task runs: checkOnBridges may have erased the tracker while the
        // event waited, and a pointer taken at posting time could dangle.
        BridgeTracker* t = getBridge(id.c_str());
        if (t != nullptr)
        {
            (this->*task)(*t);
        }
    });
}

// The handlers from here on are the notification thread's half of an event. They change no state
// themselves; the member function they name, here groupCreated, does that later on the queue.
void BridgeServer::onGroupCreated(const char* pId, const char*)
{
    postGroupEvent("onGroupCreated", pId, &BridgeServer::groupCreated);
}

// Posts its own task because postGroupEvent carries nothing but the id, and here the detail has to
// travel along.
void BridgeServer::onGroupCreateFailed(const char* pId, const char* eventExtraJson)
{
    // The engine's own line says why; this one carries the status the event gives.
    _te.submit("onGroupCreateFailed", [this, id = textOf(pId), eej = textOf(eventExtraJson)] {
        GroupTracker* t = getTracker(id.c_str());
        if (t != nullptr)
        {
            // The detail is parsed inside the task, which leaves the notification thread with only
            // the copying. A detail without a status still marks the tracker as failed, with 0 in
            // the log.
            groupCreateFailed(*t, creationStatusOf(eej, "groupCreationDetail"));
        }
    });
}

void BridgeServer::onGroupDeleted(const char* pId, const char*)
{
    postGroupEvent("onGroupDeleted", pId, &BridgeServer::groupDeleted);
}

void BridgeServer::onGroupConnected(const char* pId, const char*)
{
    postGroupEvent("onGroupConnected", pId, &BridgeServer::groupConnected);
}

void BridgeServer::onGroupConnectFailed(const char* pId, const char*)
{
    postGroupEvent("onGroupConnectFailed", pId, &BridgeServer::groupConnectFailed);
}

void BridgeServer::onGroupDisconnected(const char* pId, const char*)
{
    postGroupEvent("onGroupDisconnected", pId, &BridgeServer::groupDisconnected);
}

void BridgeServer::onGroupJoined(const char* pId, const char*)
{
    postGroupEvent("onGroupJoined", pId, &BridgeServer::groupJoined);
}

void BridgeServer::onGroupJoinFailed(const char* pId, const char*)
{
    postGroupEvent("onGroupJoinFailed", pId, &BridgeServer::groupJoinFailed);
}

void BridgeServer::onGroupLeft(const char* pId, const char*)
{
    postGroupEvent("onGroupLeft", pId, &BridgeServer::groupLeft);
}

void BridgeServer::onBridgeCreated(const char* pId, const char*)
{
    postBridgeEvent("onBridgeCreated", pId, &BridgeServer::bridgeCreated);
}

// Same path as onGroupCreateFailed, but the status sits under another key:
// {"bridgeCreationDetail":{"status":-9}} gives -9, and the group's key would give 0 here.
void BridgeServer::onBridgeCreateFailed(const char* pId, const char* eventExtraJson)
{
    _te.submit("onBridgeCreateFailed", [this, id = textOf(pId), eej = textOf(eventExtraJson)] {
        BridgeTracker* t = getBridge(id.c_str());
        if (t != nullptr)
        {
            bridgeCreateFailed(*t, creationStatusOf(eej, "bridgeCreationDetail"));
        }
    });
}

void BridgeServer::onBridgeDeleted(const char* pId, const char*)
{
    postBridgeEvent("onBridgeDeleted", pId, &BridgeServer::bridgeDeleted);
}

void BridgeServer::onGroupStatsReport(const char* pId, const char* statsReportJson, const char*)
{
    _te.submit("onGroupStatsReport", [this, id = textOf(pId), srj = textOf(statsReportJson)] {
        GroupTracker* t = getTracker(id.c_str());
        if (t == nullptr)
        {
            return;
        }
        // The time is that of the task, not of the callback, so a report that waited in the queue
        // is stamped later than it arrived.
        t->storeStatsReport(srj, Utils::getWallclockMs());
        LOG_D(TAG, "onGroupStatsReport : '%s', '%s'", t->_id.c_str(), srj.c_str());
    });
}

void BridgeServer::onGroupStatsReportFailed(const char*, const char*)
{
}

// ---- the tasks, on "bridgeSrvMainQ" ----------------------------------------------------------------

void BridgeServer::groupCreated(GroupTracker& t)
{
    LOG_D(TAG, "onGroupCreated : '%s'", t._id.c_str());
    // Set before the request, so that a refused join can replace it with tsError; set afterwards,
    // it would wipe the error out.
    t._state = GroupTracker::tsJoining;
    const int rc = sonvekJoinGroup(t._id.c_str());
    // OK means only that the request was taken. Whether the group joined arrives as an event of
    // its own, handled by groupJoined or groupJoinFailed.
    if (rc != SONVEK_RESULT_OK)
    {
        LOG_E(TAG, "sonvekJoinGroup faled for : '%s' with code %d", t._id.c_str(), rc);
        t._state = GroupTracker::tsError;
    }
}

void BridgeServer::groupCreateFailed(GroupTracker& t, int status)
{
    LOG_E(TAG, "onGroupCreateFailed : '%s' with status %d", t._id.c_str(), status);
    // The status goes to the log only. checkOnGroups creates trackers that are in tsNone or marked
    // for recreation, so tsError alone does not lead to another attempt.
    t._state = GroupTracker::tsError;
}

void BridgeServer::groupDeleted(GroupTracker& t)
{
    LOG_D(TAG, "onGroupDeleted : '%s'", t._id.c_str());
    // When checkOnGroups recreates a group, it sets tsCreating and this event's task may run after
    // that pass. The state then reads tsDeleted until the created event moves it to tsJoining.
    t._state = GroupTracker::tsDeleted;
}

void BridgeServer::groupConnected(GroupTracker& t)
{
    LOG_D(TAG, "onGroupConnected : '%s'", t._id.c_str());
    // Set whatever the state was before, as in the other event tasks: the last event handled
    // decides. A group that lost its connection, or failed to connect, therefore becomes OK again
    // with the next connected event.
    t._state = GroupTracker::tsOk;
}

void BridgeServer::groupConnectFailed(GroupTracker& t)
{
    LOG_E(TAG, "onGroupConnectFailed : '%s'", t._id.c_str());
    t._state = GroupTracker::tsError;
}

void BridgeServer::groupDisconnected(GroupTracker& t)
{
    LOG_D(TAG, "onGroupDisconnected : '%s'", t._id.c_str());
    // groupJoined sets this state too, so the state number in the status report does not tell a
    // lost connection from one not yet made.
    t._state = GroupTracker::tsDisconnected;
}

void BridgeServer::groupJoined(GroupTracker& t)
{
    // Joined is not yet connected: only the connected event makes a group OK.
    LOG_D(TAG, "onGroupJoined : '%s'", t._id.c_str());
    t._state = GroupTracker::tsDisconnected;
}

void BridgeServer::groupJoinFailed(GroupTracker& t)
{
    LOG_E(TAG, "onGroupJoinFailed : '%s'", t._id.c_str());
    t._state = GroupTracker::tsError;
}

void BridgeServer::groupLeft(GroupTracker& t)
{
    LOG_D(TAG, "onGroupLeft : '%s'", t._id.c_str());
    // Only the state changes; the tracker stays in its map and goes on taking events.
    t._state = GroupTracker::tsLeft;
}

void BridgeServer::bridgeCreated(BridgeTracker& t)
{
    LOG_D(TAG, "onBridgeCreated : '%s'", t._id.c_str());
    // A bridge has no join or connect step, so the created event alone makes it OK, where a group
    // has to wait for connected.
    t._state = BridgeTracker::tsOk;
}

void BridgeServer::bridgeCreateFailed(BridgeTracker& t, int status)
{
    LOG_D(TAG, "onBridgeCreateFailed : '%s' with status %d", t._id.c_str(), status);
    // As with groups, checkOnBridges does not try again because of tsError; the bridge has to be
    // marked for recreation first.
    t._state = BridgeTracker::tsError;
}

void BridgeServer::bridgeDeleted(BridgeTracker& t)
{
    LOG_D(TAG, "onBridgeDeleted : '%s'", t._id.c_str());
    // A bridge deleted for good was erased in the pass that asked for it, so a tracker found here
    // is usually one being recreated; its created event then sets tsOk.
    t._state = BridgeTracker::tsDeleted;
}
