#pragma once

#include "SonvekInterface.h"

#include <cstdint>
#include <string>

// The bodies of the device calls that the C API and the Java binding both export; each binding's
// entry points convert their arguments and results and write their own debug lines.
namespace SonvekApi
{
    // Queued rebuild of the engine's audio device registry: SONVEK_RESULT_OK, or the failed check.
    int refreshAudioDevices(const char* callName);

    // The registry as JSON; empty, after the warning "not initialized", before initialize.
    std::string audioDevicesJson();

    // The network interfaces as the compact JSON of a list of network interface devices, without
    // hardware addresses.
    std::string networkInterfaceDevicesJson();

    // The new device id, SONVEK_RESULT_NOT_INITIALIZED, or a device error (the JSON does not parse:
    // SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION). The registry takes its own lock: the calling
    // thread registers while the engine looks devices up on its queue.
    int16_t networkDeviceRegister(const char* callName, const char* jsonConfiguration,
                                  PFN_SONVEK_NETWORK_DEVICE_CTL pfnCtl);
    // SONVEK_NETWORK_DEVICE_RESULT_OK, also for an id that is not registered.
    int16_t networkDeviceUnregister(const char* callName, int16_t deviceId);
}
