/*
 * Network helpers over POSIX sockets: finding interfaces, turning text into socket addresses, and
 * setting or reading socket properties. The interface searches work on records from getNics, which
 * asks the platform anew on each call, except firstIpForNicByName, which takes a list its caller
 * already holds. Host names go through resolveHostNames, which starts asynchronous lookups and
 * polls them until a deadline; makeIpDestination falls back on it when no address family is known.
 * The functions that depend on a socket's family tell IPv4 from IPv6 by the length of its local
 * address.
 */
#include "UtilsNet.h"

#include "AsyncAddressResolver.h"
#include "ConfigurationObjects.h"
#include "ILogger.h"
#include "Log.h"
#include "PlatformNetworkInterfaceDeviceList.h"
#include "UtilsClock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace
{
const char* const TAG_IP = "IP";
const char* const TAG_QOS = "QOS";
const char* const TAG_TTL = "TTL";

constexpr int RESOLVE_POLL_MS = 10;
// Multiplied by the poll interval this gives the time budget of a single lookup, 10 * 250 = 2500
// ms; rounds themselves are not counted.
constexpr int RESOLVE_MAX_POLLS = 250;
// Lookups of one batch that run at once.
constexpr size_t RESOLVE_AT_ONCE = 16;

// The label replaces the matched prefix and the rest of the interface name follows it, so "wlan0"
// becomes "Wi-Fi 0".
struct FriendlyNamePrefix
{
    const char* prefix;
    const char* label;
};

// Searched in order, so longer prefixes come before the shorter ones they begin with.
const FriendlyNamePrefix FRIENDLY_NAMES[] = {
    {"rmnet_data", "Bridge"},
    {"rmnet_ipa", "rmnet_ipa"},
    {"bridge", "Bridge"},
    {"ip_vti", "ip_vti"},
    {"ip6tnl", "ip6tnl"},
    {"vmnet", "Virtual Net"},
    {"dummy", "Dummy Interface"},
    {"rmnet", "Cellular/USB"},
    {"swlan", "Secure Wireless LAN"},
    {"wlan", "Wi-Fi"},
    {"plip", "PLIP"},
    {"awdl", "AirDrop"},
    {"utun", "PLIP"},
    {"epdg", "ePDG"},
    {"p2p", "Peer-to-Peer"},
    {"ppp", "PPP"},
    {"eth", "Ethernet"},
    {"ens", "Ethernet"},
    {"tun", "Tunnel"},
    {"stf", "Six-to-Four"},
    {"gif", "Generic Tunnel"},
    {"EHC", "Enhanced Host Controller"},
    {"XHC", "Extended Host Controller"},
    {"lo", "Local Loopback"},
    {"en", "Ethernet"},
    {"tr", "Token Ring"},
    {"sl", "SLIP"},
    {"ax", "AX.25"},
    {"fw", "Firewire"},
    {"zt", "ZeroTier One"},
};

// Text that does not fit is cut and still terminated, so dstSize must be the full size of the
// destination array.
void copyText(char* dst, size_t dstSize, const std::string& src)
{
    snprintf(dst, dstSize, "%s", src.c_str());
}

// Accepts the system name or the friendly one, so "wlan0" and "Wi-Fi 0" find the same interface.
// Letter case counts.
bool nicNameMatches(const Utils::NetworkInterfaceInfo& ni, const char* name)
{
    return strcmp(ni._name, name) == 0 || strcmp(ni._friendlyName, name) == 0;
}

// The length the kernel reports stands in for the family: callers compare it with
// sizeof(sockaddr_in) and sizeof(sockaddr_in6). The 0 returned on failure equals neither.
socklen_t localAddressLength(int socket)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    return len;
}

// The numeric text of the first address of a finished lookup that is of desiredFamily (of either
// family when 0); empty when there is none.
std::string firstAddressOf(const std::vector<sockaddr_storage>& found, int desiredFamily, int& family)
{
    for (const sockaddr_storage& ss : found)
    {
        if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)
            continue;
        if (desiredFamily != 0 && ss.ss_family != desiredFamily)
            continue;
        char text[INET6_ADDRSTRLEN] = {0};
        // The binary address sits at a different offset in each structure, so the pointer has to
        // follow the family before inet_ntop reads it.
        const void* src = (ss.ss_family == AF_INET)
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
        if (inet_ntop(ss.ss_family, src, text, sizeof(text)) == nullptr)
            continue;
        // Written only when an address is returned; otherwise the caller's value stays as it was.
        family = ss.ss_family;
        return text;
    }
    return std::string();
}

