/*
 * Checks that the namespace and veth fixtures carry traffic, move threads in and out, and leave
 * nothing behind. A socket belongs to the namespace in which it was created, so the tests open
 * sockets inside and then use them from the calling thread, which is back in its own namespace.
 * Tests skip themselves where namespaces cannot be made.
 */
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

// The shared fixtures for tests that need two hosts: named namespaces joined by veth pairs.

namespace
{
// The inode number identifies the namespace. The path goes through thread-self because a network
// namespace belongs to a thread; /proc/self would show that of the main thread.
ino_t threadNamespace()
{
    struct stat st{};
    stat("/proc/thread-self/ns/net", &st);
    return st.st_ino;
}

// Looks in the namespace of the calling thread; ip exits with a non-zero status when there is no
// such device.
bool linkExists(const std::string& name)
{
    int status = 0;
    commandOutputStatus("ip link show " + name + " 2>/dev/null", &status);
    return status == 0;
}

bool pathExists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// Takes the port in host order. The zeroed storage is large enough for both families, and any
// family other than AF_INET is treated as IPv6.
sockaddr_storage address(int family, const char* text, uint16_t port)
{
    sockaddr_storage ss{};
    if (family == AF_INET)
    {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, text, &a->sin_addr);
    }
    else
    {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
    }
    return ss;
}
}

TEST(NetNamespace, TwoNamespacesTalkOverTheirVethPair)
{
    // Declared before the pairs that point to them, so the namespaces are destroyed after the
    // pairs.
    NetNamespace a;
    NetNamespace b;
    if (!a.ok() || !b.ok())
        GTEST_SKIP() << "named network namespaces cannot be made here";
    ASSERT_NE(a.name(), b.name());
    VethPair v6(&a, "fd00:77::1/64", &b, "fd00:77::2/64");
    VethPair v4(&a, "10.77.0.1/24", &b, "10.77.0.2/24");     // made last: it carries the multicast route
    ASSERT_TRUE(v4.ok() && v6.ok());
    EXPECT_NE(v4.nameA(), v6.nameA());
    // Linux allows 15 characters in an interface name, plus the closing zero.
    EXPECT_LE(v4.nameA().size(), 15u);

    struct Case
    {
        int family;
        const char* to;                 // the destination seen from a
        const char* group;              // joined in b when not null
    };
    const Case cases[] = {
        {AF_INET, "10.77.0.2", nullptr},
        {AF_INET6, "fd00:77::2", nullptr},
        {AF_INET, "239.77.0.1", "239.77.0.1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.to);
        int rx = -1;
        // A failed ASSERT in the lambda leaves only the lambda, so rx is checked again after the
        // call.
        ASSERT_TRUE(b.run([&] {
            rx = socket(c.family, SOCK_DGRAM, 0);
            // Bound to the wildcard address, so that one socket setup receives both unicast and
            // multicast datagrams.
            sockaddr_storage any = address(c.family, c.family == AF_INET ? "0.0.0.0" : "::", 47000);
            ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
            if (c.group != nullptr)
            {
                // The interface stays zero, which lets the kernel choose one by its routes; the
                // multicast route must therefore exist in b.
                ip_mreqn m{};
                inet_pton(AF_INET, c.group, &m.imr_multiaddr);
                ASSERT_EQ(0, setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)));
            }
        }));
        ASSERT_GE(rx, 0);

        int tx = -1;
        {
            // The thread is inside a only until this block ends; the socket stays in a's network
            // afterwards.
            NetNamespace::Scope in(a);
            ASSERT_TRUE(in.entered());
            tx = socket(c.family, SOCK_DGRAM, 0);
        }
        sockaddr_storage to = address(c.family, c.to, 47000);
        const char payload[] = "across the pair";
        // The size includes the closing zero, so the received bytes can be compared as a C string.
        EXPECT_EQ(static_cast<ssize_t>(sizeof(payload)),
                  sendto(tx, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        pollfd p{rx, POLLIN, 0};
        // Waits up to ten seconds, so a lost datagram fails the test instead of blocking it in
        // recv.
        ASSERT_EQ(1, poll(&p, 1, 10000));
        char got[64] = {};
        EXPECT_EQ(static_cast<ssize_t>(sizeof(payload)), recv(rx, got, sizeof(got), 0));
        EXPECT_STREQ(payload, got);
        close(tx);
        close(rx);
    }

    // Outside tools run inside with exec.
    EXPECT_NE(std::string::npos, b.exec("ip -4 addr show dev " + v4.nameB()).find("10.77.0.2/24"));
    int status = -1;
    b.exec("exit 3", &status);
    EXPECT_EQ(3, status);
}

TEST(NetNamespace, ThreadsReturnToTheirNamespace)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "named network namespaces cannot be made here";
    const ino_t home = threadNamespace();
    ino_t inside = 0;
    {
        NetNamespace::Scope in(ns);
        ASSERT_TRUE(in.entered());
        inside = threadNamespace();
    }
    EXPECT_NE(home, inside);
    EXPECT_EQ(home, threadNamespace());

    ino_t seen = 0;
    std::thread t = ns.thread([&] { seen = threadNamespace(); });
    // The join must come before seen is read, as the other thread writes it.
    t.join();
    EXPECT_EQ(inside, seen);
}

TEST(NetNamespace, FixturesAreRemovedWhenATestFailsHalfway)
{
    std::string nsName;
    std::string here;
    try
    {
        NetNamespace ns;
        if (!ns.ok())
            GTEST_SKIP() << "named network namespaces cannot be made here";
        // A null namespace leaves that end in the caller's own, where linkExists can see it.
        VethPair pair(nullptr, "10.78.0.1/24", &ns, "10.78.0.2/24");
        ASSERT_TRUE(pair.ok());
        nsName = ns.name();
        here = pair.nameA();
        // Both must be seen to exist first; otherwise their absence at the end would prove
        // nothing.
        ASSERT_TRUE(pathExists("/run/netns/" + nsName));
        ASSERT_TRUE(linkExists(here));
        // Unwinding destroys the pair and then the namespace before the handler runs. The names
        // were copied to outer strings to outlive them.
        throw std::runtime_error("the test gives up here");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_FALSE(pathExists("/run/netns/" + nsName));
    EXPECT_FALSE(linkExists(here));
}
