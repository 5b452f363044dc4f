/*
 * Decides which bridges may exist and turns the accepted ones into forwarding targets on the
 * groups. A creation is queued, its document checked, its loops judged, and the bridge stored
 * before the wiring is rebuilt; a deletion removes the bridge and rewires likewise. The same
 * checks serve creationRefusals, which tries out a list of documents without making bridges, while
 * groupRefusal asks the reverse question: whether a new group would upset the bridges already
 * there. The bridge map has no lock of its own: work on it belongs on the main queue.
 */
#include "BridgeRegistry.h"

#include "Bridge.h"
#include "EngineEvents.h"
#include "EngineHostHooks.h"
#include "EngineText.h"
#include "Group.h"
#include "GroupRegistry.h"
#include "IBridgeNotifications.h"
#include "Log.h"
#include "QueueAssert.h"

#include <strings.h>

#include <algorithm>
#include <set>
#include <vector>

using EngineText::copyOf;

namespace
{
    constexpr const char* TAG = "Engine";

    constexpr size_t MIN_BRIDGE_GROUPS = 2;
    constexpr size_t MAX_BRIDGE_GROUPS = 128;

    // The first group listed again at a later place, letter case ignored; empty when none is.
    std::string duplicateGroup(const std::vector<std::string>& groups)
    {
        // Each pair is compared once and the earlier spelling is returned: "Ops", "lab", "OPS"
        // gives "Ops". The size check runs before this, so at most 128 names, or 8128 pairs, are
        // compared.
        for (size_t i = 0; i < groups.size(); i++)
        {
            for (size_t j = i + 1; j < groups.size(); j++)
            {
                if (strcasecmp(groups[i].c_str(), groups[j].c_str()) == 0)
                {
                    return groups[i];
                }
            }
        }
        return std::string();
    }
}

BridgeRegistry::BridgeRegistry(TaskExecutor& mainQueue, GroupRegistry& groups, EngineEvents& events)
    : _te(mainQueue), _groups(groups), _events(events)
{
}

BridgeRegistry::~BridgeRegistry() = default;

// The pointer is borrowed: no reference is added for the caller, and deleting the bridge drops the
// registry's own. Ids match exactly here, unlike the group names inside a bridge.
Bridge* BridgeRegistry::getBridge(const char* pszId)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (pszId == nullptr)
    {
        return nullptr;
    }
    auto it = _bridgesById.find(pszId);
    return (it != _bridgesById.end()) ? it->second.get() : nullptr;
}

void BridgeRegistry::createBridge(const char* pszJsonConfiguration)
{
    logArguments("void Engine::createBridge(const char *)", "Bridge",
                 (pszJsonConfiguration != nullptr) ? pszJsonConfiguration : "");
    // The task owns a copy of the text, since the caller's pointer may be gone by the time it
    // runs.
    _te.submit("createBridge", [this, json = copyOf(pszJsonConfiguration)]() { runCreateBridge(json); });
}

// Stops at the first rule broken and describes it in `refusal`. Whether an id is taken is asked
// through `exists`, so the same checks run against the live bridges or against a list being tried
// out.
bool BridgeRegistry::readBridgeDocument(const std::string& json, const Exists_t& exists,
                                        ConfigurationObjects::Bridge& document, std::string& id, Bcd& detail,
                                        Refusal_t& refusal)
{
    if (json.empty())
    {
        refusal = Refusal_t{Bcd::csNoJson, "createBridge/empty configuration", "the document is empty"};
        return false;
    }
    if (!document.deserialize(json.c_str()))
    {
        refusal = Refusal_t{Bcd::csInvalidJson, "createBridge/invalid configuration",
                            "the document cannot be read as a bridge"};
        return false;
    }

    // Refusals can name the bridge from here on; the two above leave `id` as the caller passed it,
    // which makes it empty in runCreateBridge's failure event.
    id = document.id;
    const std::string named = "bridge '" + id + "'";
    if (exists(id))
    {
        refusal = Refusal_t{Bcd::csAlreadyExists, "createBridge/duplicate bridge", named + " exists already"};
        return false;
    }
    detail.id = id;

    const size_t n = document.groups.size();
    const std::string lists = named + " lists " + std::to_string(n) + (n == 1 ? " group" : " groups");
    // Both limits are inclusive: 2 and 128 groups pass, 1 and 129 are refused.
    if (n < MIN_BRIDGE_GROUPS)
    {
        refusal = Refusal_t{Bcd::csInsufficientGroups, "createBridge/insufficient groups",
                            lists + "; a bridge joins at least " + std::to_string(MIN_BRIDGE_GROUPS)};
        return false;
    }
    if (n > MAX_BRIDGE_GROUPS)
    {
        refusal = Refusal_t{Bcd::csTooManyGroups, "createBridge/too many groups",
                            lists + "; a bridge joins at most " + std::to_string(MAX_BRIDGE_GROUPS)};
        return false;
    }
    const std::string twice = duplicateGroup(document.groups);
    if (!twice.empty())
    {
        refusal = Refusal_t{Bcd::csDuplicateGroup, "createBridge/duplicate group",
                            named + " lists the group '" + twice + "' twice (letter case ignored)"};
        return false;
    }
    return true;
}

