#pragma once

#include <string>
#include <vector>

namespace Utils
{
// One network interface with one of its addresses, as the host platform reports it.
class NetworkInterfaceInfo
{
public:
    char _name[256] = {0};
    char _friendlyName[256] = {0};      // from the prefix table; empty when no prefix matches
    char _description[256] = {0};
    int _family = 0;                    // AF_INET or AF_INET6
    char _address[128] = {0};           // numeric text
    bool _isAvailable = false;
    bool _isLoopback = false;
    bool _supportsMulticast = false;
    char _hardwareAddress[128] = {0};
    std::vector<std::string> _allAddresses;  // every address of the interface in _family, in list order
};
}
