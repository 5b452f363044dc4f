#include "DiscoveryManager.h"

#include "GlobalVars.h"
#include "Log.h"
#include "PlatformHostServices.h"
#include "ReferencedBuffer.h"
#include "RefPtr.h"
#include "TaskExecutor.h"
#include "UdpSocketConnection.h"
#include "UrlRetriever.h"
#include "UtilsClock.h"

#include <mutex>

namespace
{
    constexpr const char* CORVANE_MC_ADDRESS = "239.255.255.250";
    constexpr const char* CORVANE_BC_ADDRESS = "255.255.255.255";
    constexpr int CORVANE_PORT = 1900;

    uint64_t monotonicMs()
    {
        return Utils::getTickMs();
    }
}

DiscoveryManager::DiscoveryManager() : _clock(monotonicMs), _random(std::random_device{}())
{
}

DiscoveryManager::~DiscoveryManager()
{
    stop();
}

std::unique_lock<std::recursive_mutex> DiscoveryManager::lockTrackers()
{
    // Without the library's process state (a manager made before initialisation) there is no
    // interrogation thread to share the trackers with.
    if (g_globalVars == nullptr)
        return std::unique_lock<std::recursive_mutex>();
    return std::unique_lock<std::recursive_mutex>(g_globalVars->discoveryManager_lock);
}

void DiscoveryManager::setTaskExecutor(TaskExecutor* te)
{
    _te = te;
}

void DiscoveryManager::setPooledPacketAllocator(IPooledPacket::IAllocator* allocator)
{
    _pPooledPacketAllocator = allocator;
}

void DiscoveryManager::setDiscoveryListener(IDiscoveryListener* listener)
{
    _pDiscoveryListener = listener;
}

void DiscoveryManager::setMulticastRejoinSecs(int secs)
{
    _multicastRejoinSecs = secs;
}

void DiscoveryManager::setAdvertisedNodeId(const char* pszNodeId)
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    _advertisedNodeId = (pszNodeId != nullptr) ? pszNodeId : "";
}

void DiscoveryManager::setAdvertisedTool(const char* pszTool)
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    _advertisedTool = (pszTool != nullptr) ? pszTool : "";
}

void DiscoveryManager::setClock(Clock_t clock)
{
    _clock = (clock != nullptr) ? clock : monotonicMs;
}

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* configuration)
{
    if (configuration == nullptr)
    {
        LOG_W(TAG, "no configuration provided");
        return false;
    }
    _configuration = *configuration;

    const ConfigurationObjects::DiscoveryConfiguration& c = _configuration;
    const char* failure = nullptr;
    if (c.corvane.enabled && c.corvane.security.certificate.empty())
        failure = "no X.509 certificate provided for corvane";
    else if (c.corvane.enabled && c.corvane.security.key.empty())
        failure = "no X.509 private key provided for corvane";
    else if (c.ssdp.enabled && c.ssdp.interfaceName.empty())
        failure = "no interfaceName provided for ssdp";
    else if (c.sap.enabled && c.sap.interfaceName.empty())
        failure = "no interfaceName provided for sap";
    else if (c.cistech.enabled && c.cistech.interfaceName.empty())
        failure = "no interfaceName provided for cistech";
    else if (c.trellisware.enabled && c.trellisware.security.certificate.empty())
        failure = "no X.509 certificate provided for trellisware";

    if (failure != nullptr)
    {
        LOG_E(TAG, "%s", failure);
        return false;
    }
    if (c.corvane.enabled && !c.corvane.tls.verifyPeers)
        LOG_W(TAG, "corvane peer verification has been disabled - this is a major security threat!");
    if (c.trellisware.enabled && !c.trellisware.tls.verifyPeers)
        LOG_W(TAG, "trellisware peer verification has been disabled - this is a major security threat!");
    return true;
}

bool DiscoveryManager::startSocket(UdpSocketConnection*& slot, const char* name, uintptr_t ctx,
                                   const std::string& nic, const ConfigurationObjects::NetworkAddress& rx,
                                   bool transmit, bool rejoin)
{
    slot = new UdpSocketConnection(name, IDatagramSocketConnection::pktPacket, this, ctx);
    if (rejoin)
        slot->setMulticastRejoinSecs(_multicastRejoinSecs);
    slot->setInterfaceName(nic.c_str());
    if (transmit)
    {
        slot->setTxAddress(rx.address.c_str());
        slot->setTxPort(rx.port);
    }
    slot->setRxAddress(rx.address.c_str());
    slot->setRxPort(rx.port);
    return slot->start();
}

