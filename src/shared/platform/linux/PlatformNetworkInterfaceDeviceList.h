#pragma once

#include <string>

// The host's network interfaces as the JSON text of a list of network interface devices
// ({"list":[{"name":..., "family":..., "address":..., ...}]}), one entry per interface address, and
// one entry with family -1 and an empty address for an interface that has no IP address.
// Empty text when the host cannot give one. A host application that installs its own list in the
// platform host hooks answers instead of this system.
std::string PlatformGetNetworkInterfaceDeviceList();