// Resolves a host name with the resolver thread, polling every 10 ms for at most 2.5 s. On success
// replaces addr and family with the first address of desiredFamily (of either family when 0).
void resolveHostName(std::string& addr, int& family, int desiredFamily)
{
    // A batch of one. The result has one entry per name even after a timeout, so found[0] exists.
    // On failure addr and family stay unchanged, and makeIpDestination then ends in its error
    // path.
    const std::vector<std::string> found =
        Utils::resolveHostNames({{addr, desiredFamily}}, RESOLVE_POLL_MS * RESOLVE_MAX_POLLS);
    if (!found[0].empty())
    {
        addr = found[0];
        family = Utils::ipAddressFamily(addr.c_str());
    }
}
}

namespace Utils
{
std::string nicFriendlyName(const char* name)
{
    if (name == nullptr)
        return std::string();
    for (const FriendlyNamePrefix& row : FRIENDLY_NAMES)
    {
        size_t n = strlen(row.prefix);
        if (strncmp(name, row.prefix, n) != 0)
            continue;
        char buf[256];
        // The part after the prefix is kept to tell interfaces apart: "eth1" gives "Ethernet 1",
        // while a bare "lo" gives just "Local Loopback".
        if (strlen(name) > n)
            snprintf(buf, sizeof(buf), "%s %s", row.label, name + n);
        else
            snprintf(buf, sizeof(buf), "%s", row.label);
        return buf;
    }
    return std::string();
}

std::vector<NetworkInterfaceInfo> getNics()
{
    std::vector<NetworkInterfaceInfo> rc;
    // An empty or unparsable device list gives an empty result, which callers cannot tell from a
    // machine without interfaces.
    std::string text = PlatformGetNetworkInterfaceDeviceList();
    if (text.empty())
        return rc;

    ConfigurationObjects::ListOfNetworkInterfaceDevice devices;
    if (!devices.deserialize(text.c_str()))
        return rc;

    // An exception here ends the copying but keeps the records already added, and the passes below
    // still complete them.
    try
    {
        for (const ConfigurationObjects::NetworkInterfaceDevice& d : devices.list)
        {
            NetworkInterfaceInfo ni;
            copyText(ni._name, sizeof(ni._name), d.name);
            ni._family = d.family;
            copyText(ni._address, sizeof(ni._address), d.address);
            ni._isAvailable = d.available;
            ni._isLoopback = d.isLoopback;
            ni._supportsMulticast = d.supportsMulticast;
            copyText(ni._hardwareAddress, sizeof(ni._hardwareAddress), d.hardwareAddress);
            rc.push_back(ni);
        }
    }
    catch (...)
    {
    }

    // Every record of an interface carries all the addresses of its family, so a line about any one
    // record names them.
    std::map<std::pair<std::string, int>, std::vector<std::string>> addresses;
    for (const NetworkInterfaceInfo& ni : rc)
    {
        // Grouped by name and family: an interface with one IPv4 and two IPv6 addresses has three
        // records, the first listing one address and the other two listing both IPv6 ones. Empty
        // and repeated addresses are left out.
        std::vector<std::string>& a = addresses[{ni._name, ni._family}];
        if (ni._address[0] != 0 && std::find(a.begin(), a.end(), ni._address) == a.end())
            a.push_back(ni._address);
    }
    // This needs a second pass, because the lists are complete only after all records have been
    // seen.
    for (NetworkInterfaceInfo& ni : rc)
    {
        copyText(ni._friendlyName, sizeof(ni._friendlyName), nicFriendlyName(ni._name));
        ni._allAddresses = addresses[{ni._name, ni._family}];
    }
    return rc;
}

std::vector<NetworkInterfaceInfo> getNicsOnePerFamily()
{
    std::vector<NetworkInterfaceInfo> rc;
    std::set<std::pair<std::string, int>> seen;
    for (const NetworkInterfaceInfo& ni : getNics())
    {
        // insert reports true only for a new name and family, so the first record of each pair is
        // kept in the original order. Its _allAddresses still names the addresses of the dropped
        // ones.
        if (seen.insert({ni._name, ni._family}).second)
            rc.push_back(ni);
    }
    return rc;
}

bool getNicByName(const char* pszName, int family, NetworkInterfaceInfo& ni)
{
    // An empty name would match every interface whose friendly name is empty.
    if (pszName == nullptr || pszName[0] == 0)
        return false;
    for (const NetworkInterfaceInfo& candidate : getNics())
    {
        // The first match wins, whether or not the interface is available or has an address. When
        // nothing matches, ni is left untouched.
        if (candidate._family == family && nicNameMatches(candidate, pszName))
        {
            ni = candidate;
            return true;
        }
    }
    return false;
}

bool getFirstViableNic(NetworkInterfaceInfo& ni, int family)
{
    for (const NetworkInterfaceInfo& candidate : getNics())
    {
        // Viable means up for this family, not loopback and able to multicast; among several, the
        // platform's order decides. An address is not required.
        if (candidate._family == family && candidate._isAvailable && !candidate._isLoopback &&
            candidate._supportsMulticast)
        {
            ni = candidate;
            return true;
        }
    }
    return false;
}

bool getFirstIpForNicByName(const char* pszNicName, int family, std::string& result)
{
    // Fetches a fresh list for this one question; to look up several names, call getNics once and
    // pass its result to firstIpForNicByName.
    return firstIpForNicByName(getNics(), pszNicName, family, result);
}

bool firstIpForNicByName(const std::vector<NetworkInterfaceInfo>& nics, const char* pszNicName, int family,
                         std::string& result)
{
    if (pszNicName == nullptr || pszNicName[0] == 0)
        return false;
    for (const NetworkInterfaceInfo& candidate : nics)
    {
        // Records without an address are passed over, so a later record of the same interface can
        // still answer.
        if (candidate._family == family && candidate._address[0] != 0 && nicNameMatches(candidate, pszNicName))
        {
            result = candidate._address;
            return true;
        }
    }
    return false;
}

// Finds out by trying: a UDP socket is bound to the interface's address and closed again, and
// nothing is sent. Without an interface name the loopback address is tried, which tests the family
// itself.
bool isIpFamilyAvailableOnInterface(int family, const char* interfaceName)
{
    std::string address;
    unsigned int scope = 0;
    if (interfaceName == nullptr || interfaceName[0] == 0)
    {
        const char* lh = localHostIp(family);
        if (lh == nullptr)
            return false;
        address = lh;
    }
    else
    {
        NetworkInterfaceInfo ni;
        if (!getFirstIpForNicByName(interfaceName, family, address))
            return false;
        // if_nametoindex knows only system names, while the caller may have passed a friendly one,
        // so the record is looked up for its _name. If that fails the scope stays 0.
        if (getNicByName(interfaceName, family, ni))
            scope = if_nametoindex(ni._name);
    }

    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    // Port 0 lets the kernel pick a free port, so a port already in use cannot spoil the answer.
    ssize_t len = makeIpDestination(family, address.c_str(), 0, &ss, 0);
    if (len <= 0)
        return false;
    // A link-local address binds only together with its interface.
    if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr))
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id = scope;

    int s = socket(family, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    bool ok = (bind(s, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)) == 0);
    close(s);
    return ok;
}