// Translates the judge's verdict into a status and a log line. The judge must already hold the
// bridges to compare with, and this does not add the new one to it; the callers decide that.
bool BridgeRegistry::judgeLoops(BridgeTopology::Judge& judge, const ConfigurationObjects::Bridge& document,
                                Refusal_t& refusal)
{
    const std::string named = "bridge '" + document.id + "'";
    std::string why;
    switch (judge.judge(document.groups, &why))
    {
        case BridgeTopology::Judge::vAccepted:
            return true;
        case BridgeTopology::Judge::vTwins:
            refusal = Refusal_t{Bcd::csDuplicateGroup, "createBridge/duplicate group", named + " joins " + why};
            return false;
        case BridgeTopology::Judge::vLoop:
            refusal = Refusal_t{Bcd::csLocalLoopDetected, "createBridge/local loop detected",
                                named + " would close a loop with the other bridges"};
            return false;
        case BridgeTopology::Judge::vLoopThroughTwins:
            refusal = Refusal_t{Bcd::csLocalLoopDetected, "createBridge/local loop detected",
                                named + " would close a loop with the other bridges through " + why};
            return false;
    }
    // Reached only by a verdict outside the cases above, which counts as accepted.
    return true;
}

BridgeTopology::Groups BridgeRegistry::registeredGroups(const ConfigurationObjects::Group* newcomer) const
{
    // In the registry's own order, which the wiring's letter-case fallback walks too; a group about
    // to be made is found by its exact id before any other, as the wiring will find it.
    BridgeTopology::Groups groups;
    if (newcomer != nullptr)
    {
        groups.add(newcomer->id, *newcomer);
    }
    for (const auto& entry : _groups.entries())
    {
        groups.add(entry.first, entry.second.group->getConfiguration());
    }
    return groups;
}

// Says why the group may not be made, or returns empty text when nothing speaks against it. Two
// cheap exits come first, no bridges and no meeting endpoints; after them the bridges are judged
// again as if the group were registered.
std::string BridgeRegistry::groupRefusal(const ConfigurationObjects::Group& document) const
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (_bridgesById.empty())
    {
        return std::string();
    }
    // The registered groups and bridges close no loop: only a group that meets one of them can.
    // Every group is read before any is compared: a socket bound to the IPv4 any address takes in
    // the groups the others join. Host names are looked up together.
    GroupEndpoints::Machine machine = GroupEndpoints::Machine::ofThisHost();
    // The newcomer goes in first, which is why endpoints[0] is its entry and the comparison starts
    // at the second one.
    std::vector<const ConfigurationObjects::Group*> all{&document};
    for (const auto& entry : _groups.entries())
    {
        all.push_back(&entry.second.group->getConfiguration());
    }
    machine.lookUpHostNames(all);
    std::vector<GroupEndpoints> endpoints;
    endpoints.reserve(all.size());
    for (const ConfigurationObjects::Group* g : all)
    {
        endpoints.emplace_back(*g, machine);
    }
    const GroupEndpoints& mine = endpoints[0];
    // Asked both ways round, so a meeting seen from either side counts.
    const bool meets = std::any_of(endpoints.begin() + 1, endpoints.end(), [&](const GroupEndpoints& theirs) {
        return !GroupEndpoints::meeting(mine, theirs, machine).empty() ||
               !GroupEndpoints::meeting(theirs, mine, machine).empty();
    });
    if (!meets)
    {
        return std::string();
    }
    const BridgeTopology::Groups groups = registeredGroups(&document);
    BridgeTopology::Lists_t lists;
    for (const auto& entry : _bridgesById)
    {
        lists.push_back(&entry.second->getGroups());
    }
    BridgeTopology::Judge judge(groups, lists, machine);
    // Replays the bridges one at a time: each is judged against those before it, then added for
    // those after it. Adding before judging would compare a bridge with itself.
    for (const auto& entry : _bridgesById)
    {
        const std::vector<std::string>& named = entry.second->getGroups();
        std::string why;
        switch (judge.judge(named, &why, document.id))
        {
            case BridgeTopology::Judge::vTwins:
                return "bridge '" + entry.first + "' would join " + why;
            case BridgeTopology::Judge::vLoopThroughTwins:
                return "the bridges would close a loop through " + why;
            // Verdicts that involve no twins do not refuse the group; the replay goes on with the
            // next bridge.
            default:
                break;
        }
        judge.add(named);
    }
    return std::string();
}

