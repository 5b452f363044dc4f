#pragma once

#include "ConfigurationObjects.h"
#include "RefPtr.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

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

private:
    typedef ConfigurationObjects::BridgeCreationDetail Bcd;

    // A refusal of the creation: the status it reports and its error line (null for none).
    struct Refusal_t
    {
        Bcd::CreationStatus_t status = Bcd::csUndefined;
        const char* line = nullptr;
    };

    void runCreateBridge(const std::string& json);
    // False with the refusal filled when the document may not become a bridge; the id is known
    // from the document on.
    bool checkBridgeDocument(const std::string& json, ConfigurationObjects::Bridge& document, std::string& id,
                             Bcd& detail, Refusal_t& refusal);
    bool closesALoop(const ConfigurationObjects::Bridge& document) const;
    Group* findGroupForBridge(const std::string& id);
    void gatherDirectTargets();
    void gatherIndirectTargets();

    TaskExecutor& _te;                                  // borrowed: "engineMainQ"
    GroupRegistry& _groups;                             // borrowed: parts of the same engine
    EngineEvents& _events;
    std::map<std::string, RefPtr<Bridge>> _bridgesById; // one reference each
};