std::string getHostName()
{
    char buf[256] = {0};
    // One byte is held back so that the zeroed buffer stays terminated even if the name is cut to
    // fit.
    if (gethostname(buf, sizeof(buf) - 1) != 0)
        return std::string();
    return buf;
}

// The results are string literals, so they must not be freed or changed. Families other than IPv4
// and IPv6 give nullptr.
const char* localHostIp(int iFamily)
{
    if (iFamily == AF_INET)
        return "127.0.0.1";
    if (iFamily == AF_INET6)
        return "::1";
    return nullptr;
}

bool isIpv4Address(const char* pszAddr)
{
    in_addr a;
    return pszAddr != nullptr && inet_pton(AF_INET, pszAddr, &a) == 1;
}

bool isIpv6Address(const char* pszAddr)
{
    in6_addr a;
    return pszAddr != nullptr && inet_pton(AF_INET6, pszAddr, &a) == 1;
}

bool isIpAddress(const char* pszAddr)
{
    return isIpv4Address(pszAddr) || isIpv6Address(pszAddr);
}

// Host names, an empty text and null all give -1, so this also shows whether a text still needs
// resolving.
int ipAddressFamily(const char* pszAddr)
{
    if (isIpv4Address(pszAddr))
        return AF_INET;
    if (isIpv6Address(pszAddr))
        return AF_INET6;
    return -1;
}

