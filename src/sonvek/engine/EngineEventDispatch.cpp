// The engine's re-posting of what its groups and relay links report: every event is copied into a
// task on "engineMainQ", so subscribers and the group table are touched by that one thread only and
// events keep the order in which they were raised. A group event finds its group again when it
// runs; one whose group is gone by then is dropped.

#include "Engine.h"

#include "Group.h"
#include "ILogger.h"
#include "Leaf.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace
{
    const char* TAG = "Engine";

    // Turns null into an empty string, so tasks can call c_str() freely and subscribers get an
    // empty text in place of a null pointer.
    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }

    // Reads a numeric member as a 32-bit count, giving 0 when the key is absent, the value is not
    // a number, or j is not an object, since find then returns end(). Fractions are cut off, so
    // 42.9 gives 42, and a value above 4294967295 keeps only its low 32 bits.
    uint32_t numberAt(const nlohmann::json& j, const char* key)
    {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number())
        {
            return 0;
        }
        return static_cast<uint32_t>(it->get<int64_t>());
    }
}

// The lambda has to travel as __VA_ARGS__: the preprocessor splits at the commas in a capture
// list, as brackets do not protect them the way parentheses do, and __VA_ARGS__ puts the pieces
// back together. Every event goes out with the same priority and trailing arguments, so none is
// favoured over another.
#define SV_SUBMIT(NAME, ...) _te->submit(NAME, __VA_ARGS__, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX)


// Sets the pattern for most group events below. The init captures copy both texts on the raising
// thread, so the caller's pointers need only last for the call. The task carries the id and not a
// Group pointer, because the group may be destroyed while the task waits.
void Engine::onGroupCreated(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupCreated", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            // With no subscriber the event is lost; nothing is kept for one that is set later.
            if (_pGN != nullptr) _pGN->onGroupCreated(id.c_str(), x.c_str());
        });
}

// The subscriber hears of the failure only if the group is still in the table when the task runs,
// so code that drops a failed group must not remove it before then.
void Engine::onGroupCreateFailed(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupCreateFailed", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupCreateFailed(id.c_str(), x.c_str());
        });
}

// The lookup applies to deletion too: the group must still be in the table when this task runs.
// Removing the entry earlier silences the event.
void Engine::onGroupDeleted(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupDeleted", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupDeleted(id.c_str(), x.c_str());
        });
}

// Tells the subscriber first and then refreshes presence. The refresh does not depend on there
// being a subscriber.
void Engine::onGroupConnected(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupConnected", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            Group* group = getGroup(id.c_str());
            if (group == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupConnected(id.c_str(), x.c_str());
            // A presence group that comes up must hear the state of every group, its own included.
            if (group->getType() == ConfigurationObjects::Group::gtPresence)
            {
                // Walks the whole table, so updatePresenceForGroup must not add or remove groups
                // while this loop runs.
                for (const auto& entry : _groupsById)
                {
                    updatePresenceForGroup(entry.second->getId());
                }
            }
        });
}

void Engine::onGroupConnectFailed(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupConnectFailed", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupConnectFailed(id.c_str(), x.c_str());
        });
}

// The work sits in _internal_onGroupDisconnected so that code already on the queue can deliver the
// event without posting another task.
void Engine::onGroupDisconnected(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupDisconnected", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            _internal_onGroupDisconnected(id.c_str(), x.c_str());
        });
}

// Delivers at once on the calling thread. It reads the group table and the subscriber without a
// lock, so it may be called only on "engineMainQ". The joined flag is left alone: a disconnect
// does not count as a leave.
void Engine::_internal_onGroupDisconnected(const char* pszId, const char* pszEventExtraJson)
{
    if (getGroup(pszId) == nullptr) return;
    if (_pGN != nullptr) _pGN->onGroupDisconnected(pszId, pszEventExtraJson);
}