// Gives one entry per document, in the same order, empty where the bridge would be accepted. Order
// matters: a document is judged against the accepted ones before it, so of two valid documents
// with one id the second is refused as existing already.
std::vector<std::string> BridgeRegistry::creationRefusals(const std::vector<std::string>& jsons,
                                                          const std::vector<ConfigurationObjects::Group>& groups) const
{
    SV_ASSERT_ON_QUEUE(&_te);
    BridgeTopology::Groups known;
    for (const ConfigurationObjects::Group& g : groups)
    {
        known.add(g.id, g);
    }
    // Every bridge's groups are put into classes up front: read each document once.
    std::vector<ConfigurationObjects::Bridge> read(jsons.size());
    BridgeTopology::Lists_t lists;
    for (size_t i = 0; i < jsons.size(); i++)
    {
        // An unreadable document is merely left out here; the loop below reads it again and
        // records the refusal.
        if (!jsons[i].empty() && read[i].deserialize(jsons[i].c_str()))
        {
            lists.push_back(&read[i].groups);
        }
    }
    GroupEndpoints::Machine machine = GroupEndpoints::Machine::ofThisHost();
    BridgeTopology::Judge judge(known, lists, machine);
    std::set<std::string> made;
    // Stands in for the bridge map: an id counts as taken once its document was accepted in this
    // run.
    const Exists_t exists = [&made](const std::string& id) { return made.count(id) != 0; };
    std::vector<std::string> refusals;
    refusals.reserve(jsons.size());
    for (const std::string& json : jsons)
    {
        ConfigurationObjects::Bridge document;
        std::string id;
        Bcd detail;
        Refusal_t refusal;
        // Loops are judged only for a document that passed the other checks. A refused one reaches
        // neither the judge nor `made`, so a later document may still use its id.
        if (readBridgeDocument(json, exists, document, id, detail, refusal) && judgeLoops(judge, document, refusal))
        {
            refusals.emplace_back();
            judge.add(document.groups);
            made.insert(id);
        }
        else
        {
            refusals.push_back(refusal.line());
        }
    }
    return refusals;
}

// Runs on the main queue as the task of createBridge. Whatever the step that refuses, control
// meets at one place below, which logs the reason and tells the host.
void BridgeRegistry::runCreateBridge(const std::string& json)
{
    Bcd detail;
    detail.status = Bcd::csUndefined;
    std::string id;
    ConfigurationObjects::Bridge document;
    Refusal_t refusal;

    const Exists_t exists = [this](const std::string& bridgeId) { return _bridgesById.find(bridgeId) != _bridgesById.end(); };
    bool accepted = readBridgeDocument(json, exists, document, id, detail, refusal);
    if (accepted)
    {
        const BridgeTopology::Groups groups = registeredGroups();
        BridgeTopology::Lists_t lists;
        for (const auto& entry : _bridgesById)
        {
            lists.push_back(&entry.second->getGroups());
        }
        // The candidate's list is given to the judge along with the others, but it is not added as
        // a bridge: it is the one being judged.
        lists.push_back(&document.groups);
        GroupEndpoints::Machine machine = GroupEndpoints::Machine::ofThisHost();
        BridgeTopology::Judge judge(groups, lists, machine);
        // Existing bridges are added without being judged again, since each passed this same check
        // when it was created.
        for (const auto& entry : _bridgesById)
        {
            judge.add(entry.second->getGroups());
        }
        accepted = judgeLoops(judge, document, refusal);
    }
    RefPtr<Bridge> bridge;
    if (accepted)
    {
        bridge = RefPtr<Bridge>(new Bridge());
        Bcd::CreationStatus_t st = Bcd::csUndefined;
        // The bridge can still refuse the document itself; its status then goes to the host, and
        // its number into the log line.
        if (!bridge->configure(&document, &st))
        {
            refusal = Refusal_t{st, "createBridge/failed configuration",
                                "bridge '" + id + "' was refused with status " + std::to_string(static_cast<int>(st))};
            accepted = false;
        }
    }

    IBridgeNotifications* bn = _events.bridgeSubscriber();
    if (!accepted)
    {
        detail.status = refusal.status;
        // One line names the bridge and says why: the host's event carries only a status.
        LOG_E(TAG, "%s", refusal.line().c_str());
        if (bn != nullptr)
        {
            bn->onBridgeCreateFailed(id.c_str(), detail.serializeWrapped(-1).c_str());
        }
        return;
    }

    // Nothing is stored before this point, so a refused bridge leaves the map and the wiring
    // untouched.
    _bridgesById[id] = bridge;
    detail.status = Bcd::csOk;
    LOG_D(TAG, "createBridge/created bridge '%s'", id.c_str());
    if (bn != nullptr)
    {
        bn->onBridgeCreated(id.c_str(), detail.serializeWrapped(-1).c_str());
    }

    // Needs the bridge in the map, from which the targets are worked out. The host has already
    // been told of the creation by now.
    wireUpBridges();
}

