#pragma once

#include "BridgeTopology.h"
#include "ConfigurationObjects.h"
#include "RefPtr.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Bridge;
class EngineEvents;
class Group;
class GroupRegistry;
class TaskExecutor;

// The engine's bridges: the registry, creation with its checks and loop test, deletion, and the
// wiring that gives every group the list of groups it bridges into.
// Runs on: "engineMainQ"; creation and deletion requests are posted from any thread.
class BridgeRegistry
{
public:
    BridgeRegistry(TaskExecutor& mainQueue, GroupRegistry& groups, EngineEvents& events);
    ~BridgeRegistry();

    BridgeRegistry(const BridgeRegistry&) = delete;
    BridgeRegistry& operator=(const BridgeRegistry&) = delete;

    void createBridge(const char* pszJsonConfiguration);
    void deleteBridge(const char* pszId);
    void deleteAllBridges();

    // "engineMainQ" only.
    Bridge* getBridge(const char* pszId);
    void deleteBridgeNow(const char* pszId, bool allowNotification);
    void deleteAllBridgesNow();
    // Every group's bridging targets, computed again from the bridges and the groups there are.
    void wireUpBridges();
    // Sends a raw payload that `group` received into every other registered group of `bridge`.
    void onRawPacketFromGroupToBridge(Group* group, Bridge* bridge, const uint8_t* buff, size_t buffSize);
    // What createBridge would answer for each of these documents, made one after another on an
    // engine without bridges whose groups are these, without making any: the refusal as its error
    // line gives it (the check and the bridge's reason), empty for one it would make. "engineMainQ"
    // only.
    std::vector<std::string> creationRefusals(const std::vector<std::string>& jsons,
                                              const std::vector<ConfigurationObjects::Group>& groups) const;
    // Why a group of this document may not join the registered groups: with it, a bridge would join
    // two groups whose addresses meet, or the bridges would close a loop through two such groups.
    // Empty when it may. "engineMainQ" only.
    std::string groupRefusal(const ConfigurationObjects::Group& document) const;

private:
    typedef ConfigurationObjects::BridgeCreationDetail Bcd;

    // A refusal of the creation: the status it reports, the check that refused it, and why, naming
    // the bridge; its error line is the two together.
    struct Refusal_t
    {
        Bcd::CreationStatus_t status = Bcd::csUndefined;
        const char* check = nullptr;
        std::string why;

        std::string line() const { return std::string(check != nullptr ? check : "createBridge") + ": " + why; }
    };

    // What is known before a bridge's groups are looked at: whether a bridge of an id is made.
    typedef std::function<bool(const std::string& id)> Exists_t;

    void runCreateBridge(const std::string& json);
    // False with the refusal filled when the document is no bridge as it stands (empty, unreadable,
    // a made id, too few or too many groups, a group twice); the id is known from the document on.
    static bool readBridgeDocument(const std::string& json, const Exists_t& exists,
                                   ConfigurationObjects::Bridge& document, std::string& id, Bcd& detail,
                                   Refusal_t& refusal);
    // False with the refusal filled when the bridge would join two groups of one class, or close a
    // loop with the bridges the judge holds.
    static bool judgeLoops(BridgeTopology::Judge& judge, const ConfigurationObjects::Bridge& document,
                           Refusal_t& refusal);
    // The registered groups, and the one about to be made when given, as the wiring finds them.
    BridgeTopology::Groups registeredGroups(const ConfigurationObjects::Group* newcomer = nullptr) const;
    Group* findGroupForBridge(const std::string& id);
    void gatherDirectTargets();
    void gatherIndirectTargets();

    TaskExecutor& _te;                                  // borrowed: "engineMainQ"
    GroupRegistry& _groups;                             // borrowed: parts of the same engine
    EngineEvents& _events;
    std::map<std::string, RefPtr<Bridge>> _bridgesById; // one reference each
};
