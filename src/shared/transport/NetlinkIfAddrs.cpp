/*
 * Lists the IPv4 and IPv6 interface addresses by asking the kernel for its address table over a
 * netlink socket. getifaddrs sends one request, walks the messages of each reply and the
 * attributes of each message, and appends a node for each address attribute; populate_ifaddrs then
 * fills in name, flags, address and netmask. One node that cannot be filled fails the whole call
 * and frees the list built so far. The caller owns a returned list and releases it with the
 * freeifaddrs defined here, which matches how the nodes are allocated.
 */
#include "NetlinkIfAddrs.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace NetlinkIfAddrs
{
namespace
{
constexpr size_t RECEIVE_BLOCK = 4096;
constexpr size_t NL_HEADER = 16;

struct netlinkrequest
{
    nlmsghdr header;
    ifaddrmsg msg;
};
static_assert(sizeof(netlinkrequest) == 24, "netlink address request");

// Netlink pads messages and attributes to 4 bytes, while their length fields leave the padding
// out: a length of 13 takes up 16.
size_t alignTo4(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

// The zeroed record belongs to the node it is attached to and is freed by freeifaddrs. Any family
// but AF_INET6 gets the IPv4 size, so callers check the family first.
sockaddr* newRecord(int family)
{
    size_t size = (family == AF_INET6) ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    sockaddr* sa = static_cast<sockaddr*>(calloc(1, size));
    if (sa != nullptr)
        sa->sa_family = static_cast<sa_family_t>(family);
    return sa;
}

void closeAndFree(int fd, ifaddrs* list)
{
    close(fd);
    freeifaddrs(list);
}
}

int set_ifname(ifaddrs* node, int index)
{
    char name[IF_NAMESIZE] = {0};
    if (if_indextoname(static_cast<unsigned int>(index), name) == nullptr)
        return -1;
    // The name is a heap copy because freeifaddrs frees it with the node.
    node->ifa_name = strdup(name);
    return node->ifa_name != nullptr ? 0 : -1;
}

int set_flags(ifaddrs* node)
{
    // The socket carries no traffic; the ioctl just needs a descriptor to ask through.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // Copying at most IF_NAMESIZE - 1 characters into the zeroed field keeps the name terminated.
    strncpy(ifr.ifr_name, node->ifa_name, IF_NAMESIZE - 1);
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    close(fd);
    if (rc < 0)
        return -1;
    node->ifa_flags = static_cast<unsigned int>(static_cast<int>(ifr.ifr_flags));
    return 0;
}

int set_addresses(ifaddrs* node, const ifaddrmsg* msg, const void* data, size_t len)
{
    if (msg->ifa_family == AF_INET6)
    {
        if (len < sizeof(in6_addr))
            return -1;
        sockaddr_in6* sa = reinterpret_cast<sockaddr_in6*>(newRecord(AF_INET6));
        if (sa == nullptr)
            return -1;
        memcpy(&sa->sin6_addr, data, sizeof(in6_addr));
        // A link-local IPv6 address is ambiguous without its interface, which the scope id
        // supplies.
        sa->sin6_scope_id = msg->ifa_index;
        node->ifa_addr = reinterpret_cast<sockaddr*>(sa);
        return 0;
    }
    if (msg->ifa_family == AF_INET)
    {
        if (len < sizeof(in_addr))
            return -1;
        sockaddr_in* sa = reinterpret_cast<sockaddr_in*>(newRecord(AF_INET));
        if (sa == nullptr)
            return -1;
        memcpy(&sa->sin_addr, data, sizeof(in_addr));
        node->ifa_addr = reinterpret_cast<sockaddr*>(sa);
        return 0;
    }
    return -1;
}

// Builds the netmask as whole 0xff bytes followed by one partial byte. An IPv4 prefix of 20 gives
// full = 2 and 0xff << 4, cut to 0xf0, hence 255.255.240.0.
int make_prefixes(ifaddrs* node, int family, int prefixLength)
{
    int maxLength;
    if (family == AF_INET)
        maxLength = 32;
    else if (family == AF_INET6)
        maxLength = 128;
    else
        return -1;

    sockaddr* sa = newRecord(family);
    if (sa == nullptr)
        return -1;
    uint8_t* mask = (family == AF_INET) ? reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in*>(sa)->sin_addr)
                                        : reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr);
    if (prefixLength < 0)
        prefixLength = 0;
    // A full-length prefix has no partial byte; taking the other branch would write mask[full]
    // just past the address.
    if (prefixLength >= maxLength)
    {
        memset(mask, 0xff, static_cast<size_t>(maxLength / 8));
    }
    else
    {
        int full = prefixLength / 8;
        memset(mask, 0xff, static_cast<size_t>(full));
        // When the prefix is a multiple of 8 the shift is by 8 and the cast leaves 0, so 24 gives
        // 255.255.255.0.
        mask[full] = static_cast<uint8_t>(0xff << (8 - prefixLength % 8));
    }
    node->ifa_netmask = sa;
    return 0;
}

