#pragma once

#include "ConfigurationObjects.h"
#include "IDatagramSocketConnection.h"
#include "ReferenceCountedObject.h"
#include "RefPtr.h"
#include "SonvekNetworkDevice.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class IPacketReceiver;
class UdpReadLoop;

// Network devices the application registers, and the choice between a UDP socket and a transport
// over such a device for a group's direct datagrams.
// Runs on: any thread, under its own lock: the application registers on its threads while groups
// look devices up on "engineMainQ".
class NetworkDevices
{
public:
    // One entry; the registry holds one reference on each.
    class RegistryNetworkDevice : public ReferenceCountedObject
    {
    public:
        ~RegistryNetworkDevice() override = default;

        ConfigurationObjects::NetworkDeviceDescriptor _descriptor;
        PFN_SONVEK_NETWORK_DEVICE_CTL _pfnCtl = nullptr;
        int32_t _useCount = 0;
    };

    NetworkDevices() = default;
    ~NetworkDevices();

    NetworkDevices(const NetworkDevices&) = delete;
    NetworkDevices& operator=(const NetworkDevices&) = delete;

    int16_t networkDeviceRegister(const char* jsonConfiguration, PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl);
    int16_t networkDeviceUnregister(int16_t deviceId);
    void clear();

    // No transport name: a UDP socket, read by the engine's one read loop with every other; a name: the transport over the device of that name (any
    // letter case), or null when there is none.
    IDatagramSocketConnection* createDirectDatagramSocketConnection(const char* transportName, const char* usage,
                                                                    IDatagramSocketConnection::PacketType_t packetType,
                                                                    IPacketReceiver* pPacketReceiver,
                                                                    uintptr_t packetReceiverCtx);
    void removeDirectDatagramSocketConnection(IDatagramSocketConnection* sc);

private:
    std::mutex _lock;                                                         // guards the registry, its counter and _readLoop
    std::map<int16_t, RefPtr<RegistryNetworkDevice>> _networkDeviceRegistry;  // one reference each
    int32_t _nextEngineNetworkDeviceId = 0;
    std::shared_ptr<UdpReadLoop> _readLoop;                                   // shared with every UDP socket made
};
