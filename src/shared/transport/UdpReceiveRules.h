#pragma once

#include <sys/socket.h>

#include <string>

// What a UDP connection's receive socket takes in, decided once for the socket set-up and for anyone
// who must judge beforehand which datagrams a connection will hear: the address its receive socket
// binds to for a receive address, and whether the receive filter keeps a datagram sent to a given
// destination. What reaches a bound socket at all is the kernel's affair.
namespace UdpReceiveRules
{
    typedef enum
    {
        bindGroup = 0,          // IPv4 multicast: the group address itself
        bindAnyIpv6 = 1,        // IPv6 multicast: the unspecified address, the group kept by the filter
        bindAnyIpv4 = 2,        // the IPv4 broadcast address: 0.0.0.0, everything to the port
        bindInterface = 3,      // any other address: the interface's own first address of the family
        bindNone = 4            // not a literal address: no socket is made
    } Binding_t;

    Binding_t bindingFor(const std::string& rxAddress);

    // Whether the connection filters what it receives by the datagram's destination: a multicast
    // receive address, of either family.
    bool filtersByGroup(const std::string& rxAddress);

    // The filter's destination test: the datagram's destination, as its packet information gives it,
    // is the group (same family, every address byte equal). Only the address is compared.
    bool isSentToGroup(const sockaddr_storage& destination, const sockaddr_storage& group);
}