// Joined, joined, left, left from the group reaches the subscriber as joined, left. The flag is
// tested and set inside the task, so the main queue alone decides what counts as a repeat.
void Engine::onGroupJoined(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupJoined", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            Group* group = getGroup(id.c_str());
            // This return comes before the flag is set. A join that nobody heard leaves the flag
            // false, so the matching leave is not reported either.
            if (group == nullptr || _pGN == nullptr) return;
            // The subscriber hears joined and left alternately, however often the group repeats one.
            if (group->_stateGroupJoinedNotification) return;
            // Set before the callback, so a subscriber that calls back into the engine already
            // finds the group marked as joined.
            group->_stateGroupJoinedNotification = true;
            _pGN->onGroupJoined(id.c_str(), x.c_str());
        });
}

// Leaves the joined flag untouched, so repeated failures are each reported and a later success
// still comes through as a first join.
void Engine::onGroupJoinFailed(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupJoinFailed", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupJoinFailed(id.c_str(), x.c_str());
        });
}

void Engine::onGroupLeft(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupLeft", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            _internal_onGroupLeft(id.c_str(), x.c_str());
        });
}

// Counterpart of the onGroupJoined task: passes on a leave only if the subscriber was told of the
// join, then clears the flag so the next join is heard again. Like _internal_onGroupDisconnected
// it runs at once and belongs on "engineMainQ".
void Engine::_internal_onGroupLeft(const char* pszId, const char* pszEventExtraJson)
{
    Group* group = getGroup(pszId);
    if (group == nullptr || _pGN == nullptr || !group->_stateGroupJoinedNotification) return;
    // Cleared only after the check above has found a subscriber; with none set, the flag stays
    // true.
    group->_stateGroupJoinedNotification = false;
    _pGN->onGroupLeft(pszId, pszEventExtraJson);
}

void Engine::onGroupTimelineReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupTimelineReportFailed", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupTimelineReportFailed(id.c_str(), x.c_str());
        });
}

// Keeps the group lookup, although onGroupHealthReport, which carries the successful result, does
// without it.
void Engine::onGroupHealthReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupHealthReportFailed", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupHealthReportFailed(id.c_str(), x.c_str());
        });
}

// Follows the same split as the health pair: the failure needs a living group, the report itself
// does not.
void Engine::onGroupStatsReportFailed(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupStatsReportFailed", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupStatsReportFailed(id.c_str(), x.c_str());
        });
}

// Reports a finished change to a group that still exists; the lookup uses the id the event was
// raised with, so that id must still be the group's key in the table.
void Engine::onGroupReconfigured(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupReconfigured", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupReconfigured(id.c_str(), x.c_str());
        });
}

void Engine::onGroupReconfigurationFailed(const char* pszId, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupReconfigurationFailed", [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupReconfigurationFailed(id.c_str(), x.c_str());
        });
}

// Carries two texts, the speaker list and the event's extra detail. Both are copied, so the list
// delivered is the one at the time of the event, even if speakers have changed since.
void Engine::onGroupRxSpeakersChanged(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupRxSpeakersChanged", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupRxSpeakersChanged(id.c_str(), j.c_str(), x.c_str());
        });
}

// There is no group lookup in this task or in the updated and ended ones: a timeline event reaches
// the subscriber even if its group has gone by the time the task runs. The subscriber must
// therefore cope with an id the engine no longer knows.
void Engine::onGroupTimelineEventStarted(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "{%p} onGroupTimelineEventStarted %s, '%s'", this, pszId, pszJson);
    SV_SUBMIT("onGroupTimelineEventStarted", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
            if (_pGN != nullptr) _pGN->onGroupTimelineEventStarted(id.c_str(), j.c_str(), x.c_str());
        });
}

void Engine::onGroupTimelineEventUpdated(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "{%p} onGroupTimelineEventUpdated %s, '%s'", this, pszId, pszJson);
    SV_SUBMIT("onGroupTimelineEventUpdated", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
            if (_pGN != nullptr) _pGN->onGroupTimelineEventUpdated(id.c_str(), j.c_str(), x.c_str());
        });
}

