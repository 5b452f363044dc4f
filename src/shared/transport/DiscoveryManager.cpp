/*
 * Keeps the settings it is given and answers discovery calls without doing any discovery.
 * Operations that would need it go through logUnavailableOnce, which shares one flag across all
 * instances and operations. The only state that steers a result is _configured, set by configure
 * and returned by start.
 */
#include "DiscoveryManager.h"

#include "ConfigurationObjects.h"
#include "Log.h"

#include <atomic>

namespace
{
    constexpr const char* TAG = "DiscoveryManager";

    std::atomic<bool> g_unavailableLogged{false};

    void logUnavailableOnce(const char* operation)
    {
        // exchange makes test and set one step, so of several racing threads one logs. The warning
        // names just the first operation called; later calls of other operations stay silent.
        if (!g_unavailableLogged.exchange(true))
        {
            LOG_W(TAG, "discovery is not available in this build (%s does nothing)", operation);
        }
    }
}

DiscoveryManager::DiscoveryManager() = default;

DiscoveryManager::~DiscoveryManager() = default;

void DiscoveryManager::setTaskExecutor(TaskExecutor* te)
{
    _te = te;
}

void DiscoveryManager::setPooledPacketAllocator(IPooledPacket::IAllocator* allocator)
{
    _allocator = allocator;
}

void DiscoveryManager::setDiscoveryListener(IDiscoveryListener* listener)
{
    _listener = listener;
}

void DiscoveryManager::setAdvertisedNodeId(const char* nodeId)
{
    // A null clears the id; assigning a null pointer to a std::string would be undefined
    // behaviour.
    _advertisedNodeId = (nodeId != nullptr) ? nodeId : "";
}

void DiscoveryManager::setAdvertisedTool(const char* tool)
{
    _advertisedTool = (tool != nullptr) ? tool : "";
}

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* configuration)
{
    // A null is refused without clearing _configured, so an earlier accepted configuration still
    // counts.
    if (configuration == nullptr)
    {
        LOG_E(TAG, "{%p} no configuration provided", this);
        return false;
    }
    _configured = true;
    return true;
}

bool DiscoveryManager::start()
{
    logUnavailableOnce("start");
    // True means configure has accepted something, not that discovery is running. stop leaves the
    // flag alone, so a later start still returns true.
    return _configured;
}

void DiscoveryManager::stop()
{
}

void DiscoveryManager::performHousekeeping()
{
}

void DiscoveryManager::platformServiceDiscovered(const char*, const char*)
{
    logUnavailableOnce("platformServiceDiscovered");
}

void DiscoveryManager::platformServiceRediscovered(const char*, const char*)
{
    logUnavailableOnce("platformServiceRediscovered");
}

void DiscoveryManager::platformServiceUndiscovered(const char*)
{
    logUnavailableOnce("platformServiceUndiscovered");
}

void DiscoveryManager::processCorvaneConfiguration(const char*)
{
    logUnavailableOnce("processCorvaneConfiguration");
}

void DiscoveryManager::processTrelliswareConfiguration(const char*, const char*)
{
    logUnavailableOnce("processTrelliswareConfiguration");
}
