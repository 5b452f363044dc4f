#pragma once

#include "IDiscoveryListener.h"
#include "IPooledPacket.h"
#include "RefPtr.h"

#include <cstdint>
#include <string>

class DiscoveryManager;
class TaskExecutor;

namespace ConfigurationObjects
{
    class KestrixServer;
}

// The relay server's discovery: the same manager as the engine's, run from the server's "discovery"
// settings. The server acts on nothing it learns: every event is only logged, the asset and
// Trellisware events on the main queue.
// Runs on: kxMainQ (start, stop, housekeeping); the listener slots on whichever thread the manager
// calls them from, where they only log or copy their texts into a task.
class KestrixDiscovery : public IDiscoveryListener
{
public:
    explicit KestrixDiscovery(TaskExecutor& mainQueue);
    ~KestrixDiscovery() override;

    KestrixDiscovery(const KestrixDiscovery&) = delete;
    KestrixDiscovery& operator=(const KestrixDiscovery&) = delete;

    // Creates the manager and starts it from the configuration, whose empty interface names it fills
    // in place with the server's multicast interface.
    void start(IPooledPacket::IAllocator* allocator, ConfigurationObjects::KestrixServer& configuration,
               const char* versionText);
    void stop();
    void performHousekeeping();

    void onMulticastAdded(uint32_t addr);
    void onMulticastRemoved(uint32_t addr);

    // The host hooks the manager calls when Trellisware browsing begins and ends; this server's
    // platform has no service browser. Installed by start.
    static void installPlatformHooks();

    void onAssetDiscovered(const char* pszId, const char* pszNodeJson) override;
    void onAssetRediscovered(const char* pszId, const char* pszNodeJson) override;
    void onAssetUndiscovered(const char* pszId, const char* pszNodeJson) override;
    void onGroupDiscovered(const char* pszId, const char* pszGroupJson) override;
    void onGroupRediscovered(const char* pszId, const char* pszGroupJson) override;
    void onGroupUndiscovered(const char* pszId, const char* pszGroupJson) override;
    void onForwardCorvaneQueryToActiveDiscoveryManager(const char* pszCorvaneJson) override;
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* pszTwwConfig,
                                                           const char* pszVgConfig) override;

    DiscoveryManager* manager() const { return _discoveryManager.get(); }

private:
    void setupAndStartDiscovery(ConfigurationObjects::KestrixServer& configuration);
    void logOnQueue(const char* taskName, const char* pszFirst, const char* pszSecond);

    TaskExecutor& _te;                              // borrowed: "kxMainQ", outlives us
    RefPtr<DiscoveryManager> _discoveryManager;     // counted: start to stop
};
