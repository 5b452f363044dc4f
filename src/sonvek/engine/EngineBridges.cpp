// The engine's bridges: the registry, creation with its checks and loop test, deletion, and the
// wiring that gives every group the list of groups it bridges into. All on "engineMainQ".

#include "Engine.h"

#include "Bridge.h"
#include "EngineHostHooks.h"
#include "Group.h"
#include "ILogger.h"

#include <cctype>
#include <map>
#include <strings.h>

namespace
{
    // Keeps the bridges by id and turns them into a list of target groups for each group. The
    // public calls copy their arguments and queue a task; results come back through the _pBN
    // callbacks. Creation runs its checks in order, and the first failure throws a refusal that
    // becomes the failure report. Each successful creation or deletion rebuilds all targets from
    // the current bridges and groups, so there is no partial update to keep consistent. Bridges
    // store group names, and a name without a registered group is skipped.
    const char* TAG = "Engine";

    constexpr size_t MIN_BRIDGE_GROUPS = 2;
    constexpr size_t MAX_BRIDGE_GROUPS = 128;

    // Makes the copy a queued task needs, since the caller's pointer may be gone when the task
    // runs. Null becomes an empty string.
    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }

    std::string upperCased(const std::string& s)
    {
        std::string u(s);
        for (char& c : u)
        {
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF, which a plain char can hold for bytes above 127.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return u;
    }

    // A refusal of the creation: the status it reports and its error line (null for none).
    struct BridgeRefusal
    {
        ConfigurationObjects::BridgeCreationDetail::CreationStatus_t status;
        const char* line;
    };
}

// Submits a task with the fixed priority and bucket arguments. The variable arguments let a lambda
// contain commas, as in its capture list, which the preprocessor would otherwise take as separate
// parameters.
#define SV_SUBMIT(NAME, ...) _te->submit(NAME, __VA_ARGS__, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX)

// The bridge is returned without an added reference, so the pointer is good only while the bridge
// stays registered.
Bridge* Engine::getBridge(const char* pszId)
{
    if (pszId == nullptr)
    {
        return nullptr;
    }
    auto it = _bridgesById.find(pszId);
    return (it != _bridgesById.end()) ? it->second : nullptr;
}

// Returns before anything has been checked. Even a null configuration is queued, as empty text,
// and is refused there with a callback.
void Engine::createBridge(const char* pszJsonConfiguration)
{
    logArguments("void Engine::createBridge(const char *)", "Bridge",
                 (pszJsonConfiguration != nullptr) ? pszJsonConfiguration : "");
    SV_SUBMIT("createBridge", [this, json = copyOf(pszJsonConfiguration)]() { runCreateBridge(json); });
}

