/*
 * Tests an interface list read over netlink, from its parts to the whole. The first two tests call
 * the helpers that build netmasks and addresses on a zeroed node and free the results themselves.
 * The last one fills a namespace with addresses, takes the list inside it and compares it with two
 * other readings: a script's and that of Utils::getNics. The list must be copied to text and JSON
 * before it is freed, because both comparisons come later.
 */
#include "NetlinkIfAddrs.h"

#include "TransportTestSupport.h"
#include "UtilsNet.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace
{
// Gives an empty text for any family other than IPv4 and IPv6.
std::string addressText(const sockaddr* sa)
{
    char text[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof(text));
    return text;
}

std::string maskFor(int family, int prefix)
{
    NetlinkIfAddrs::ifaddrs node{};
    if (NetlinkIfAddrs::make_prefixes(&node, family, prefix) != 0)
        return "refused";
    std::string text = addressText(node.ifa_netmask);
    // make_prefixes allocated the mask, and no list owns this node, so it is freed here once its
    // text is copied.
    free(node.ifa_netmask);
    return text;
}

// Our list as the JSON the comparison script reads.
std::string listAsJson(NetlinkIfAddrs::ifaddrs* list)
{
    std::string out = "[";
    for (auto* n = list; n != nullptr; n = n->ifa_next)
    {
        // Anything beyond the opening bracket means a record was written before, so a comma is
        // due.
        if (out.size() > 1)
            out += ",";
        out += "{\"name\":\"" + std::string(n->ifa_name) + "\",\"family\":\"" +
               (n->ifa_addr->sa_family == AF_INET ? "inet" : "inet6") + "\",\"address\":\"" +
               addressText(n->ifa_addr) + "\",\"netmask\":\"" + addressText(n->ifa_netmask) +
               "\",\"flags\":" + std::to_string(n->ifa_flags) + "}";
    }
    return out + "]";
}
}