void BridgeRegistry::deleteBridge(const char* pszId)
{
    _te.submit("deleteBridge", [this, id = copyOf(pszId)]() { deleteBridgeNow(id.c_str(), true); });
}

void BridgeRegistry::deleteAllBridges()
{
    _te.submit("deleteAllBridges", [this]() { deleteAllBridgesNow(); });
}

void BridgeRegistry::deleteAllBridgesNow()
{
    SV_ASSERT_ON_QUEUE(&_te);
    // Ids are collected first because deleteBridgeNow erases from the map, which would invalidate
    // the iterator of a loop over it.
    std::vector<std::string> ids;
    ids.reserve(_bridgesById.size());
    for (auto& entry : _bridgesById)
    {
        ids.push_back(entry.second->getId());
    }
    for (const std::string& id : ids)
    {
        deleteBridgeNow(id.c_str(), true);
    }
}

// Deletes at once instead of queueing, so the caller must be on the main queue. An unknown id is
// logged and causes no event, even when notification is allowed.
void BridgeRegistry::deleteBridgeNow(const char* pszId, bool allowNotification)
{
    SV_ASSERT_ON_QUEUE(&_te);
    // An own copy of the id, still needed for the event after the bridge has been let go.
    const std::string id = copyOf(pszId);
    auto it = _bridgesById.find(id);
    if (it == _bridgesById.end())
    {
        LOG_D(TAG, "deleteBridge/bridge '%s' not found", id.c_str());
        return;
    }
    LOG_D(TAG, "deleteBridge/deleting bridge '%s'", id.c_str());
    // The reference is moved out so that the bridge outlives its map entry until the groups have
    // been rewired without it. Erasing must come before the rewiring, or the bridge would be
    // counted again.
    RefPtr<Bridge> bridge = std::move(it->second);
    _bridgesById.erase(it);
    wireUpBridges();
    bridge.reset();
    IBridgeNotifications* bn = _events.bridgeSubscriber();
    if (allowNotification && bn != nullptr)
    {
        bn->onBridgeDeleted(id.c_str(), nullptr);
    }
}

// Sends the packet to the bridge's own members except the group it came from. The wired targets
// play no part, so groups reached through other bridges are not served here.
void BridgeRegistry::onRawPacketFromGroupToBridge(Group* group, Bridge* bridge, const uint8_t* buff, size_t buffSize)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (group == nullptr || bridge == nullptr)
    {
        return;
    }
    // Groups are found as the wiring finds them, so a bridge reaches the same groups either way.
    for (const std::string& gid : bridge->getGroups())
    {
        Group* g = findGroupForBridge(gid);
        // Names without a registered group are skipped. The source is recognised by its numeric
        // id, not by the spelling the bridge uses.
        if (g != nullptr && g->getNumericId() != group->getNumericId())
        {
            g->sendRaw(buff, buffSize, nullptr, false, false);
        }
    }
}

// Bridges name groups with the letter-case rule of their checks: an exact id wins, otherwise the
// one registered group whose id matches without regard to case.
Group* BridgeRegistry::findGroupForBridge(const std::string& id)
{
    Group* g = _groups.find(id.c_str());
    if (g != nullptr)
    {
        return g;
    }
    // With "Ops" and "OPS" both registered, "OPS" was found exactly above, while "ops" gets
    // whichever comes first in the registry's order.
    for (const auto& entry : _groups.entries())
    {
        if (strcasecmp(entry.first.c_str(), id.c_str()) == 0)
        {
            return entry.second.group.get();
        }
    }
    return nullptr;
}