IpCastType_t ipCastType(const char* address)
{
    if (address == nullptr)
        return ictUnknown;
    in_addr a4;
    if (inet_pton(AF_INET, address, &a4) == 1)
        return ((ntohl(a4.s_addr) & 0xf0000000u) == 0xe0000000u) ? ictMulticast4 : ictUnicast4;
    in6_addr a6;
    if (inet_pton(AF_INET6, address, &a6) == 1)
        return (a6.s6_addr[0] == 0xff) ? ictMulticast6 : ictUnicast6;
    return ictUnknown;
}

std::vector<std::string> resolveHostNames(const std::vector<std::pair<std::string, int>>& names, int timeoutMs)
{
    // Answers keep the positions of their names. An entry stays empty when its lookup fails,
    // yields no address of the wanted family or misses the deadline.
    std::vector<std::string> answers(names.size());
    // Both families are requested for each name; the wanted one is picked afterwards by
    // firstAddressOf.
    std::vector<int> order{AF_INET, AF_INET6};
    std::vector<AsyncAddressResolver*> pending(names.size(), nullptr);
    size_t next = 0;
    size_t running = 0;
    // A negative timeout counts as 0. Even then one round of starting and polling runs, since the
    // deadline is checked at the end of a round.
    const uint64_t deadline = getTickMs() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    for (;;)
    {
        // A few lookups at a time: the resolver refuses more threads than its bound.
        while (next < names.size() && running < RESOLVE_AT_ONCE)
        {
            pending[next] = AsyncAddressResolver::resolve(names[next].first.c_str(), &order);
            next++;
            running++;
        }
        // Only names already started have a lookup to poll. A finished one leaves a null slot,
        // which this loop and the cleanup below both skip.
        for (size_t i = 0; i < next; i++)
        {
            if (pending[i] == nullptr)
                continue;
            std::vector<sockaddr_storage> found;
            const AsyncAddressResolver::State_t state = pending[i]->getResult(&found);
            if (state == AsyncAddressResolver::rsInProgress)
                continue;
            if (state == AsyncAddressResolver::rsSuccess)
            {
                int family = 0;
                answers[i] = firstAddressOf(found, names[i].second, family);
            }
            // Releasing the lookup and clearing its slot go together, or the cleanup would release
            // it twice. Lowering running lets the next round start a waiting name: of 40 names, 16
            // start at once and the rest as others finish.
            pending[i]->release();
            pending[i] = nullptr;
            running--;
        }
        // Checked before the sleep, so a finished batch returns without another 10 ms wait. Names
        // not yet started at the deadline are never looked up.
        if ((running == 0 && next == names.size()) || getTickMs() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(RESOLVE_POLL_MS));
    }
    // Lookups still under way are left to their threads.
    for (AsyncAddressResolver* r : pending)
    {
        if (r != nullptr)
            r->release();
    }
    return answers;
}

// Fills pAddrBuff with a sockaddr_in or sockaddr_in6 and returns its length, ready for bind or
// sendto. The buffer must hold the larger of the two; a sockaddr_storage does. On failure it
// returns -1 and leaves the buffer untouched.
ssize_t makeIpDestination(int iFamily, const char* pszAddr, int port, void* pAddrBuff, int desiredFamilyIfResolved)
{
    std::string addr = (pszAddr != nullptr) ? pszAddr : "";
    if (pAddrBuff == nullptr)
        return -1;

    // Only an unknown family leads to a lookup, which can block for about 2.5 s. With AF_INET or
    // AF_INET6 given, the text must be numeric, and a host name fails in inet_pton below.
    if (!addr.empty() && iFamily != AF_INET && iFamily != AF_INET6)
        resolveHostName(addr, iFamily, desiredFamilyIfResolved);

    // An empty text asks for the any address to bind to; any other text must parse, or a typo
    // would silently become the any address.
    if (iFamily == AF_INET6)
    {
        sockaddr_in6 sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        // The structure was zeroed, and an all-zero address is the any address, so an empty text
        // needs no parsing.
        if (addr.empty() || inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr) == 1)
        {
            memcpy(pAddrBuff, &sa, sizeof(sa));
            return sizeof(sa);
        }
    }
    else if (iFamily == AF_INET)
    {
        sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (addr.empty() || inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1)
        {
            memcpy(pAddrBuff, &sa, sizeof(sa));
            return sizeof(sa);
        }
    }

    // Also reached when a lookup found nothing, because the family then still matches neither
    // branch.
    LOG_E(TAG_IP, "failed to resolve address '%s'", addr.c_str());
    return -1;
}

