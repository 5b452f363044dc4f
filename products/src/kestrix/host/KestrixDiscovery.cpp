/*
 * Runs a DiscoveryManager from the server's configuration and logs what it reports. start()
 * installs the platform hooks, creates the manager, gives it its queue, allocator and listener,
 * and only then configures and starts it. The asset and Trellisware events pass through
 * logOnQueue(), which copies their texts into a main-queue task; the others log directly on the
 * calling thread. With no manager, stop and housekeeping do nothing.
 */
#include "KestrixDiscovery.h"

#include "ConfigurationObjectsKestrixServer.h"
#include "DiscoveryManager.h"
#include "Log.h"
#include "PlatformHostHooks.h"
#include "TaskExecutor.h"

#include <cstring>
#include <string>

namespace
{
    constexpr const char* KX_DISCOVERY_TAG = "Kestrix";

    std::string textOf(const char* p)
    {
        // Building a std::string from a null pointer is undefined, so null becomes an empty text.
        return (p != nullptr) ? p : "";
    }

    void serviceDiscoveryBeginNotDefined(const char*, int)
    {
        LOG_F(KX_DISCOVERY_TAG, "%s not defined for this platform", "PlatformRequestBeginServiceDiscovery");
    }

    void serviceDiscoveryEndNotDefined(const char*, int)
    {
        LOG_F(KX_DISCOVERY_TAG, "%s not defined for this platform", "PlatformRequestEndServiceDiscovery");
    }
}

KestrixDiscovery::KestrixDiscovery(TaskExecutor& mainQueue) : _te(mainQueue)
{
}

KestrixDiscovery::~KestrixDiscovery()
{
    stop();
}

void KestrixDiscovery::installPlatformHooks()
{
    // Only these two hooks are assigned; the edit leaves the other entries of the table as they
    // were.
    PlatformEditHostHooks([](PlatformHostHooks_t& h) {
        h.requestBeginServiceDiscovery = serviceDiscoveryBeginNotDefined;
        h.requestEndServiceDiscovery = serviceDiscoveryEndNotDefined;
    });
}

void KestrixDiscovery::start(IPooledPacket::IAllocator* allocator, ConfigurationObjects::KestrixServer& configuration,
                             const char* versionText)
{
    installPlatformHooks();
    _discoveryManager = RefPtr<DiscoveryManager>(new DiscoveryManager());
    _discoveryManager->setTaskExecutor(&_te);
    _discoveryManager->setPooledPacketAllocator(allocator);
    // The manager is handed a bare pointer to this object, so it must be stopped before the object
    // goes; the destructor's stop() does that.
    _discoveryManager->setDiscoveryListener(this);
    _discoveryManager->setAdvertisedTool((std::string("Kestrix ") + textOf(versionText)).c_str());
    setupAndStartDiscovery(configuration);
}

void KestrixDiscovery::setupAndStartDiscovery(ConfigurationObjects::KestrixServer& configuration)
{
    if (!_discoveryManager)
        return;

    ConfigurationObjects::DiscoveryConfiguration& d = configuration.discovery;
    // Discovery-core listening alone does not start the manager here.
    if (!d.ssdp.enabled && !d.sap.enabled && !d.cistech.enabled && !d.trellisware.enabled)
    {
        // The manager exists but stays unconfigured and unstarted; performHousekeeping() still
        // reaches it until stop().
        LOG_I(KX_DISCOVERY_TAG, "discovery has been disabled");
        return;
    }
    // The loop goes over pointers so that it writes into the configuration itself. With
    // multicastInterfaceName "eth1", an empty sap name becomes "eth1" while an ssdp name of "eth0"
    // stays. A filled name is no longer empty, so a later start with the same configuration object
    // keeps it even if multicastInterfaceName has changed. Trellisware's settings are not touched.
    for (std::string* nic : {&d.ssdp.interfaceName, &d.sap.interfaceName, &d.cistech.interfaceName})
    {
        if (nic->empty())
            *nic = configuration.multicastInterfaceName;
    }
    // A configuration the manager turns down leaves it created but not started.
    if (_discoveryManager->configure(&d))
        _discoveryManager->start();
}

void KestrixDiscovery::stop()
{
    if (_discoveryManager)
    {
        // Stopped while this listener is still whole, then released; the empty pointer makes a
        // second stop(), such as the destructor's, harmless.
        _discoveryManager->stop();
        _discoveryManager.reset();
    }
}

void KestrixDiscovery::performHousekeeping()
{
    if (_discoveryManager)
        _discoveryManager->performHousekeeping();
}

void KestrixDiscovery::onMulticastAdded(uint32_t)
{
}

void KestrixDiscovery::onMulticastRemoved(uint32_t)
{
}

void KestrixDiscovery::logOnQueue(const char* taskName, const char* pszFirst, const char* pszSecond)
{
    // The task name is one of the fixed texts below, so the line can be chosen from it on the queue.
    const bool isTrellisware = (strcmp(taskName, "onForwardTrelliswareQueryToActiveDiscoveryManager") == 0);
    if (!_te.submit(taskName, [name = std::string(taskName), a = textOf(pszFirst), b = textOf(pszSecond),
                               isTrellisware]() {
            if (isTrellisware)
                LOG_W(KX_DISCOVERY_TAG, "TODO: %s %s %s", name.c_str(), a.c_str(), b.c_str());
            else
                LOG_D(KX_DISCOVERY_TAG, "TODO: %s %s=[%s]", name.c_str(), a.c_str(), b.c_str());
        }))
    {
        LOG_F(KX_DISCOVERY_TAG, "TaskExecutor enqueue failure for %s()", taskName);
    }
}

void KestrixDiscovery::onAssetDiscovered(const char* pszId, const char* pszNodeJson)
{
    logOnQueue("onAssetDiscovered", pszId, pszNodeJson);
}

void KestrixDiscovery::onAssetRediscovered(const char* pszId, const char* pszNodeJson)
{
    logOnQueue("onAssetRediscovered", pszId, pszNodeJson);
}

void KestrixDiscovery::onAssetUndiscovered(const char* pszId, const char* pszNodeJson)
{
    logOnQueue("onAssetUndiscovered", pszId, pszNodeJson);
}

void KestrixDiscovery::onGroupDiscovered(const char*, const char*)
{
    // No texts are used, so there is nothing to copy and no task is needed.
    LOG_E(KX_DISCOVERY_TAG, "TODO: onGroupDiscovered");
}

void KestrixDiscovery::onGroupRediscovered(const char*, const char*)
{
    LOG_E(KX_DISCOVERY_TAG, "TODO: onGroupRediscovered");
}

void KestrixDiscovery::onGroupUndiscovered(const char*, const char*)
{
    LOG_E(KX_DISCOVERY_TAG, "TODO: onGroupUndiscovered");
}

void KestrixDiscovery::onForwardCorvaneQueryToActiveDiscoveryManager(const char*)
{
    LOG_F(KX_DISCOVERY_TAG, "TODO: onForwardCorvaneQueryToActiveDiscoveryManager");
}

void KestrixDiscovery::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* pszTwwConfig,
                                                                         const char* pszVgConfig)
{
    // This name must match the one logOnQueue() compares with; if only one of them changes, the
    // line drops from warning to debug level and takes the asset format.
    logOnQueue("onForwardTrelliswareQueryToActiveDiscoveryManager", pszTwwConfig, pszVgConfig);
}
