#pragma once

#include "IDiscoveryListener.h"
#include "IPooledPacket.h"
#include "ReferenceCountedObject.h"

#include <cstdint>
#include <string>

class TaskExecutor;

namespace ConfigurationObjects
{
    class DiscoveryConfiguration;
}

// Group and service discovery (SAP/SDP adverts, SSDP, CISTECH packets, services the host browses).
// This build takes its settings and its callers' calls and discovers nothing: each operation logs
// once per process that discovery is not available and does nothing else. The creator holds the
// first reference.
class DiscoveryManager : public ReferenceCountedObject
{
public:
    DiscoveryManager();
    ~DiscoveryManager() override;

    DiscoveryManager(const DiscoveryManager&) = delete;
    DiscoveryManager& operator=(const DiscoveryManager&) = delete;

    void setTaskExecutor(TaskExecutor* te);
    void setPooledPacketAllocator(IPooledPacket::IAllocator* allocator);
    void setDiscoveryListener(IDiscoveryListener* listener);
    void setAdvertisedNodeId(const char* nodeId);
    void setAdvertisedTool(const char* tool);

    // Copies the settings; false for none.
    bool configure(const ConfigurationObjects::DiscoveryConfiguration* configuration);
    bool start();
    void stop();
    void performHousekeeping();

    void platformServiceDiscovered(const char* id, const char* infoJson);
    void platformServiceRediscovered(const char* id, const char* infoJson);
    void platformServiceUndiscovered(const char* id);
    void processCorvaneConfiguration(const char* json);
    void processTrelliswareConfiguration(const char* twwConfig, const char* vgConfig);
    // Groups this engine advertises on the network; an id already advertised keeps its advert.
    void advertiseGroup(const char* id, int type, const char* rxAddress, int rxPort, const char* txAddress, int txPort);
    void unadvertiseGroup(const char* id);

    const std::string& getAdvertisedNodeId() const { return _advertisedNodeId; }
    const std::string& getAdvertisedTool() const { return _advertisedTool; }
    TaskExecutor* getTaskExecutor() const { return _te; }
    IPooledPacket::IAllocator* getPooledPacketAllocator() const { return _allocator; }
    IDiscoveryListener* getDiscoveryListener() const { return _listener; }

    // Seconds between rejoins of the discovery multicast groups; the owner sets it after
    // construction.
    int multicastRejoinSecs = 8;

private:
    TaskExecutor* _te = nullptr;                        // borrowed: the owner's queue
    IPooledPacket::IAllocator* _allocator = nullptr;    // borrowed: the owner outlives the manager
    IDiscoveryListener* _listener = nullptr;            // borrowed: likewise
    std::string _advertisedNodeId;
    std::string _advertisedTool;
    bool _configured = false;
};