int populate_ifaddrs(ifaddrs* node, const ifaddrmsg* msg, const void* bytes, size_t len)
{
    // The name has to come first, since set_flags looks the interface up by it.
    if (set_ifname(node, static_cast<int>(msg->ifa_index)) != 0)
        return -1;
    if (set_flags(node) != 0)
        return -1;
    if (set_addresses(node, msg, bytes, len) != 0)
        return -1;
    if (make_prefixes(node, msg->ifa_family, msg->ifa_prefixlen) != 0)
        return -1;
    return 0;
}

int getifaddrs(ifaddrs** result)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0)
        return -1;

    netlinkrequest req;
    memset(&req, 0, sizeof(req));
    req.header.nlmsg_len = sizeof(req);
    req.header.nlmsg_type = RTM_GETADDR;
    // NLM_F_ROOT asks for the whole table rather than one entry, and AF_UNSPEC below for every
    // family.
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
    req.msg.ifa_family = AF_UNSPEC;
    if (send(fd, &req, sizeof(req), 0) != static_cast<ssize_t>(sizeof(req)))
    {
        close(fd);
        return -1;
    }

    ifaddrs* head = nullptr;
    ifaddrs* tail = nullptr;
    // Aligned because message headers are read in place from this buffer.
    alignas(nlmsghdr) uint8_t block[RECEIVE_BLOCK];
    // The table may arrive in several datagrams, so head and tail live outside the loop and only
    // an end mark, an error or a failed receive leaves it.
    for (;;)
    {
        ssize_t got = recv(fd, block, sizeof(block), 0);
        if (got <= 0)
        {
            closeAndFree(fd, head);
            return -1;
        }

        size_t remaining = static_cast<size_t>(got);
        const uint8_t* at = block;
        while (remaining >= NL_HEADER)
        {
            const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(at);
            // A length shorter than the header or beyond the received bytes would send the walk
            // outside the block, so the rest of the datagram is dropped.
            if (h->nlmsg_len < NL_HEADER || h->nlmsg_len > remaining)
                break;

            // Only here is the list handed over. A table without addresses gives a null list and
            // still returns 0.
            if (h->nlmsg_type == NLMSG_DONE)
            {
                *result = head;
                close(fd);
                return 0;
            }
            if (h->nlmsg_type == NLMSG_ERROR)
            {
                closeAndFree(fd, head);
                return -1;
            }
            if (h->nlmsg_type == RTM_NEWADDR && h->nlmsg_len >= NL_HEADER + sizeof(ifaddrmsg))
            {
                const ifaddrmsg* msg = reinterpret_cast<const ifaddrmsg*>(at + NL_HEADER);
                size_t attrLeft = h->nlmsg_len - NL_HEADER - sizeof(ifaddrmsg);
                const uint8_t* attr = at + NL_HEADER + sizeof(ifaddrmsg);
                // An attribute starts with a 4-byte header, so fewer bytes than that cannot hold
                // one.
                while (attrLeft > 3)
                {
                    const rtattr* ra = reinterpret_cast<const rtattr*>(attr);
                    if (ra->rta_len <= 3 || ra->rta_len > attrLeft)
                        break;
                    // Other families are passed over here because set_addresses would reject them
                    // and so fail the whole call.
                    if (ra->rta_type == IFA_ADDRESS && (msg->ifa_family == AF_INET || msg->ifa_family == AF_INET6))
                    {
                        ifaddrs* node = static_cast<ifaddrs*>(calloc(1, sizeof(ifaddrs)));
                        if (node == nullptr)
                        {
                            closeAndFree(fd, head);
                            *result = nullptr;
                            return -1;
                        }
                        // The node is linked before it is filled, so that a failure in
                        // populate_ifaddrs frees it with the rest. Its unfilled pointers are null
                        // from calloc, and free ignores null.
                        if (tail != nullptr)
                            tail->ifa_next = node;
                        else
                            head = node;
                        tail = node;
                        // The payload follows the 4-byte header: an IPv4 attribute of length 8
                        // carries 4 address bytes, an IPv6 one of length 20 carries 16.
                        if (populate_ifaddrs(node, msg, attr + 4, ra->rta_len - 4u) != 0)
                        {
                            closeAndFree(fd, head);
                            *result = nullptr;
                            return -1;
                        }
                    }
                    size_t step = alignTo4(ra->rta_len);
                    // The last attribute may come without its padding, making step larger than
                    // what is left; stopping here keeps the unsigned subtraction from wrapping.
                    if (step >= attrLeft)
                        break;
                    attr += step;
                    attrLeft -= step;
                }
            }

            size_t step = alignTo4(h->nlmsg_len);
            // The same guard for the last message of a datagram; the outer loop then receives the
            // next one.
            if (step >= remaining)
                break;
            at += step;
            remaining -= step;
        }
    }
}

void freeifaddrs(ifaddrs* list)
{
    while (list != nullptr)
    {
        // Read before the node is freed, as the link is gone afterwards. A null list is accepted
        // and does nothing.
        ifaddrs* next = list->ifa_next;
        free(list->ifa_name);
        free(list->ifa_addr);
        free(list->ifa_netmask);
        free(list);
        list = next;
    }
}
}