bool DiscoveryManager::start()
{
    if (_started)
        return true;
    _started = true;

    const ConfigurationObjects::DiscoveryConfiguration& c = _configuration;
    const char* failure = nullptr;

    if (c.corvane.enabled)
    {
        LOG_I(TAG, "discovering via corvane");
        ConfigurationObjects::NetworkAddress mc;
        mc.address = CORVANE_MC_ADDRESS;
        mc.port = CORVANE_PORT;
        ConfigurationObjects::NetworkAddress bc;
        bc.address = CORVANE_BC_ADDRESS;
        bc.port = CORVANE_PORT;
        if (!startSocket(_pCorvaneMulticastSocketConnection, "CorvaneMC", CTX_SSDP, c.corvane.interfaceName, mc,
                         false, true))
            failure = "failed to start udp socket connection for corvane multicast";
        else if (!startSocket(_pCorvaneBroadcastSocketConnection, "CorvaneBC", CTX_SSDP, c.corvane.interfaceName,
                              bc, false, false))
            failure = "failed to start udp socket connection for corvane broadcast";
    }
    else
    {
        LOG_I(TAG, "corvane discovery has been disabled");
    }

    if (failure == nullptr)
    {
        if (c.ssdp.enabled)
        {
            LOG_I(TAG, "discovering on ssdp");
            if (!startSocket(_pSsdpSocketConnection, "SSDP", CTX_SSDP, c.ssdp.interfaceName, c.ssdp.address, false,
                             true))
                failure = "failed to start udp socket connection for ssdp";
        }
        else
        {
            LOG_I(TAG, "ssdp discovery has been disabled");
        }
    }

    if (failure == nullptr)
    {
        if (c.sap.enabled)
        {
            LOG_I(TAG, "discovering on sap");
            if (!startSocket(_pSapSocketConnection, "SAP/SDP", CTX_SAP, c.sap.interfaceName, c.sap.address, true,
                             true))
                failure = "failed to start udp socket connection for sap";
        }
        else
        {
            LOG_I(TAG, "sap discovery has been disabled");
        }
    }

    if (failure == nullptr)
    {
        if (c.cistech.enabled)
        {
            LOG_I(TAG, "discovering for cistech gv1");
            if (!startSocket(_pCistechSocketConnection, "CISTECH", CTX_CISTECH, c.cistech.interfaceName,
                             c.cistech.address, false, true))
                failure = "failed to start udp socket connection for cistech";
        }
        else
        {
            LOG_I(TAG, "cistech gv1 discovery has been disabled");
        }
    }

    if (failure != nullptr)
    {
        LOG_E(TAG, "%s", failure);
        stop();
        return false;
    }

    if (c.trellisware.enabled)
    {
        LOG_I(TAG, "discovering for trellisware");
        PlatformRequestBeginServiceDiscovery(TRELLISWARE_MDNS_SERVICE_TYPE, 0);
    }
    else
    {
        LOG_I(TAG, "trellisware discovery has been disabled");
    }
    return true;
}

void DiscoveryManager::stopSockets()
{
    for (UdpSocketConnection** slot : {&_pCorvaneMulticastSocketConnection, &_pCorvaneBroadcastSocketConnection,
                                       &_pSsdpSocketConnection, &_pSapSocketConnection, &_pCistechSocketConnection})
    {
        if (*slot != nullptr)
        {
            (*slot)->stop();
            delete *slot;
            *slot = nullptr;
        }
    }
}

size_t DiscoveryManager::openSocketCount() const
{
    size_t n = 0;
    for (const UdpSocketConnection* s : {_pCorvaneMulticastSocketConnection, _pCorvaneBroadcastSocketConnection,
                                         _pSsdpSocketConnection, _pSapSocketConnection, _pCistechSocketConnection})
    {
        if (s != nullptr)
            ++n;
    }
    return n;
}

bool DiscoveryManager::stop()
{
    const bool wasStarted = _started;
    _started = false;
    stopSockets();
    cancelRunningFetches();

    if (wasStarted && _configuration.trellisware.enabled)
        PlatformRequestEndServiceDiscovery(TRELLISWARE_MDNS_SERVICE_TYPE, 0);

    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    for (auto& a : _assets)
    {
        if (_pDiscoveryListener != nullptr)
            _pDiscoveryListener->onAssetUndiscovered(a.second->_asset.group.id.c_str(), a.second->_json.c_str());
        delete a.second;
    }
    _assets.clear();
    for (auto& a : _advertisedGroups)
        delete a.second;
    _advertisedGroups.clear();
    for (auto& gr : _groups)
    {
        if (_pDiscoveryListener != nullptr)
            _pDiscoveryListener->onGroupUndiscovered(gr.first.c_str(), gr.second->_json.c_str());
        delete gr.second;
    }
    _groups.clear();
    _services.clear();
    return true;
}