ssize_t makeIpDestination(const char* pszAddr, int port, void* pAddrBuff, int desiredFamilyIfResolved)
{
    // Takes the family from the text itself. An empty text has none, so here it fails, whereas the
    // overload with an explicit family turns it into the any address.
    int family = ipAddressFamily(pszAddr);
    if (family != AF_INET && family != AF_INET6)
        family = 0;
    return makeIpDestination(family, pszAddr, port, pAddrBuff, desiredFamilyIfResolved);
}

std::string describeAddressAndPort(const sockaddr_storage* ss)
{
    if (ss == nullptr)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {0};
    // INET6_ADDRSTRLEN already counts the terminator; the extra 16 bytes leave room for the
    // separator and up to five port digits.
    char buf[INET6_ADDRSTRLEN + 16];
    if (ss->ss_family == AF_INET)
    {
        const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(ss);
        inet_ntop(AF_INET, &sa->sin_addr, text, sizeof(text));
        snprintf(buf, sizeof(buf), "%s:%d", text, ntohs(sa->sin_port));
    }
    else
    {
        const sockaddr_in6* sa = reinterpret_cast<const sockaddr_in6*>(ss);
        inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof(text));
        // A dot sets off the port because the address has colons of its own: ::1 with port 8443
        // reads "::1.8443". parseUrl would refuse this form.
        snprintf(buf, sizeof(buf), "%s.%d", text, ntohs(sa->sin6_port));
    }
    return buf;
}

std::string getSocketPeerAddressAndPort(int sock)
{
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    // Fails on a socket that is not connected, which gives an empty text.
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::string();
    return describeAddressAndPort(&ss);
}

uint64_t ipv6NodeOfAddress(const in6_addr* addr)
{
    uint64_t node = 0;
    // Copies the last 8 of the 16 address bytes, the interface identifier, in network order. The
    // value suits comparison with others made here, not arithmetic. Null gives 0, as does an
    // identifier of all zeros.
    if (addr != nullptr)
        memcpy(&node, addr->s6_addr + 8, sizeof(node));
    return node;
}

int getSocketFamily(int s)
{
    socklen_t len = localAddressLength(s);
    if (len == sizeof(sockaddr_in))
        return AF_INET;
    if (len == sizeof(sockaddr_in6))
        return AF_INET6;
    return 0;
}

int getSocketType(int s)
{
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return 0;
    return type;
}

bool setSocketBlockingEnabled(int fd, bool blocking)
{
    if (fd < 0)
        return false;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1)
        return false;
    // Only O_NONBLOCK changes; the flags are read first so that others, such as O_APPEND, survive
    // the write.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

int setSocketReuseAddr(int socket, bool reuse)
{
    // The option affects a later bind, so set it before binding the socket.
    int v = reuse ? 1 : 0;
    return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v));
}

