#pragma once

#include <functional>
#include <string>
#include <vector>

// The one table of what a host application supplies to the platform layer in place of this
// system's own answers (on Android the Java host). A null member keeps the Linux behaviour; further
// host hooks of the platform layer join this table as members.
struct PlatformHostHooks_t
{
    // The host's network interfaces as the JSON text of a list of network interface devices
    // (the format of PlatformGetNetworkInterfaceDeviceList). Null: read from getifaddrs().
    std::string (*getNetworkInterfaceDeviceList)() = nullptr;

    // The platform's trusted root certificates, one PEM text each. Null: the PEM bundle files.
    std::vector<std::string> (*getTrustedRootCertificates)() = nullptr;
};

// A copy of the current table; safe from any thread.
PlatformHostHooks_t PlatformGetHostHooks();

// Replaces the whole table.
void PlatformSetHostHooks(const PlatformHostHooks_t& hooks);

// Changes some members under the table's lock and leaves the others as they are, so one installer
// does not undo another's members.
void PlatformEditHostHooks(const std::function<void(PlatformHostHooks_t&)>& edit);
