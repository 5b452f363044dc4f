/*
 * Produces the interface list as JSON, from the host's hook when one is set and otherwise from two
 * passes over the getifaddrs() list. The first pass gathers hardware addresses and the names that
 * own an IP address; the second writes the entries. The order matters, because an entry for an IP
 * address needs the hardware address that the list carries in a separate AF_PACKET record of the
 * same name.
 */
#include "PlatformNetworkInterfaceDeviceList.h"

#include "PlatformHostHooks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

// The Linux build reads the list from getifaddrs() itself unless a host application supplies it.
namespace
{
// The family of an interface that has no IP address: the device list's "none given".
constexpr int NO_FAMILY = -1;

std::string jsonString(const char* s)
{
    std::string out = "\"";
    // Read as unsigned, since a signed byte above 0x7f would be negative and fall into the control
    // character branch.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; p++)
    {
        if (*p == '"' || *p == '\\')
        {
            out += '\\';
            out += static_cast<char>(*p);
        }
        else if (*p < 0x20)
        {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", *p);
            out += esc;
        }
        else
        {
            out += static_cast<char>(*p);
        }
    }
    out += '"';
    return out;
}

// Joins the address bytes as lower-case hex, so 02 00 5e gives 02:00:5e. A length of zero gives
// empty text, and the array size caps the loop whatever length the record states.
std::string hardwareAddressText(const sockaddr_ll* ll)
{
    std::string out;
    for (unsigned i = 0; i < ll->sll_halen && i < sizeof(ll->sll_addr); i++)
    {
        char b[4];
        snprintf(b, sizeof(b), i == 0 ? "%02x" : ":%02x", ll->sll_addr[i]);
        out += b;
    }
    return out;
}
}

std::string PlatformGetNetworkInterfaceDeviceList()
{
    const PlatformHostHooks_t hooks = PlatformGetHostHooks();
    // The host's answer is returned as it comes, even when empty; the system is not asked as well.
    if (hooks.getNetworkInterfaceDeviceList != nullptr)
        return hooks.getNetworkInterfaceDeviceList();

    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::string();

    std::map<std::string, std::string> hardware;
    std::set<std::string> addressed;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
    {
        if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr)
            continue;
        if (ifa->ifa_addr->sa_family == AF_PACKET)
            hardware[ifa->ifa_name] = hardwareAddressText(reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr));
        else if (ifa->ifa_addr->sa_family == AF_INET || ifa->ifa_addr->sa_family == AF_INET6)
            addressed.insert(ifa->ifa_name);
    }

    std::string json = "{\"list\":[";
    bool first = true;
    std::set<std::string> listedBare;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
    {
        if (ifa->ifa_name == nullptr)
            continue;
        // A null address counts as AF_UNSPEC and so takes the branch for interfaces without an IP
        // address.
        const int family = (ifa->ifa_addr != nullptr) ? ifa->ifa_addr->sa_family : AF_UNSPEC;
        char text[INET6_ADDRSTRLEN] = {0};
        if (family == AF_INET)
        {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof(text));
        }
        else if (family == AF_INET6)
        {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, text, sizeof(text));
        }
        else
        {
            // An interface without any IP address is still one of the host's: it is listed once,
            // with no family and no address, so a list of what the host has is never empty.
            if (addressed.count(ifa->ifa_name) != 0 || !listedBare.insert(ifa->ifa_name).second)
                continue;
        }

        const bool ip = (family == AF_INET || family == AF_INET6);
        // Up is the administrative setting and running the operational state; an interface needs
        // both to count as available.
        const bool available = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
        if (!first)
            json += ",";
        // Cleared only for an entry really written, so skipped records leave no stray comma.
        first = false;
        json += "{\"name\":" + jsonString(ifa->ifa_name);
        json += ",\"friendlyName\":\"\",\"description\":\"\"";
        json += ",\"family\":" + std::to_string(ip ? family : NO_FAMILY);
        json += ",\"address\":" + jsonString(text);
        json += std::string(",\"available\":") + (available ? "true" : "false");
        json += std::string(",\"isLoopback\":") + ((ifa->ifa_flags & IFF_LOOPBACK) ? "true" : "false");
        json += std::string(",\"supportsMulticast\":") + ((ifa->ifa_flags & IFF_MULTICAST) ? "true" : "false");
        // An interface without an AF_PACKET record gets an empty string here, because the map
        // lookup inserts one.
        json += ",\"hardwareAddress\":" + jsonString(hardware[ifa->ifa_name].c_str());
        json += "}";
    }
    json += "]}";
    // Freed only now: the names and addresses used in both passes point into this list.
    freeifaddrs(list);
    return json;
}
