/*
 * Owns the engine's discovery manager and carries traffic both ways between it and the rest of the
 * engine. The life cycle runs createManager, setupAndStartDiscovery, repeated performHousekeeping,
 * stop and destroyManager, each asserted to be on the main queue. Host calls and forwarded queries
 * are copied into tasks that look at the manager only when they run, so one that finds no manager
 * does nothing. In the other direction, asset reports pass straight to DiscoveredAssets, while
 * group reports are only logged.
 */
#include "EngineDiscovery.h"

#include "ConfigurationObjects.h"
#include "DiscoveredAssets.h"
#include "DiscoveryManager.h"
#include "EngineText.h"
#include "GroupRegistry.h"
#include "Log.h"
#include "QueueAssert.h"

using EngineText::copyOf;

namespace
{
    constexpr const char* TAG = "Engine";
    // Least time between two full housekeeping passes; calls that come sooner only start the
    // fetches that are due.
    constexpr uint64_t DISCOVERY_HOUSEKEEPING_MS = 10000;
}

EngineDiscovery::EngineDiscovery(TaskExecutor& mainQueue, GroupRegistry& groups, DiscoveredAssets& assets)
    : _te(mainQueue), _groups(groups), _assets(assets)
{
}

// Defaulted here rather than in the header, which only forward-declares DiscoveryManager; here the
// type held by the RefPtr member is complete.
EngineDiscovery::~EngineDiscovery() = default;

void EngineDiscovery::createManager(IPooledPacket::IAllocator* allocator, const std::string& nodeId, const char* tool,
                                    int multicastRejoinSecs)
{
    SV_ASSERT_ON_QUEUE(&_te);
    _discoveryManager = RefPtr<DiscoveryManager>(new DiscoveryManager());
    _discoveryManager->setTaskExecutor(&_te);
    _discoveryManager->setPooledPacketAllocator(allocator);
    // The manager reports back through this bare pointer, so this object has to stay alive for as
    // long as the manager can still raise events.
    _discoveryManager->setDiscoveryListener(this);
    _discoveryManager->setMulticastRejoinSecs(multicastRejoinSecs);
    _discoveryManager->setAdvertisedNodeId(nodeId.c_str());
    _discoveryManager->setAdvertisedTool(tool);
    // Zero makes the first pass due at once for a clock already at 10000 or more: with nowMs 50000
    // the difference is 50000.
    _lastDiscoveryManagerHousekeeping = 0;
}

void EngineDiscovery::destroyManager()
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (_discoveryManager)
    {
        // reset() gives up only this reference, and another holder could keep the manager alive,
        // so it is stopped explicitly first. Tasks still queued afterwards find a null pointer and
        // do nothing.
        _discoveryManager->stop();
        _discoveryManager.reset();
    }
}

// Has no effect before createManager, which hands over the node id itself. Unlike its neighbours
// it neither asserts the queue nor posts a task; it acts on the caller's thread.
void EngineDiscovery::setAdvertisedNodeId(const std::string& nodeId)
{
    if (_discoveryManager)
    {
        _discoveryManager->setAdvertisedNodeId(nodeId.c_str());
    }
}

// Writes the defaults into the caller's policy, not into a copy. A second start with the same
// object finds those fields filled and keeps them, even if defaultNic has changed in between.
void EngineDiscovery::setupAndStartDiscovery(ConfigurationObjects::EnginePolicy& policy)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (!_discoveryManager)
    {
        return;
    }

    // The manager was made at initialisation with the default; the policy applied since decides.
    _discoveryManager->setMulticastRejoinSecs(policy.networking.multicastRejoinSecs);

    ConfigurationObjects::DiscoveryConfiguration& d = policy.discovery;
    // With all five methods off, the manager is neither configured nor started. This branch does
    // not stop a manager that is already running; stop() does that.
    if (!d.corvane.enabled && !d.ssdp.enabled && !d.sap.enabled && !d.cistech.enabled && !d.trellisware.enabled)
    {
        LOG_I(TAG, "discovery has been disabled");
        return;
    }

    // Interfaces are filled in whether or not their method is enabled. Trellisware can be the sole
    // reason to start, yet takes no part in this defaulting.
    for (std::string* nic : {&d.corvane.interfaceName, &d.ssdp.interfaceName, &d.sap.interfaceName,
                             &d.cistech.interfaceName})
    {
        if (nic->empty())
        {
            *nic = policy.networking.defaultNic;
        }
    }

    // One missing half replaces both, since a certificate works only with its own key. With a
    // certificate set and an empty key, the configured certificate is overwritten too, rather than
    // paired with the engine's key.
    if (d.corvane.enabled && (d.corvane.security.certificate.empty() || d.corvane.security.key.empty()))
    {
        d.corvane.security.certificate = policy.security.certificate.certificate;
        d.corvane.security.key = policy.security.certificate.key;
        LOG_I(TAG, "assigned engine default certificate and key for corvane discovery");
    }

    // A refused configuration leaves the manager unstarted, and the caller is not told.
    if (_discoveryManager->configure(&d))
    {
        _discoveryManager->start();
    }
}

// Keeps the manager, so setupAndStartDiscovery can start it again without another createManager.
void EngineDiscovery::stop()
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (_discoveryManager)
    {
        _discoveryManager->stop();
    }
}