void DiscoveryManager::performHousekeeping()
{
    const uint64_t now = _clock();
    std::vector<std::string> groupLines;
    {
        std::unique_lock<std::recursive_mutex> g = lockTrackers();

        if (g_globalVars != nullptr)
        {
            for (UrlRetriever* r : g_globalVars->discoveryManager_retrieverTrash)
                delete r;
            g_globalVars->discoveryManager_retrieverTrash.clear();
        }

        for (auto it = _services.begin(); it != _services.end();)
        {
            if (it->second._staleAt <= now)
            {
                LOG_W(TAG, "service '%s' has disappeared (diff=%lld)", it->first.c_str(),
                      static_cast<long long>(it->second._staleAt - now));
                removeAssetsForService(it->first.c_str());
                it = _services.erase(it);
            }
            else
            {
                ++it;
            }
        }

        for (auto it = _assets.begin(); it != _assets.end();)
        {
            if (it->second->_staleAt <= now)
            {
                LOG_W(TAG, "asset '%s' has disappeared (diff=%lld)", it->first.c_str(),
                      static_cast<long long>(it->second->_staleAt - now));
                if (_pDiscoveryListener != nullptr)
                    _pDiscoveryListener->onAssetUndiscovered(it->second->_asset.group.id.c_str(),
                                                             it->second->_json.c_str());
                delete it->second;
                it = _assets.erase(it);
            }
            else
            {
                ++it;
            }
        }

        for (auto it = _groups.begin(); it != _groups.end();)
        {
            if (it->second->_staleAt <= now)
            {
                LOG_W(TAG, "group '%s' has disappeared (diff=%lld)", it->first.c_str(),
                      static_cast<long long>(it->second->_staleAt - now));
                if (_pDiscoveryListener != nullptr)
                    _pDiscoveryListener->onGroupUndiscovered(it->first.c_str(), it->second->_json.c_str());
                delete it->second;
                it = _groups.erase(it);
            }
            else
            {
                ++it;
            }
        }

        collectDueAdverts(now, groupLines);
    }

    if (!groupLines.empty())
        sendSapAdverts(groupLines);
}

bool DiscoveryManager::onPacketReceiverConnected(uintptr_t)
{
    RefPtr<DiscoveryManager> self(this);
    if (_te != nullptr)
        _te->submit("onPacketReceiverConnected",
                    [self]() { LOG_D(TAG, "{%p} packet receiver is connected", static_cast<void*>(self.get())); });
    return true;
}

bool DiscoveryManager::onPacketReceiverConnectFailed(uintptr_t)
{
    RefPtr<DiscoveryManager> self(this);
    if (_te != nullptr)
        _te->submit("onPacketReceiverConnectFailed", [self]() {
            LOG_W(TAG, "{%p} packet receiver connection failed", static_cast<void*>(self.get()));
        });
    return true;
}

bool DiscoveryManager::onPacketReceiverDisconnected(uintptr_t)
{
    RefPtr<DiscoveryManager> self(this);
    if (_te != nullptr)
        _te->submit("onPacketReceiverDisconnected",
                    [self]() { LOG_D(TAG, "{%p} packet receiver disconnected", static_cast<void*>(self.get())); });
    return true;
}

ReferencedBuffer* DiscoveryManager::onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes,
                                                                             size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}

bool DiscoveryManager::onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb)
{
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(pRb);
    if (!buffer || buffer->getBuffer() == nullptr || buffer->getSize() == 0)
    {
        LOG_W(TAG, "{%p} no data in inbound packet", static_cast<void*>(this));
        return true;
    }
    if (_te == nullptr)
        return true;

    // The task's holders give back the buffer and our reference whether it runs or is dropped.
    RefPtr<DiscoveryManager> self(this);
    _te->submit("onPacketReceived", [self, ctx, buffer]() { self->dispatchPacket(ctx, buffer.get()); });
    return true;
}

void DiscoveryManager::dispatchPacket(uintptr_t ctx, ReferencedBuffer* pRb)
{
    switch (ctx)
    {
        case CTX_SAP:
            processSapPacket(pRb);
            break;
        case CTX_SSDP:
            processSsdpPacket(pRb);
            break;
        case CTX_CISTECH:
            processCistechPacket(pRb);
            break;
        default:
            LOG_E(TAG, "{%p} packet receiver received a packet for an unknown context", static_cast<void*>(this));
            break;
    }
}
