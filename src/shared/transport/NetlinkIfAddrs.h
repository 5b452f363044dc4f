#pragma once

#include <sys/socket.h>

#include <cstddef>

struct ifaddrmsg;

// The host's interface addresses read straight from a routing netlink socket, for systems whose C
// library has no interface-address call. The names follow the familiar pair but live in a namespace
// of their own, over a record of their own: they never replace the C library's functions, and no
// file that includes this header may include <ifaddrs.h>.
namespace NetlinkIfAddrs
{
struct ifaddrs
{
    ifaddrs* ifa_next;
    char* ifa_name;
    unsigned int ifa_flags;     // SIOCGIFFLAGS, sign-extended from 16 bits
    sockaddr* ifa_addr;         // 16-byte IPv4 or 28-byte IPv6 socket address
    sockaddr* ifa_netmask;      // same family and size, the mask in the address bytes
};

// One node per IPv4 or IPv6 address the kernel reports, in its order. 0 with the list (null when
// there is no address), or -1 with nothing left allocated.
int getifaddrs(ifaddrs** result);
void freeifaddrs(ifaddrs* list);

// The steps that fill one node; each returns 0 or -1.
int set_ifname(ifaddrs* node, int index);
int set_flags(ifaddrs* node);
int set_addresses(ifaddrs* node, const ifaddrmsg* msg, const void* data, size_t len);
int make_prefixes(ifaddrs* node, int family, int prefixLength);
int populate_ifaddrs(ifaddrs* node, const ifaddrmsg* msg, const void* bytes, size_t len);
}
