#include "ApiDevices.h"

#include "ConfigurationObjects.h"
#include "Engine.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekNetworkDevice.h"
#include "UtilsNet.h"

namespace SonvekApi
{
    int refreshAudioDevices(const char* callName)
    {
        const int rc = stateCheck(callName);
        if (rc != SONVEK_RESULT_OK)
        {
            return rc;
        }
        LOG_D(TAG, "sonvekRefreshAudioDevices");
        return queueEngineCall(callName, [](Engine* e) { e->refreshAudioDevices(); });
    }

    std::string audioDevicesJson()
    {
        std::string out;
        Engine* e = g_pEngine.load();
        if (!isInitialized() || e == nullptr)
        {
            LOG_W(TAG, "not initialized");
            return out;
        }
        e->getAudioDevicesJson(&out);
        return out;
    }

    std::string networkInterfaceDevicesJson()
    {
        ConfigurationObjects::ListOfNetworkInterfaceDevice list;
        for (const Utils::NetworkInterfaceInfo& ni : Utils::getNics())
        {
            ConfigurationObjects::NetworkInterfaceDevice d;
            d.name = ni._name;
            d.friendlyName = ni._friendlyName;
            d.description = ni._description;
            d.family = ni._family;
            d.address = ni._address;
            d.available = ni._isAvailable;
            d.isLoopback = ni._isLoopback;
            d.supportsMulticast = ni._supportsMulticast;
            list.list.push_back(d);
        }
        return list.serialize(-1);
    }

    int16_t networkDeviceRegister(const char* callName, const char* jsonConfiguration,
                                  PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl)
    {
        if (!initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        Engine* e = g_pEngine.load();
        return (e != nullptr) ? e->networkDeviceRegister(jsonConfiguration ? jsonConfiguration : "", pfnCtl)
                              : SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION;
    }

    int16_t networkDeviceUnregister(const char* callName, int16_t deviceId)
    {
        if (!initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        Engine* e = g_pEngine.load();
        if (e != nullptr)
        {
            e->networkDeviceUnregister(deviceId);
        }
        return SONVEK_NETWORK_DEVICE_RESULT_OK;
    }
}