TEST(NetlinkIfAddrs, NetmasksFromPrefixLengths)
{
    struct Case
    {
        int family;
        int prefix;
        const char* mask;
    };
    // Prefix 20 is two full bytes and four bits, hence 240 in the third byte; 65 is eight full
    // bytes and one bit, hence 8000. Lengths above the width of the address act as 32 or 128, and
    // 0 gives a zero mask, not an error.
    const Case cases[] = {
        {AF_INET, 24, "255.255.255.0"},
        {AF_INET, 20, "255.255.240.0"},
        {AF_INET, 1, "128.0.0.0"},
        {AF_INET, 0, "0.0.0.0"},
        {AF_INET, 32, "255.255.255.255"},
        {AF_INET, 33, "255.255.255.255"},
        {AF_INET, 255, "255.255.255.255"},
        {AF_INET6, 64, "ffff:ffff:ffff:ffff::"},
        {AF_INET6, 65, "ffff:ffff:ffff:ffff:8000::"},
        {AF_INET6, 8, "ff00::"},
        {AF_INET6, 0, "::"},
        {AF_INET6, 127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {AF_INET6, 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {AF_INET6, 200, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {AF_UNIX, 8, "refused"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.family) + "/" + std::to_string(c.prefix));
        EXPECT_EQ(c.mask, maskFor(c.family, c.prefix));
    }
}

TEST(NetlinkIfAddrs, AddressRecordsByFamily)
{
    const uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    const uint8_t v4[4] = {192, 168, 1, 10};
    ifaddrmsg msg{};
    msg.ifa_index = 42;

    NetlinkIfAddrs::ifaddrs node{};
    msg.ifa_family = AF_INET6;
    ASSERT_EQ(0, NetlinkIfAddrs::set_addresses(&node, &msg, v6, sizeof(v6)));
    EXPECT_EQ("fd00::7", addressText(node.ifa_addr));
    // The interface index of the record becomes the scope id, also for an address that is not
    // link-local.
    EXPECT_EQ(42u, reinterpret_cast<sockaddr_in6*>(node.ifa_addr)->sin6_scope_id);
    free(node.ifa_addr);

    node = {};
    msg.ifa_family = AF_INET;
    ASSERT_EQ(0, NetlinkIfAddrs::set_addresses(&node, &msg, v4, sizeof(v4)));
    EXPECT_EQ("192.168.1.10", addressText(node.ifa_addr));
    free(node.ifa_addr);

    // Cleared again, so that the null check below shows that neither refused call stored an
    // address.
    node = {};
    msg.ifa_family = AF_INET6;
    EXPECT_EQ(-1, NetlinkIfAddrs::set_addresses(&node, &msg, v4, sizeof(v4)));   // payload too short
    msg.ifa_family = AF_PACKET;
    EXPECT_EQ(-1, NetlinkIfAddrs::set_addresses(&node, &msg, v6, sizeof(v6)));
    EXPECT_EQ(nullptr, node.ifa_addr);
    EXPECT_EQ(-1, NetlinkIfAddrs::set_ifname(&node, 0x7ffffff0));
    NetlinkIfAddrs::freeifaddrs(nullptr);
}

// Interfaces with both families and enough addresses that the kernel's reply spans several
// receives; checked against `ip -j addr show` by a script of the standard library, and against the
// C library's list as the rest of the system reads it.
TEST(NetlinkIfAddrs, ListEqualsTheKernelsAsIpShowsIt)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    // Both ends sit in the same namespace, so one list shows the addresses of both.
    VethPair link(&ns, "10.9.0.1/24", &ns, "10.10.0.2/32");
    ASSERT_TRUE(link.ok());
    const std::string va = link.nameA();
    const std::string vb = link.nameB();
    // The kernel adds link-local addresses on its own, at a time the test cannot fix; one that
    // came between two readings would make them differ.
    ASSERT_TRUE(withoutLinkLocal(ns, va) && withoutLinkLocal(ns, vb));
    // With nodad the addresses skip duplicate detection and are ready at once. The commands are
    // joined by &&, so one failure shows in the final status.
    std::string setup = "ip addr add 172.16.5.1/20 dev " + va + " && ip addr add fd09::1/64 dev " + va + " nodad";
    // The prefix runs along with the address from 1 to 120, so the script's comparison covers
    // masks that end at any bit of a byte.
    for (int i = 1; i <= 120; i++)
        setup += " && ip addr add fd10::" + std::to_string(i) + "/" + std::to_string(i) + " dev " + vb + " nodad";
    int status = -1;
    ns.exec(setup, &status);
    ASSERT_EQ(0, status);

    NetlinkIfAddrs::ifaddrs* list = nullptr;
    int rc = -1;
    std::vector<Utils::NetworkInterfaceInfo> nics;
    std::map<std::string, unsigned> indexes;
    // The list, the second reading and the indexes depend on the namespace of the calling thread,
    // so they are taken together inside ns.
    ns.run([&] {
        rc = NetlinkIfAddrs::getifaddrs(&list);
        nics = Utils::getNics();
        for (const std::string& name : {std::string("lo"), va, vb})
            indexes[name] = if_nametoindex(name.c_str());
    });
    ASSERT_EQ(0, rc);
    ASSERT_NE(nullptr, list);

    size_t count = 0;
    std::set<std::pair<std::string, std::string>> ours;
    for (auto* n = list; n != nullptr; n = n->ifa_next)
    {
        count++;
        // The set holds copies of the texts, which stay usable after the list is freed; count also
        // counts records the set would merge.
        ours.insert({n->ifa_name, addressText(n->ifa_addr)});
        if (n->ifa_addr->sa_family == AF_INET6)
        {
            EXPECT_EQ(indexes[n->ifa_name], reinterpret_cast<sockaddr_in6*>(n->ifa_addr)->sin6_scope_id);
        }
    }
    // 120 IPv6 records alone outgrow one 4096-byte receive.
    EXPECT_GT(count, 125u);

    // The process id keeps test processes that run at the same time from sharing a file.
    std::string file = "/tmp/sv-netlink-" + std::to_string(getpid()) + ".json";
    {
        // The inner block closes the file, so its contents are written out before the script reads
        // it.
        std::ofstream f(file);
        f << listAsJson(list);
    }
    NetlinkIfAddrs::freeifaddrs(list);
    // Runs inside ns, because the script has to see the same interfaces. Its error output is
    // joined in, so a script failure shows up in the failed comparison.
    std::string verdict = ns.exec("python3 " SV_TEST_SOURCE_DIR "/netlink_compare.py " + file + " 2>&1");
    unlink(file.c_str());
    EXPECT_EQ("same " + std::to_string(count) + "\n", verdict);

    // The C library's own call, which the platform's interface list uses, is untouched.
    std::set<std::pair<std::string, std::string>> theirs;
    for (const auto& ni : nics)
        theirs.insert({ni._name, ni._address});
    // Compared as sets of name and address, so the order of the two lists does not matter.
    EXPECT_EQ(ours, theirs);
}
