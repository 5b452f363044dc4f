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

    // The bridges a new one is checked against: whether one of an id is made, the group lists of
    // those made, the groups their entries name, and this machine's addresses.
    struct Made_t
    {
        std::function<bool(const std::string& id)> exists;
        BridgeTopology::Lists_t groupLists;
        std::shared_ptr<BridgeTopology::Groups> groups;
        GroupEndpoints::LocalAddresses_t local;
    };

    void runCreateBridge(const std::string& json);
    // False with the refusal filled when the document may not become a bridge beside those made;
    // the id is known from the document on.
    static bool checkBridgeDocument(const std::string& json, const Made_t& made, ConfigurationObjects::Bridge& document,
                                    std::string& id, Bcd& detail, Refusal_t& refusal);
    Made_t made() const;
    // The registered groups, and the one about to be made when given, as the wiring finds them.
    std::shared_ptr<BridgeTopology::Groups> registeredGroups(const ConfigurationObjects::Group* newcomer = nullptr) const;
    Group* findGroupForBridge(const std::string& id);
    void gatherDirectTargets();
    void gatherIndirectTargets();

    TaskExecutor& _te;                                  // borrowed: "engineMainQ"
    GroupRegistry& _groups;                             // borrowed: parts of the same engine
    EngineEvents& _events;
    std::map<std::string, RefPtr<Bridge>> _bridgesById; // one reference each
};