// Checks the configuration, registers the bridge and rewires the groups. The checks leave the
// registry untouched, so a refused creation changes nothing.
void Engine::runCreateBridge(const std::string& json)
{
    typedef ConfigurationObjects::BridgeCreationDetail Bcd;
    Bcd detail;
    detail.status = Bcd::csUndefined;
    std::string id;
    bool created = false;

    try
    {
        if (json.empty())
        {
            throw BridgeRefusal{Bcd::csNoJson, "createBridge/empty configuration"};
        }

        ConfigurationObjects::Bridge document;
        if (!document.deserialize(json.c_str()))
        {
            throw BridgeRefusal{Bcd::csInvalidJson, nullptr};
        }

        id = document.id;
        if (getBridge(id.c_str()) != nullptr)
        {
            throw BridgeRefusal{Bcd::csAlreadyExists, "createBridge/duplicate bridge"};
        }
        // From here on the detail names the bridge too. A refusal before this point passes the id,
        // if one was read, only as the callback's first argument.
        detail.id = id;

        const size_t n = document.groups.size();
        if (n < MIN_BRIDGE_GROUPS)
        {
            throw BridgeRefusal{Bcd::csInsufficientGroups, "createBridge/insufficient groups"};
        }
        if (n > MAX_BRIDGE_GROUPS)
        {
            throw BridgeRefusal{Bcd::csTooManyGroups, "createBridge/too many groups"};
        }
        // Compares each pair once, without regard to case, so "Ops" and "OPS" count as duplicates.
        // The limit of 128 groups keeps this to at most 8128 comparisons.
        for (size_t i = 0; i < n; i++)
        {
            for (size_t j = i + 1; j < n; j++)
            {
                if (strcasecmp(document.groups[i].c_str(), document.groups[j].c_str()) == 0)
                {
                    throw BridgeRefusal{Bcd::csDuplicateGroup, "createBridge/duplicate group"};
                }
            }
        }

        // Every bridge is a star on its first group; a loop anywhere, a doubled pair included, is
        // refused.
        std::map<std::string, int> vertexOf;
        // Gives each distinct group name the next vertex number, ignoring case. Bridges {A, B} and
        // {b, C} yield A=0, B=1 and C=2. All names must be numbered before the graph is built,
        // because its size is fixed from their count.
        auto number = [&vertexOf](const std::vector<std::string>& groups) {
            for (const std::string& g : groups)
            {
                std::string key = upperCased(g);
                if (vertexOf.find(key) == vertexOf.end())
                {
                    // The size is read before the insertion, since the insertion itself makes the
                    // map larger.
                    const int next = static_cast<int>(vertexOf.size());
                    vertexOf[key] = next;
                }
            }
        };
        for (auto& entry : _bridgesById)
        {
            number(entry.second->getGroups());
        }
        number(document.groups);
        UndirectedGraph graph(static_cast<int>(vertexOf.size()));
        // Links the first group to each of the others, so n groups give n-1 edges and a bridge
        // forms no loop by itself, as a full mesh of three would. With {A, B, C} in place, adding
        // {C, D} is accepted, but {B, C} closes the loop A-B-C and is refused.
        auto addStar = [&vertexOf, &graph](const std::vector<std::string>& groups) {
            if (groups.empty())
            {
                return;
            }
            const int hub = vertexOf[upperCased(groups[0])];
            for (size_t i = 1; i < groups.size(); i++)
            {
                graph.addEdge(hub, vertexOf[upperCased(groups[i])]);
            }
        };
        for (auto& entry : _bridgesById)
        {
            addStar(entry.second->getGroups());
        }
        addStar(document.groups);
        if (graph.isCyclic())
        {
            throw BridgeRefusal{Bcd::csLocalLoopDetected, "createBridge/local loop detected"};
        }

        Bridge* bridge = new Bridge();
        Bcd::CreationStatus_t st = Bcd::csUndefined;
        if (!bridge->configure(&document, &st))
        {
            // Deleted directly because no reference has been added yet; the registry's reference
            // is taken only after registration.
            delete bridge;
            throw BridgeRefusal{st, "createBridge/failed configuration"};
        }

        _bridgesById[id] = bridge;
        bridge->__add_a_reference();
        // Tells the last handler that the bridge is registered, so an exception from the callback
        // or the wiring is not reported as a failed creation.
        created = true;

        detail.status = Bcd::csOk;
        if (g_logger) g_logger->d(TAG, "createBridge/created bridge '%s'", id.c_str());
        if (_pBN != nullptr)
        {
            _pBN->onBridgeCreated(id.c_str(), detail.serializeWrapped(-1).c_str());
        }

        wireUpBridges();
    }
    catch (const BridgeRefusal& r)
    {
        detail.status = r.status;
        // Invalid JSON carries no error line and is reported through the callback alone.
        if (r.line != nullptr && g_logger) g_logger->e(TAG, "%s", r.line);
        if (_pBN != nullptr)
        {
            _pBN->onBridgeCreateFailed(id.c_str(), detail.serializeWrapped(-1).c_str());
        }
    }
    catch (...)
    {
        // Other exceptions end here and do not leave the task. If the bridge was not registered,
        // the failure is reported with the status still undefined.
        if (!created && _pBN != nullptr)
        {
            _pBN->onBridgeCreateFailed(id.c_str(), detail.serializeWrapped(-1).c_str());
        }
    }
}

void Engine::deleteBridge(const char* pszId)
{
    SV_SUBMIT("deleteBridge", [this, id = copyOf(pszId)]() { _internal_deleteBridge(id.c_str(), true); });
}

void Engine::deleteAllBridges()
{
    SV_SUBMIT("deleteAllBridges", [this]() { deleteAllBridgesHook(); });
}

// The ids are collected first because each deletion erases from the map that would otherwise be
// under iteration. Each deletion also rewires the groups and sends its own notification.
void Engine::deleteAllBridgesHook()
{
    std::vector<std::string> ids;
    ids.reserve(_bridgesById.size());
    for (auto& entry : _bridgesById)
    {
        ids.push_back(entry.second->getId());
    }
    for (const std::string& id : ids)
    {
        _internal_deleteBridge(id.c_str(), true);
    }
}

// Removes one bridge; an unknown id is only logged, with no callback. The id is copied first, so
// it remains valid for the notification after the bridge has been released.
void Engine::_internal_deleteBridge(const char* pszId, bool allowNotification)
{
    const std::string id = copyOf(pszId);
    auto it = _bridgesById.find(id);
    if (it == _bridgesById.end())
    {
        if (g_logger) g_logger->d(TAG, "deleteBridge/bridge '%s' not found", id.c_str());
        return;
    }
    if (g_logger) g_logger->d(TAG, "deleteBridge/deleting bridge '%s'", id.c_str());
    Bridge* bridge = it->second;
    _bridgesById.erase(it);
    // The wiring reads the registry, so it must run after the erase for the deleted bridge's links
    // to disappear.
    wireUpBridges();
    bridge->__release_a_reference();
    if (allowNotification && _pBN != nullptr)
    {
        _pBN->onBridgeDeleted(id.c_str(), nullptr);
    }
}