void EngineDiscovery::performHousekeeping(uint64_t nowMs)
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (!_discoveryManager)
    {
        return;
    }
    // With the last pass at 20000, a call at 25000 only starts due fetches, and one at 30000 does
    // the full pass and saves 30000. The difference is unsigned: a nowMs below the saved time
    // wraps to a huge value and counts as due.
    if ((nowMs - _lastDiscoveryManagerHousekeeping) >= DISCOVERY_HOUSEKEEPING_MS)
    {
        _lastDiscoveryManagerHousekeeping = nowMs;
        _discoveryManager->performHousekeeping();
    }
    else
    {
        // Gateway fetches that wait for a free slot or their device's retry time start within a tick.
        _discoveryManager->startDueFetches();
    }
}

void EngineDiscovery::platformServiceDiscovered(const char* pszId, const char* pszInfoJson)
{
    // The texts are copied before submit returns, so the caller may release them straight away.
    // The manager is tested inside the task because it can be made or destroyed while the task
    // waits.
    _te.submit("platformServiceDiscovered", [this, id = copyOf(pszId), json = copyOf(pszInfoJson)]() {
        if (_discoveryManager)
        {
            _discoveryManager->platformServiceDiscovered(id.c_str(), json.c_str());
        }
    });
}

void EngineDiscovery::platformServiceRediscovered(const char* pszId, const char* pszInfoJson)
{
    _te.submit("platformServiceRediscovered", [this, id = copyOf(pszId), json = copyOf(pszInfoJson)]() {
        if (_discoveryManager)
        {
            _discoveryManager->platformServiceRediscovered(id.c_str(), json.c_str());
        }
    });
}

void EngineDiscovery::platformServiceUndiscovered(const char* pszId)
{
    _te.submit("platformServiceUndiscovered", [this, id = copyOf(pszId)]() {
        if (_discoveryManager)
        {
            _discoveryManager->platformServiceUndiscovered(id.c_str());
        }
    });
}

void EngineDiscovery::advertiseGroup(const char* pszId, int type, const char* rxAddress, int rxPort,
                                     const char* txAddress, int txPort)
{
    // The null check is needed because a null pointer must not reach %s.
    LOG_D(TAG, "{%p} advertiseGroup %s", static_cast<void*>(this), (pszId != nullptr) ? pszId : "");
    _te.submit("advertiseGroup", [this, id = copyOf(pszId), type, rx = copyOf(rxAddress), rxPort,
                                  tx = copyOf(txAddress), txPort]() {
        // The registry is asked when the task runs, so a group removed in the meantime is not
        // advertised.
        if (_groups.find(id.c_str()) != nullptr && _discoveryManager)
        {
            _discoveryManager->advertiseGroup(id.c_str(), type, rx.c_str(), rxPort, tx.c_str(), txPort);
        }
    });
}

void EngineDiscovery::unadvertiseGroup(const char* pszId)
{
    LOG_D(TAG, "{%p} unadvertiseGroup %s", static_cast<void*>(this), (pszId != nullptr) ? pszId : "");
    // No registry lookup here, unlike advertiseGroup: an advert can still be withdrawn after its
    // group has gone.
    _te.submit("unadvertiseGroup", [this, id = copyOf(pszId)]() {
        if (_discoveryManager)
        {
            _discoveryManager->unadvertiseGroup(id.c_str());
        }
    });
}

void EngineDiscovery::onAssetDiscovered(const char* pszId, const char* pszNodeJson)
{
    // Called directly, without a task, so DiscoveredAssets is entered on whichever thread the
    // manager reports from.
    _assets.onGroupAssetDiscovered(pszId, pszNodeJson, nullptr);
}

void EngineDiscovery::onAssetRediscovered(const char* pszId, const char* pszNodeJson)
{
    _assets.onGroupAssetRediscovered(pszId, pszNodeJson, nullptr);
}

void EngineDiscovery::onAssetUndiscovered(const char* pszId, const char* pszNodeJson)
{
    _assets.onGroupAssetUndiscovered(pszId, pszNodeJson, nullptr);
}

// The three group reports change no state; an advertised group found on the network leaves only a
// debug line.
void EngineDiscovery::onGroupDiscovered(const char* pszId, const char* pszGroupJson)
{
    LOG_D(TAG, "onGroupDiscovered %s = [%s]", copyOf(pszId).c_str(), copyOf(pszGroupJson).c_str());
}

void EngineDiscovery::onGroupRediscovered(const char* pszId, const char* pszGroupJson)
{
    LOG_D(TAG, "onGroupRediscovered %s = [%s]", copyOf(pszId).c_str(), copyOf(pszGroupJson).c_str());
}

void EngineDiscovery::onGroupUndiscovered(const char* pszId, const char* pszGroupJson)
{
    LOG_D(TAG, "onGroupUndiscovered %s = [%s]", copyOf(pszId).c_str(), copyOf(pszGroupJson).c_str());
}

void EngineDiscovery::onForwardCorvaneQueryToActiveDiscoveryManager(const char* pszCorvaneJson)
{
    // The query is processed by whichever manager exists when the task runs, and is dropped if
    // there is none.
    _te.submit("onForwardCorvaneQueryToActiveDiscoveryManager", [this, json = copyOf(pszCorvaneJson)]() {
        if (_discoveryManager)
        {
            _discoveryManager->processCorvaneConfiguration(json.c_str());
        }
    });
}

void EngineDiscovery::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* pszTwwConfig,
                                                                        const char* pszVgConfig)
{
    _te.submit("onForwardTrelliswareQueryToActiveDiscoveryManager",
               [this, tww = copyOf(pszTwwConfig), vg = copyOf(pszVgConfig)]() {
                   if (_discoveryManager)
                   {
                       _discoveryManager->processTrelliswareConfiguration(tww.c_str(), vg.c_str());
                   }
               });
}
