// Network devices the application registers, and the choice between a UDP socket and a transport
// over such a device. Registration runs on the application's threads while groups look devices up
// on "engineMainQ": the registry has a lock of its own.

#include "Engine.h"

#include "AppTransport.h"
#include "ILogger.h"
#include "UdpSocketConnection.h"

#include <strings.h>

namespace
{
    constexpr const char* TAG = "Engine";
}

// The entry is parsed and filled before the registry lock is taken, so a slow parse holds up no
// lookup. The result is either the new id, from 1 to 32767, or one of the SONVEK_NETWORK_DEVICE
// codes.
int16_t Engine::networkDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl)
{
    // Every operation of a transport goes through the callback: none means a device that can never
    // carry anything.
    if (pfnCtl == nullptr)
    {
        if (g_logger) g_logger->e(TAG, "network device registration without a control callback");
        return SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION;
    }

    RegistryNetworkDevice* rnd = new RegistryNetworkDevice();
    rnd->_descriptor.clear();
    if (jsonConfiguration == nullptr || !rnd->_descriptor.deserialize(jsonConfiguration))
    {
        delete rnd;
        if (g_logger) g_logger->e(TAG, "cannot parse network device descriptor JSON configuration");
        return SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION;
    }
    rnd->_pfnCtl = pfnCtl;
    rnd->_useCount = 0;

    // Held from the search for a free id to the insertion under it. Released in between, two
    // registrations could settle on the same id and one entry would replace the other.
    std::lock_guard<std::mutex> g(_networkDeviceRegistryLock);

    // Ids stay positive int16 values: past 32767 the count starts again at 1, skipping ids in use.
    int32_t candidate = _nextEngineNetworkDeviceId;
    for (int tries = 0;; tries++)
    {
        // The loop probes 32768 candidates, one more than there are ids, so each id has been tried
        // before it gives up.
        if (tries > 32767)
        {
            delete rnd;
            if (g_logger) g_logger->e(TAG, "no network device id left");
            return SONVEK_NETWORK_DEVICE_GENERAL_ERROR;
        }
        // From 41 the next candidate is 42; from 32767 or a negative value it is 1, so 0 is never
        // handed out.
        candidate = (candidate < 0 || candidate >= 32767) ? 1 : candidate + 1;
        if (_networkDeviceRegistry.find(static_cast<int16_t>(candidate)) == _networkDeviceRegistry.end())
        {
            break;
        }
    }
    _nextEngineNetworkDeviceId = candidate;
    const int16_t id = static_cast<int16_t>(candidate);
    // Overwrites whatever device id the JSON carried.
    rnd->_descriptor.deviceId = id;

    if (g_logger) g_logger->d(TAG, "networkDeviceRegister returning an id of %d", id);

    // The registry's own reference, given back by networkDeviceUnregister().
    rnd->__add_a_reference();
    _networkDeviceRegistry[id] = rnd;
    return id;
}

// An unknown id also returns OK, so a second call for the same device is no error.
int16_t Engine::networkDeviceUnregister(int16_t deviceId)
{
    RegistryNetworkDevice* gone = nullptr;
    {
        std::lock_guard<std::mutex> g(_networkDeviceRegistryLock);
        auto it = _networkDeviceRegistry.find(deviceId);
        if (it == _networkDeviceRegistry.end())
        {
            return SONVEK_NETWORK_DEVICE_RESULT_OK;
        }
        gone = it->second;
        _networkDeviceRegistry.erase(it);
    }
    // Released outside the lock, after the entry has left the map and no lookup can find it.
    gone->__release_a_reference();
    return SONVEK_NETWORK_DEVICE_RESULT_OK;
}

IDatagramSocketConnection* Engine::createDirectDatagramSocketConnection(const char* transportName, const char* usage,
                                                                        IDatagramSocketConnection::PacketType_t packetType,
                                                                        IPacketReceiver* pPacketReceiver,
                                                                        uintptr_t packetReceiverCtx)
{
    if (transportName == nullptr || transportName[0] == 0)
    {
        return new UdpSocketConnection(usage, packetType, pPacketReceiver, packetReceiverCtx);
    }

    PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl = nullptr;
    int16_t deviceId = 0;
    {
        std::lock_guard<std::mutex> g(_networkDeviceRegistryLock);
        for (auto& e : _networkDeviceRegistry)
        {
            // Names match without regard to case. Registration does not refuse a name already
            // taken, so among equals the first one met wins.
            if (strcasecmp(e.second->_descriptor.name.c_str(), transportName) == 0)
            {
                pfnCtl = e.second->_pfnCtl;
                deviceId = e.first;
                break;
            }
        }
    }
    // Registration refuses a null callback, so null here means that no device has this name. The
    // caller has to expect a null connection.
    if (pfnCtl == nullptr)
    {
        return nullptr;
    }
    return new AppTransport(usage, packetType, pPacketReceiver, packetReceiverCtx, pfnCtl,
                            static_cast<uint16_t>(deviceId));
}

void Engine::removeDirectDatagramSocketConnection(IDatagramSocketConnection* sc)
{
    if (sc == nullptr)
    {
        return;
    }
    // Stopped before it is freed; the caller's pointer is dead afterwards.
    sc->stop();
    delete sc;
}
