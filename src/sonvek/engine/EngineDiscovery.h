#pragma once

#include "IDiscoveryListener.h"
#include "IPooledPacket.h"
#include "RefPtr.h"

#include <cstdint>
#include <string>

class DiscoveredAssets;
class DiscoveryManager;
class GroupRegistry;
class TaskExecutor;

namespace ConfigurationObjects
{
    class EnginePolicy;
}

// The engine's side of discovery: the discovery manager (made at initialisation, configured and
// started from the policy at every start), what it reports (assets go on to become groups), the
// adverts of the groups, the services the host's own browser found and the queries handed back to
// the active manager. Everything the host or the manager's threads call is moved onto the queue.
// Runs on: "engineMainQ".
class EngineDiscovery : public IDiscoveryListener
{
public:
    EngineDiscovery(TaskExecutor& mainQueue, GroupRegistry& groups, DiscoveredAssets& assets);
    ~EngineDiscovery() override;

    EngineDiscovery(const EngineDiscovery&) = delete;
    EngineDiscovery& operator=(const EngineDiscovery&) = delete;

    // Initialisation: the manager with the policy's defaults as they are then; a later policy does
    // not change the rejoin period until the next start.
    void createManager(IPooledPacket::IAllocator* allocator, const std::string& nodeId, const char* tool,
                       int multicastRejoinSecs);
    // Clean-up: the manager stopped and let go.
    void destroyManager();
    void setAdvertisedNodeId(const std::string& nodeId);

    // Fills the interfaces and certificate the policy leaves out of its discovery section.
    void setupAndStartDiscovery(ConfigurationObjects::EnginePolicy& policy);
    void stop();
    // The housekeeper's call; the manager keeps house every ten seconds and starts the gateway
    // fetches that have come due at every call.
    void performHousekeeping(uint64_t nowMs);

    void platformServiceDiscovered(const char* pszId, const char* pszInfoJson);
    void platformServiceRediscovered(const char* pszId, const char* pszInfoJson);
    void platformServiceUndiscovered(const char* pszId);
    void advertiseGroup(const char* pszId, int type, const char* rxAddress, int rxPort, const char* txAddress,
                        int txPort);
    void unadvertiseGroup(const char* pszId);

    // Called on the manager's threads.
    void onAssetDiscovered(const char* pszId, const char* pszNodeJson) override;
    void onAssetRediscovered(const char* pszId, const char* pszNodeJson) override;
    void onAssetUndiscovered(const char* pszId, const char* pszNodeJson) override;
    void onGroupDiscovered(const char* pszId, const char* pszGroupJson) override;
    void onGroupRediscovered(const char* pszId, const char* pszGroupJson) override;
    void onGroupUndiscovered(const char* pszId, const char* pszGroupJson) override;
    void onForwardCorvaneQueryToActiveDiscoveryManager(const char* pszCorvaneJson) override;
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* pszTwwConfig, const char* pszVgConfig) override;

    DiscoveryManager* manager() const { return _discoveryManager.get(); }

private:
    TaskExecutor& _te;                              // borrowed: "engineMainQ"
    GroupRegistry& _groups;                         // borrowed: parts of the same engine
    DiscoveredAssets& _assets;
    RefPtr<DiscoveryManager> _discoveryManager;     // counted: from initialisation to clean-up
    uint64_t _lastDiscoveryManagerHousekeeping = 0;
};
