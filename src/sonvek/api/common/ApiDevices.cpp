/*
 * Answers the host's device calls, each on the thread that makes it. Rebuilding the audio registry
 * is the exception: it is checked here and then queued for the engine. Reading that registry and
 * registering or unregistering a network device go straight to the engine under an ApiHold, while
 * the list of network interfaces needs no engine.
 */
#include "ApiDevices.h"

#include "ApiEngineLife.h"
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
        // Taken before the checks: a shutdown waits for the hold to be released before it deletes
        // the engine, so the pointer stays valid until this returns.
        ApiHold hold;
        if (!isInitialized() || hold.engine() == nullptr)
        {
            LOG_W(TAG, "not initialized");
            return out;
        }
        hold.engine()->getAudioDevicesJson(&out);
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
        ApiHold hold;
        if (!initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        // Holds are granted at the end of a successful initialize and revoked early in a shutdown;
        // without one the engine may be half built or going away.
        if (!hold)
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        return hold.engine()->networkDeviceRegister(jsonConfiguration ? jsonConfiguration : "", pfnCtl);
    }

    int16_t networkDeviceUnregister(const char* callName, int16_t deviceId)
    {
        ApiHold hold;
        if (!initializationCheck(callName))
        {
            return SONVEK_RESULT_NOT_INITIALIZED;
        }
        // Without a hold nothing is unregistered, and the answer is still OK.
        if (hold)
        {
            hold.engine()->networkDeviceUnregister(deviceId);
        }
        return SONVEK_NETWORK_DEVICE_RESULT_OK;
    }
}