// Marks outgoing traffic for quality of service, as best effort: a refused option is only logged
// and the result is 0 either way. The three unnamed parameters are ignored.
int setSocketTransmitPriority(int socket, int txPriority, unsigned int, unsigned int, unsigned int)
{
    int dscp;
    switch (txPriority)
    {
        case 0: dscp = 0; break;            // best effort
        case 1: dscp = 0x26; break;         // signalling
        default: dscp = 0x2e; break;        // video, voice and anything else
    }
    // The DSCP fills the upper six bits of the byte and the lower two belong to ECN, hence the
    // shift: 0x2e becomes 0xb8, logged as 184, and 0x26 becomes 0x98, or 152.
    int tos = dscp << 2;

    if (localAddressLength(socket) == sizeof(sockaddr_in))
    {
        int rc = setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
        if (rc == 0)
            LOG_D(TAG_QOS, "[IP_TOS] set ip tos to %d", tos);
        else
            LOG_D(TAG_QOS, "[IP_TOS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);
    }
    else
    {
        int rc = setsockopt(socket, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
        if (rc == 0)
            LOG_D(TAG_QOS, "[IPV6_TCLASS] set ip tos to %d", tos);
        else
            LOG_D(TAG_QOS, "[IPV6_TCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", tos, rc);

        // A switch: on whenever the traffic is marked.
        int recv = (dscp != 0) ? 1 : 0;
        rc = setsockopt(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, &recv, sizeof(recv));
        if (rc == 0)
            LOG_D(TAG_QOS, "[IPV6_RECVTCLASS] set ip tos to %d", recv);
        else
            LOG_D(TAG_QOS, "[IPV6_RECVTCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", recv, rc);
    }

    // Set after the TOS, because on Linux writing IP_TOS also resets the socket priority and would
    // undo this. 6 is the highest value allowed without CAP_NET_ADMIN, and it is used for each
    // txPriority, 0 included.
    int priority = 6;
    int rc = setsockopt(socket, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority));
    if (rc == 0)
    {
        LOG_D(TAG_QOS, "[SO_PRIORITY] set socket priority to %d", priority);
    }
    else
    {
        LOG_W(TAG_QOS, "[SO_PRIORITY] setting socket priority to %d failed with error, rc=%d", priority, rc);
    }
    return 0;
}

int setSocketTransmitTtl(int socket, int ttl)
{
    // Zero or less means keeping the system's default, and counts as success.
    if (ttl <= 0)
        return 0;

    socklen_t len = localAddressLength(socket);
    if (len == sizeof(sockaddr_in6))
    {
        int rc = setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
        if (rc == 0)
        {
            LOG_D(TAG_TTL, "[IPV6_UNICAST_HOPS] set socket ttl to %d", ttl);
            return 0;
        }
        // On a stream socket the failure is not logged, but the caller still gets the error code.
        if (getSocketType(socket) != SOCK_STREAM)
            LOG_W(TAG_TTL, "[IPV6_UNICAST_HOPS] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
        return rc;
    }
    if (len == sizeof(sockaddr_in))
    {
        int rc = setsockopt(socket, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
        if (rc == 0)
        {
            LOG_D(TAG_TTL, "[IP_TTL] set socket ttl to %d", ttl);
            return 0;
        }
        LOG_W(TAG_TTL, "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
        return rc;
    }
    // The local address could not be read or is of neither family, so no option was tried.
    return -1;
}

// Linux has no per-socket switch against SIGPIPE, so there is nothing to set. A sender that must
// survive a closed peer passes MSG_NOSIGNAL or ignores the signal.
void setSigNoPipe(int)
{
}

int getNetError()
{
    // Read it right after the failed call on the same thread, since any later call, logging
    // included, may overwrite errno.
    return errno;
}

// Finds the address a datagram was sent to among the control messages. The kernel adds that record
// only if the packet info option was enabled on the socket; without it pDstAddr stays unchanged.
void packetInfoDestination(msghdr& msg, sockaddr_storage* pDstAddr)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo)))
        {
            in_pktinfo pi;
            // Copied out rather than read through a cast pointer, because CMSG_DATA does not
            // promise alignment for the structure.
            memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            sockaddr_in* dst = reinterpret_cast<sockaddr_in*>(pDstAddr);
            memset(dst, 0, sizeof(*dst));
            dst->sin_family = AF_INET;
            // ipi_addr is the destination from the packet's header, so a multicast datagram gives
            // the group address. The record has no port, and the port field stays 0.
            dst->sin_addr = pi.ipi_addr;
            break;
        }
        // IPV6_2292PKTINFO is what the older option delivers, IPV6_PKTINFO the RFC 3542 one; both
        // carry the same record.
        if (c->cmsg_level == IPPROTO_IPV6 && (c->cmsg_type == IPV6_2292PKTINFO || c->cmsg_type == IPV6_PKTINFO) &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo)))
        {
            in6_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            sockaddr_in6* dst = reinterpret_cast<sockaddr_in6*>(pDstAddr);
            memset(dst, 0, sizeof(*dst));
            dst->sin6_family = AF_INET6;
            dst->sin6_addr = pi.ipi6_addr;
            break;
        }
    }
}

// Works like recvfrom but can also report the destination address, which needs recvmsg and its
// control data. Either address pointer may be null when it is not wanted.
ssize_t recvfromex(int sockfd, void* buf, size_t len, int flags, sockaddr_storage* pSrcAddr, sockaddr_storage* pDstAddr)
{
    sockaddr_storage src;
    memset(&src, 0, sizeof(src));
    // CMSG_FIRSTHDR treats the start of this buffer as a cmsghdr, so it needs that type's
    // alignment.
    alignas(cmsghdr) unsigned char control[1024];
    iovec iov;
    iov.iov_base = buf;
    iov.iov_len = len;
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &src;
    msg.msg_namelen = sizeof(src);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t rc = recvmsg(sockfd, &msg, flags);
    // Neither address is written unless at least one byte arrived, so look at them only after a
    // positive result.
    if (rc <= 0)
        return rc;

    // The whole storage is copied whatever the family, so pSrcAddr must point to a full
    // sockaddr_storage.
    if (pSrcAddr != nullptr)
        memcpy(pSrcAddr, &src, sizeof(src));

    if (pDstAddr != nullptr)
        packetInfoDestination(msg, pDstAddr);
    return rc;
}
}
