// Advertising groups on the network comes with the discovery services. Until then the engine's
// advertise and unadvertise calls arrive here and change nothing.

#include "DiscoveryManager.h"

void DiscoveryManager::advertiseGroup(const char*, int, const char*, int, const char*, int)
{
}

void DiscoveryManager::unadvertiseGroup(const char*)
{
}
