#pragma once

#include "NetworkInterfaceInfo.h"
#include "SocketWrapper.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Utils
{
typedef enum
{
    ictUnknown = 0,
    ictUnicast4 = 1,
    ictMulticast4 = 2,
    ictUnicast6 = 3,
    ictMulticast6 = 4
} IpCastType_t;

// Interfaces, as the host platform lists them: one record per interface address, in its order;
// each record's _allAddresses holds every address of its interface in its family.
std::vector<NetworkInterfaceInfo> getNics();
// getNics with one record per interface and family (the first), for lists written for people.
std::vector<NetworkInterfaceInfo> getNicsOnePerFamily();
// The readable name for an interface name from the prefix table; empty when no prefix matches.
std::string nicFriendlyName(const char* name);
bool getNicByName(const char* pszName, int family, NetworkInterfaceInfo& ni);
bool getFirstViableNic(NetworkInterfaceInfo& ni, int family);
bool getFirstIpForNicByName(const char* pszNicName, int family, std::string& result);
bool isIpFamilyAvailableOnInterface(int family, const char* interfaceName);
std::string getHostName();

// Address texts.
const char* localHostIp(int iFamily);
int ipAddressFamily(const char* pszAddr);
bool isIpv4Address(const char* pszAddr);
bool isIpv6Address(const char* pszAddr);
bool isIpAddress(const char* pszAddr);
IpCastType_t ipCastType(const char* address);

// Looks the host names up together, a few at a time, and waits at most timeoutMs for them all: each
// answer is the numeric text of the name's first address of its family (either family when 0), as
// makeIpDestination takes it; empty when the name did not resolve in time. makeIpDestination
// resolves one name this way with 2.5 s.
std::vector<std::string> resolveHostNames(const std::vector<std::pair<std::string, int>>& names, int timeoutMs);
// The first address of the family of the interface of that name or friendly name in nics, as
// getFirstIpForNicByName finds it in getNics().
bool firstIpForNicByName(const std::vector<NetworkInterfaceInfo>& nics, const char* pszNicName, int family,
                         std::string& result);

// Fills pAddrBuff (room for either family, at least 28 bytes) with the socket address of the text
// and port and returns its size (16 or 28), or -1 when no address can be made. An empty text gives
// the any address of iFamily; a family other than AF_INET/AF_INET6 with a non-empty text resolves
// it as a host name (waiting at most 2.5 s), taking the first address of desiredFamilyIfResolved
// (either family when 0).
ssize_t makeIpDestination(int iFamily, const char* pszAddr, int port, void* pAddrBuff,
                          int desiredFamilyIfResolved = 0);
// The same with the family taken from the text; a text that is no numeric address is resolved.
ssize_t makeIpDestination(const char* pszAddr, int port, void* pAddrBuff, int desiredFamilyIfResolved);

// "address:port" for IPv4, "address.port" for IPv6.
std::string describeAddressAndPort(const sockaddr_storage* ss);
std::string getSocketPeerAddressAndPort(int sock);
// Bytes 8 to 15 of the address (its interface identifier), read straight from memory.
uint64_t ipv6NodeOfAddress(const in6_addr* addr);

// Sockets.
int getSocketFamily(int s);
int getSocketType(int s);
bool setSocketBlockingEnabled(int fd, bool blocking);
int setSocketReuseAddr(int socket, bool reuse);
// Marks the socket's traffic by a ConfigurationObjects::TxPriority_t: DSCP, then SO_PRIORITY 6.
// p1 to p3 are unused. Always 0.
int setSocketTransmitPriority(int socket, int txPriority, unsigned int p1, unsigned int p2, unsigned int p3);
// Sets the unicast TTL (IPv4) or hop limit (IPv6); a ttl below 1 changes nothing.
int setSocketTransmitTtl(int socket, int ttl);
void setSigNoPipe(int sd);
int getNetError();

// Receives one datagram like recvfrom and also reports the address it was sent to, taken from the
// packet information (IP_PKTINFO, IPV6_PKTINFO or IPV6_2292PKTINFO) that the socket asked for.
// pDstAddr is left as it was when there is none.
// The destination address of a datagram received with packet information on (IP_PKTINFO or
// IPV6_RECVPKTINFO), from the message's control data; left as it is when there is none.
void packetInfoDestination(msghdr& msg, sockaddr_storage* pDstAddr);
ssize_t recvfromex(int sockfd, void* buf, size_t len, int flags, sockaddr_storage* pSrcAddr,
                   sockaddr_storage* pDstAddr);
}
