/*
 * Chooses the bind address from the kind of receive address, and tests a datagram's destination
 * against the group. filtersByGroup asks bindingFor instead of classifying again, so the socket
 * set-up and the filter cannot disagree on what is multicast.
 */
#include "UdpReceiveRules.h"

#include "UtilsNet.h"

#include <netinet/in.h>

#include <cstring>

namespace UdpReceiveRules
{
    Binding_t bindingFor(const std::string& rxAddress)
    {
        switch (Utils::ipCastType(rxAddress.c_str()))
        {
            case Utils::ictMulticast4:
                return bindGroup;
            case Utils::ictMulticast6:
                return bindAnyIpv6;
            case Utils::ictUnicast4:
                // The broadcast address is classed as unicast, so it is picked out here by its
                // exact text.
                return rxAddress == "255.255.255.255" ? bindAnyIpv4 : bindInterface;
            case Utils::ictUnicast6:
                return bindInterface;
            default:
                return bindNone;
        }
    }

    bool filtersByGroup(const std::string& rxAddress)
    {
        const Binding_t b = bindingFor(rxAddress);
        return b == bindGroup || b == bindAnyIpv6;
    }

    bool isSentToGroup(const sockaddr_storage& destination, const sockaddr_storage& group)
    {
        // A destination left zeroed, with family 0, matches no IPv4 or IPv6 group.
        if (destination.ss_family != group.ss_family)
        {
            return false;
        }
        if (group.ss_family == AF_INET)
        {
            return reinterpret_cast<const sockaddr_in&>(destination).sin_addr.s_addr ==
                   reinterpret_cast<const sockaddr_in&>(group).sin_addr.s_addr;
        }
        if (group.ss_family == AF_INET6)
        {
            return memcmp(&reinterpret_cast<const sockaddr_in6&>(destination).sin6_addr,
                          &reinterpret_cast<const sockaddr_in6&>(group).sin6_addr, sizeof(in6_addr)) == 0;
        }
        return false;
    }
}