// Rebuilds the targets of all groups from nothing rather than adjusting them, so a creation and a
// deletion need no separate handling.
void BridgeRegistry::wireUpBridges()
{
    SV_ASSERT_ON_QUEUE(&_te);
    const std::vector<Group*> groups = _groups.snapshotOfGroups();
    // Clearing comes before the early return: when the last bridge goes, this is what removes the
    // old targets.
    for (Group* g : groups)
    {
        g->clearBridgingTargets();
    }
    if (_bridgesById.empty())
    {
        return;
    }

    // All work objects must exist before gathering starts, since a group's lists are filled and
    // read while another group is being handled.
    for (Group* g : groups)
    {
        g->allocateBridgingWorkObject();
    }

    gatherDirectTargets();
    gatherIndirectTargets();

    for (Group* g : groups)
    {
        BridgingWorkObject* wo = g->getBridgingWorkObject();
        // Direct targets are added first. The two lists share no group, because gathering leaves
        // direct ones out of the indirect, so no target is added twice.
        for (Group* t : wo->_directs)
        {
            g->addBridgingTarget(t);
        }
        for (Group* t : wo->_indirects)
        {
            g->addBridgingTarget(t);
        }
    }
    // The lists were scratch space; the targets have been handed to the groups by now.
    for (Group* g : groups)
    {
        g->deallocateBridgingWorkObject();
    }
}

// The members of each bridge reach each other directly.
void BridgeRegistry::gatherDirectTargets()
{
    // Members not registered are passed over, so a bridge naming three groups of which two exist
    // joins those two.
    for (auto& entry : _bridgesById)
    {
        std::vector<Group*> members;
        for (const std::string& gid : entry.second->getGroups())
        {
            Group* g = findGroupForBridge(gid);
            if (g != nullptr)
            {
                members.push_back(g);
            }
        }
        for (size_t i = 0; i < members.size(); i++)
        {
            for (size_t j = 0; j < members.size(); j++)
            {
                // The second test keeps a group from becoming its own target should two names lead
                // to it. Each pair comes up twice, as (i, j) and (j, i), hence addOnce.
                if (i != j && members[i] != members[j])
                {
                    BridgingWorkObject::addOnce(members[i]->getBridgingWorkObject()->_directs, members[j]);
                    BridgingWorkObject::addOnce(members[j]->getBridgingWorkObject()->_directs, members[i]);
                }
            }
        }
    }
}

// What a group reaches through others, pass after pass from the last frontier, until a pass adds
// nothing.
void BridgeRegistry::gatherIndirectTargets()
{
    // With bridges A-B, B-C and C-D, the first pass gives A the group C through B, the second
    // gives it D through C, and the third finds nothing new. It ends because a pass repeats only
    // after a group was added, and a group is added at most once per list.
    const std::vector<Group*> groups = _groups.snapshotOfGroups();
    bool added = true;
    while (added)
    {
        added = false;
        for (Group* g : groups)
        {
            BridgingWorkObject* wo = g->getBridgingWorkObject();
            // The first pass starts from the direct targets, later ones from what the pass before
            // added, so paths already followed are not walked again.
            const std::vector<Group*> frontier = wo->_useMostRecent ? wo->_mostRecent : wo->_directs;
            std::vector<Group*> candidates;
            for (Group* f : frontier)
            {
                if (f == g)
                {
                    continue;
                }
                // Only the direct lists of other groups are read, and these no longer change, so
                // the order of groups within a pass does not affect the result.
                for (Group* c : f->getBridgingWorkObject()->_directs)
                {
                    if (!BridgingWorkObject::contains(wo->_indirects, c))
                    {
                        BridgingWorkObject::addOnce(candidates, c);
                    }
                }
            }
            wo->_mostRecent.clear();
            for (Group* c : candidates)
            {
                // A neighbour's direct list usually leads back to g itself and to groups it
                // reaches directly; both are dropped here.
                if (c != g && !BridgingWorkObject::contains(wo->_directs, c) &&
                    !BridgingWorkObject::contains(wo->_indirects, c))
                {
                    wo->_indirects.push_back(c);
                    wo->_mostRecent.push_back(c);
                    added = true;
                }
            }
            // Set even when nothing was added: the empty frontier then leaves this group idle
            // while others still grow.
            wo->_useMostRecent = true;
        }
    }
}