// Because it is delivered without a lookup, an event that ends as its group is torn down is still
// reported, and a started event is not left open for want of the group.
void Engine::onGroupTimelineEventEnded(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "{%p} onGroupTimelineEventEnded %s, '%s'", this, pszId, pszJson);
    SV_SUBMIT("onGroupTimelineEventEnded", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
            if (_pGN != nullptr) _pGN->onGroupTimelineEventEnded(id.c_str(), j.c_str(), x.c_str());
        });
}

// Unlike the started, updated and ended events, a report is dropped once its group has gone.
void Engine::onGroupTimelineReport(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupTimelineReport", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupTimelineReport(id.c_str(), j.c_str(), x.c_str());
        });
}

// Delivered without a lookup, so news of groomed entries also arrives for a group that is no
// longer in the table.
void Engine::onGroupTimelineGroomed(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "{%p} onGroupTimelineGroomed %s, '%s'", this, pszId, pszJson);
    SV_SUBMIT("onGroupTimelineGroomed", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
            if (_pGN != nullptr) _pGN->onGroupTimelineGroomed(id.c_str(), j.c_str(), x.c_str());
        });
}

// Needs only the id and the copied report, so the result is passed on even when the group was
// removed after producing it.
void Engine::onGroupHealthReport(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "{%p} onGroupHealthReport %s, '%s'", this, pszId, pszJson);
    SV_SUBMIT("onGroupHealthReport", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
            if (_pGN != nullptr) _pGN->onGroupHealthReport(id.c_str(), j.c_str(), x.c_str());
        });
}

void Engine::onGroupStatsReport(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    if (g_logger) g_logger->d(TAG, "{%p} onGroupStatsReport %s, '%s'", this, pszId, pszJson);
    SV_SUBMIT("onGroupStatsReport", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
            if (_pGN != nullptr) _pGN->onGroupStatsReport(id.c_str(), j.c_str(), x.c_str());
        });
}

// Dropped with its group, like the speaker changes; the JSON is passed on as raised, without being
// parsed here.
void Engine::onGroupRxDtmf(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupRxDtmf", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupRxDtmf(id.c_str(), j.c_str(), x.c_str());
        });
}

// The count is captured by value, so the subscriber sees the figure from the moment of the event.
// Two quick changes, say to 3 and then 4, give two calls with 3 and 4, not two with the latest.
void Engine::onGroupMembershipCountChanged(const char* pszId, size_t newCount, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupMembershipCountChanged", [this, id = copyOf(pszId), newCount, x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupMembershipCountChanged(id.c_str(), newCount, x.c_str());
        });
}

// Both levels travel by value with the event and are passed on without clamping; keeping them in
// range is up to the raiser.
void Engine::onGroupRxVolumeChanged(const char* pszId, int leftLevelPerc, int rightLevelPerc, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupRxVolumeChanged", [this, id = copyOf(pszId), leftLevelPerc, rightLevelPerc,
                                         x = copyOf(pszEventExtraJson)]() {
            if (getGroup(id.c_str()) == nullptr) return;
            if (_pGN != nullptr) _pGN->onGroupRxVolumeChanged(id.c_str(), leftLevelPerc, rightLevelPerc, x.c_str());
        });
}


// Takes what it needs from the link on the calling thread: neither the Leaf nor the JSON pointer
// goes into the task, so both need only last for the call. The second parameter is ignored.
void Engine::onLeafConnecting(Leaf* l, void*, const nlohmann::json* rcd)
{
    // The level is asked for first, so the message is not built when debug logging is off.
    if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug))
    {
        g_logger->d(TAG, "{%p} onLeafConnecting %p", static_cast<void*>(this), static_cast<void*>(l));
    }
    std::string host = (l != nullptr) ? l->getHost() : std::string();
    // A null record becomes an empty text, not "null" or "{}", so a subscriber that parses it must
    // test for empty first.
    std::string extra = (rcd != nullptr) ? rcd->dump() : std::string();
    // The strings are moved into the task to spare a second copy; host and extra must not be used
    // after this statement.
    SV_SUBMIT("onLeafConnecting", [this, host = std::move(host), extra = std::move(extra)]() {
            if (_pKXN != nullptr) _pKXN->onKxLeafConnecting(host.c_str(), extra.c_str());
        });
}

