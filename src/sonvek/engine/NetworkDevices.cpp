/*
 * Keeps a table of application transports by numeric id and builds datagram connections from it.
 * Registration stores a control callback under a fresh id; a later connection request finds the
 * entry by name and gives callback and id to an AppTransport. Requests without a name bypass the
 * table and share one UDP read loop. The lock covers table and loop access, while parsing,
 * building a connection and releasing removed entries happen outside it.
 */
#include "NetworkDevices.h"

#include "AppTransport.h"
#include "DeviceIds.h"
#include "Log.h"
#include "UdpReadLoop.h"
#include "UdpSocketConnection.h"

#include <strings.h>

namespace
{
    constexpr const char* TAG = "Engine";
}

NetworkDevices::~NetworkDevices() = default;

int16_t NetworkDevices::networkDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl)
{
    // Every operation of a transport goes through the callback: none means a device that can never
    // carry anything.
    if (pfnCtl == nullptr)
    {
        LOG_E(TAG, "network device registration without a control callback");
        return SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION;
    }

    RefPtr<RegistryNetworkDevice> rnd(new RegistryNetworkDevice());
    rnd->_descriptor.clear();
    // The null test comes first, so a missing text is never parsed. Rejection happens here, before
    // an id is used up.
    if (jsonConfiguration == nullptr || !rnd->_descriptor.deserialize(jsonConfiguration))
    {
        LOG_E(TAG, "cannot parse network device descriptor JSON configuration");
        return SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION;
    }
    rnd->_pfnCtl = pfnCtl;
    rnd->_useCount = 0;

    // Held from choosing the id to storing the entry: otherwise two registrations at once could
    // settle on the same id.
    std::lock_guard<std::mutex> g(_lock);

    const int32_t candidate = DeviceIds::nextFree(_networkDeviceRegistry, _nextEngineNetworkDeviceId);
    if (candidate < 0)
    {
        LOG_E(TAG, "no network device id left");
        return SONVEK_NETWORK_DEVICE_GENERAL_ERROR;
    }
    _nextEngineNetworkDeviceId = candidate;
    const int16_t id = static_cast<int16_t>(candidate);
    rnd->_descriptor.deviceId = id;

    LOG_D(TAG, "networkDeviceRegister returning an id of %d", id);

    _networkDeviceRegistry[id] = rnd;
    return id;
}

int16_t NetworkDevices::networkDeviceUnregister(int16_t deviceId)
{
    // Declared outside the locked block, so the registry's reference is dropped after the lock is
    // released. An unknown id also returns OK, which makes a repeated call harmless.
    RefPtr<RegistryNetworkDevice> gone;
    {
        std::lock_guard<std::mutex> g(_lock);
        auto it = _networkDeviceRegistry.find(deviceId);
        if (it == _networkDeviceRegistry.end())
        {
            return SONVEK_NETWORK_DEVICE_RESULT_OK;
        }
        gone = std::move(it->second);
        _networkDeviceRegistry.erase(it);
    }
    return SONVEK_NETWORK_DEVICE_RESULT_OK;
}

void NetworkDevices::clear()
{
    // The swap empties the registry under the lock, and the entries are released when this local
    // map goes out of scope, after the unlock.
    std::map<int16_t, RefPtr<RegistryNetworkDevice>> all;
    {
        std::lock_guard<std::mutex> g(_lock);
        all.swap(_networkDeviceRegistry);
    }
}

IDatagramSocketConnection* NetworkDevices::createDirectDatagramSocketConnection(
    const char* transportName, const char* usage, IDatagramSocketConnection::PacketType_t packetType,
    IPacketReceiver* pPacketReceiver, uintptr_t packetReceiverCtx)
{
    if (transportName == nullptr || transportName[0] == 0)
    {
        UdpSocketConnection* c = new UdpSocketConnection(usage, packetType, pPacketReceiver, packetReceiverCtx);
        {
            std::lock_guard<std::mutex> g(_lock);
            // The loop is made for the first UDP connection and reused afterwards; testing and
            // creating it under the lock keeps two callers from making one each.
            if (_readLoop == nullptr)
                _readLoop = std::make_shared<UdpReadLoop>();
            c->setSharedReader(_readLoop);
        }
        return c;
    }

    PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl = nullptr;
    int16_t deviceId = 0;
    {
        std::lock_guard<std::mutex> g(_lock);
        // The map is ordered by id, so if devices 3 and 7 have the same name, 3 is chosen.
        for (auto& e : _networkDeviceRegistry)
        {
            if (strcasecmp(e.second->_descriptor.name.c_str(), transportName) == 0)
            {
                pfnCtl = e.second->_pfnCtl;
                deviceId = e.first;
                break;
            }
        }
    }
    if (pfnCtl == nullptr)
    {
        return nullptr;
    }
    return new AppTransport(usage, packetType, pPacketReceiver, packetReceiverCtx, pfnCtl,
                            static_cast<uint16_t>(deviceId));
}

void NetworkDevices::removeDirectDatagramSocketConnection(IDatagramSocketConnection* sc)
{
    if (sc == nullptr)
    {
        return;
    }
    // Stopped before it is deleted, so the connection is still whole while it shuts down.
    sc->stop();
    delete sc;
}
