#pragma once

#include <string>

// The platform hooks a Java host answers, installed into the platform layer's hook table when the
// library initialises and taken out again when it unloads.
namespace JavaPlatformHooks
{
    void install();
    void uninstall();
}

// The host's network interfaces: its onPlatformGetNetworkInterfaceDeviceList(), as the JSON text of a
// list of network interface devices; empty text when the host has no such method or no engine
// object is held.
std::string PlatformGetNetworkInterfaceDeviceList_Java();