// Passes a raw packet to the other groups of this one bridge, without following further bridges.
// The source is recognised by its numeric id and left out, so it does not get its own packet back.
void Engine::onRawPacketFromGroupToBridge(Group* group, Bridge* bridge, const uint8_t* buff, size_t buffSize)
{
    if (group == nullptr || bridge == nullptr)
    {
        return;
    }
    // Groups are found as the wiring finds them, so a bridge reaches the same groups either way.
    for (const std::string& gid : bridge->getGroups())
    {
        Group* g = findGroupForBridge(gid);
        if (g != nullptr && g->getNumericId() != group->getNumericId())
        {
            g->sendRaw(buff, buffSize, nullptr, false, false);
        }
    }
}

// Bridges name groups with the letter-case rule of their checks: an exact id wins, otherwise the
// one registered group whose id matches without regard to case.
Group* Engine::findGroupForBridge(const std::string& id)
{
    Group* g = getGroup(id.c_str());
    if (g != nullptr)
    {
        return g;
    }
    // If several ids differ only in letter case and none matches exactly, the first in the map's
    // order is taken.
    for (auto& entry : _groupsById)
    {
        if (strcasecmp(entry.first.c_str(), id.c_str()) == 0)
        {
            return entry.second;
        }
    }
    return nullptr;
}

// Rebuilds the targets of all groups: direct links from shared bridges first, then groups
// reachable through further bridges. The old targets are cleared before the early return, so
// deleting the last bridge leaves none behind.
void Engine::wireUpBridges()
{
    for (auto& entry : _groupsById)
    {
        entry.second->clearBridgingTargets();
    }
    if (_bridgesById.empty())
    {
        return;
    }

    // Every group gets a work object, bridged or not, because the passes below visit all groups.
    for (auto& entry : _groupsById)
    {
        entry.second->allocateBridgingWorkObject();
    }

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
        // Members of a bridge are linked each to each, unlike in the loop test, where a star
        // stands for the bridge. Groups of the same bridge are therefore direct targets of one
        // another.
        for (size_t i = 0; i < members.size(); i++)
        {
            for (size_t j = 0; j < members.size(); j++)
            {
                if (i != j && members[i] != members[j])
                {
                    BridgingWorkObject::addOnce(members[i]->getBridgingWorkObject()->_directs, members[j]);
                    BridgingWorkObject::addOnce(members[j]->getBridgingWorkObject()->_directs, members[i]);
                }
            }
        }
    }

    // Extends each group's reach by one step per pass until no group gains anything. With {A, B},
    // {B, C} and {C, D}, A starts with B, gains C in the first pass and D in the second; the third
    // adds nothing and ends the loop. It must end, because each addition enlarges a list bounded
    // by the number of groups.
    bool added = true;
    while (added)
    {
        added = false;
        for (auto& entry : _groupsById)
        {
            Group* g = entry.second;
            BridgingWorkObject* wo = g->getBridgingWorkObject();
            // The first pass starts from the direct links, later ones only from the groups found
            // in the pass before, so known ground is not searched again.
            const std::vector<Group*> frontier = wo->_useMostRecent ? wo->_mostRecent : wo->_directs;
            std::vector<Group*> candidates;
            for (Group* f : frontier)
            {
                if (f == g)
                {
                    continue;
                }
                for (Group* c : f->getBridgingWorkObject()->_directs)
                {
                    if (!BridgingWorkObject::contains(wo->_indirects, c))
                    {
                        BridgingWorkObject::addOnce(candidates, c);
                    }
                }
            }
            // Cleared even when nothing new turns up, which leaves a finished group with an empty
            // frontier in the following passes.
            wo->_mostRecent.clear();
            for (Group* c : candidates)
            {
                // Leaves out the group itself and those already reached, so the direct and
                // indirect lists share no group and no target is added twice below.
                if (c != g && !BridgingWorkObject::contains(wo->_directs, c) &&
                    !BridgingWorkObject::contains(wo->_indirects, c))
                {
                    wo->_indirects.push_back(c);
                    wo->_mostRecent.push_back(c);
                    added = true;
                }
            }
            wo->_useMostRecent = true;
        }
    }

    for (auto& entry : _groupsById)
    {
        Group* g = entry.second;
        BridgingWorkObject* wo = g->getBridgingWorkObject();
        for (Group* t : wo->_directs)
        {
            g->addBridgingTarget(t);
        }
        for (Group* t : wo->_indirects)
        {
            g->addBridgingTarget(t);
        }
    }
    // The work objects live only for this call. The early return above comes before their
    // allocation, so nothing is left over there.
    for (auto& entry : _groupsById)
    {
        entry.second->deallocateBridgingWorkObject();
    }
}