// Relay events go to _pKXN and not to the group subscriber, and there is no table lookup: the
// event is delivered even if the link has gone by then.
void Engine::onLeafPausingConnectionAttempt(Leaf* l, void*, const nlohmann::json* rcd)
{
    if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug))
    {
        g_logger->d(TAG, "{%p} onLeafPausingConnectionAttempt %p", static_cast<void*>(this), static_cast<void*>(l));
    }
    std::string host = (l != nullptr) ? l->getHost() : std::string();
    std::string extra = (rcd != nullptr) ? rcd->dump() : std::string();
    SV_SUBMIT("onLeafPausingConnectionAttempt", [this, host = std::move(host), extra = std::move(extra)]() {
            if (_pKXN != nullptr) _pKXN->onKxLeafPausingConnectionAttempt(host.c_str(), extra.c_str());
        });
}

// The host text is what identifies the link to the subscriber; it is empty when the event was
// raised with a null Leaf.
void Engine::onLeafConnected(Leaf* l, void*, const nlohmann::json* rcd)
{
    if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug))
    {
        g_logger->d(TAG, "{%p} onLeafConnected %p", static_cast<void*>(this), static_cast<void*>(l));
    }
    std::string host = (l != nullptr) ? l->getHost() : std::string();
    std::string extra = (rcd != nullptr) ? rcd->dump() : std::string();
    SV_SUBMIT("onLeafConnected", [this, host = std::move(host), extra = std::move(extra)]() {
            if (_pKXN != nullptr) _pKXN->onKxLeafConnected(host.c_str(), extra.c_str());
        });
}

// The host is read before the task is posted, because a disconnected link may be destroyed before
// the queue gets to it.
void Engine::onLeafDisconnected(Leaf* l, void*, const nlohmann::json* rcd)
{
    if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug))
    {
        g_logger->d(TAG, "{%p} onLeafDisconnected %p", static_cast<void*>(this), static_cast<void*>(l));
    }
    std::string host = (l != nullptr) ? l->getHost() : std::string();
    std::string extra = (rcd != nullptr) ? rcd->dump() : std::string();
    SV_SUBMIT("onLeafDisconnected", [this, host = std::move(host), extra = std::move(extra)]() {
            if (_pKXN != nullptr) _pKXN->onKxLeafDisconnected(host.c_str(), extra.c_str());
        });
}

void Engine::onLeafRoundtripReport(Leaf* l, void*, const nlohmann::json* rcd)
{
    if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug))
    {
        g_logger->d(TAG, "{%p} onLeafRoundtripReport %p", static_cast<void*>(this), static_cast<void*>(l));
    }
    std::string host = (l != nullptr) ? l->getHost() : std::string();
    std::string extra = (rcd != nullptr) ? rcd->dump() : std::string();
    // Both figures are read from the top level of the record and here rather than in the task,
    // which no longer has the JSON object. A record of {"rtMs":42,"rating":3} gives 42 and 3; a
    // null record gives 0 for both, which the subscriber cannot tell from a measured zero.
    uint32_t ms = (rcd != nullptr) ? numberAt(*rcd, "rtMs") : 0;
    uint32_t rating = (rcd != nullptr) ? numberAt(*rcd, "rating") : 0;
    SV_SUBMIT("onLeafRoundtripReport", [this, host = std::move(host), ms, rating, extra = std::move(extra)]() {
            if (_pKXN != nullptr) _pKXN->onKxLeafRoundtripReport(host.c_str(), ms, rating, extra.c_str());
        });
}

#undef SV_SUBMIT
