/*
 * Compares the Utils network helpers with what the kernel and the ip tool say about the same
 * sockets and interfaces. Socket tests bind to loopback on port 0, read the chosen port back with
 * localAddress and then send or connect to it, so they need no fixed port. Tests that depend on
 * particular host names or interfaces run their body through runInPrivateNamespaces and skip when
 * it returns false. The interface tests turn both getNics and the JSON of ip into sorted text
 * rows, so that one vector comparison shows where the two disagree.
 */
#include "UtilsNet.h"

#include "ConfigurationObjectsGroup.h"
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace
{
const std::string HOSTS = std::string(SV_TEST_SOURCE_DIR) + "/data/net/hosts";

// A datagram socket bound to the loopback address of the family on a free port, with a receive
// time limit so a lost datagram fails the test instead of hanging it.
int boundUdp(int family)
{
    int s = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage ss;
    // The returned length is that of the family's own address structure, 16 or 28 bytes, and bind
    // gets it unchanged.
    ssize_t len = Utils::makeIpDestination(family, Utils::localHostIp(family), 0, &ss);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // A failed socket call is caught only here: setsockopt on -1 merely returns an error, and the
    // short circuit keeps bind away from a bad descriptor or length.
    if (s < 0 || len <= 0 || bind(s, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)) != 0)
    {
        // A socket that could not be bound is closed before -1 is returned, so the caller has
        // nothing to release.
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

// Reads back what the kernel assigned, which is how a test learns the port behind a bind to port
// 0. The optional lenOut receives the family's address length, as sendto wants it. If getsockname
// fails the storage stays zeroed.
sockaddr_storage localAddress(int s, socklen_t* lenOut = nullptr)
{
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    if (lenOut != nullptr)
        *lenOut = len;
    return ss;
}

int intOption(int s, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    // The failure value -1000 lies apart from the option values the tests expect, such as 0, 1, 7
    // or 184, so a failed read cannot pass for one of them.
    if (getsockopt(s, level, name, &v, &len) != 0)
        return -1000;
    return v;
}

// Gives the address alone, without the port. A family other than the two handled leaves the zeroed
// buffer as it is and yields an empty string.
std::string addressText(const sockaddr_storage& ss)
{
    char text[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof(text));
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof(text));
    return text;
}

// One row per interface address (one with family -1 and no address for an interface without any),
// comparable between getNics and "ip -j addr".
std::vector<std::string> nicRows()
{
    std::vector<std::string> rows;
    for (const auto& n : Utils::getNics())
    {
        // The friendly name is checked here and kept out of the row, because ip reports nothing to
        // compare it with.
        EXPECT_EQ(Utils::nicFriendlyName(n._name), n._friendlyName);
        // The three flags run together as digits in the order available, loopback, multicast, so a
        // running Ethernet-like interface reads 101 and a running lo without multicast 110. ipRows
        // has to keep the same order and separators or the comparison breaks.
        rows.push_back(std::string(n._name) + "|" + std::to_string(n._family) + "|" + n._address + "|" +
                       std::to_string(n._isAvailable) + std::to_string(n._isLoopback) +
                       std::to_string(n._supportsMulticast) + "|" + n._hardwareAddress);
    }
    // The two sources may list interfaces in different orders, so both sides are sorted before
    // they are compared.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::string> ipRows()
{
    std::vector<std::string> rows;
    // With exceptions turned off, output that is not JSON, such as the empty text of a failed
    // command, parses to a discarded value. That is not an array, so the result is an empty
    // vector, which AgreeWithIpInThisNamespace takes as its reason to skip.
    auto j = nlohmann::json::parse(commandOutput("ip -j addr"), nullptr, false);
    if (!j.is_array())
        return rows;
    for (const auto& link : j)
    {
        auto flags = link.value("flags", std::vector<std::string>());
        auto has = [&](const char* f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
        // UP is only the administrative state and LOWER_UP adds the carrier; both are needed to
        // count as available. An interface set up without a link therefore reads 0 in the first
        // digit.
        std::string marks = std::to_string(has("UP") && has("LOWER_UP")) + std::to_string(has("LOOPBACK")) +
                            std::to_string(has("MULTICAST"));
        bool addressed = false;
        for (const auto& a : link.value("addr_info", nlohmann::json::array()))
        {
            std::string fam = a.value("family", "");
            if (fam != "inet" && fam != "inet6")
                continue;
            // Set only after the family filter, so an interface whose entries are all of other
            // families still gets the bare row below.
            addressed = true;
            rows.push_back(link.value("ifname", "") + "|" + std::to_string(fam == "inet" ? AF_INET : AF_INET6) + "|" +
                           a.value("local", "") + "|" + marks + "|" + link.value("address", ""));
        }
        // Mirrors the row nicRows builds from a record with family -1 and an empty address: the
        // two bars with nothing between them are the missing address.
        if (!addressed)
            rows.push_back(link.value("ifname", "") + "|-1||" + marks + "|" + link.value("address", ""));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// A veth pair's carrier comes up a moment after "up" returns; the tests compare once both ends of
// the namespace's one pair have it.
bool bothVethEndsHaveCarrier()
{
    // Both ends live in the same namespace, so one finished pair shows as two links. Unreadable
    // output or another number of links counts as not ready, just like a missing carrier.
    auto j = nlohmann::json::parse(commandOutput("ip -j link show type veth"), nullptr, false);
    if (!j.is_array() || j.size() != 2)
        return false;
    for (const auto& link : j)
    {
        auto flags = link.value("flags", std::vector<std::string>());
        if (std::find(flags.begin(), flags.end(), "LOWER_UP") == flags.end())
            return false;
    }
    return true;
}
}

TEST(NetAddress, CastTypeAndFamily)
{
    struct Case
    {
        const char* text;
        Utils::IpCastType_t cast;
        int family;
    };
    const Case cases[] = {
        {"239.1.2.3", Utils::ictMulticast4, AF_INET},
        {"224.0.0.0", Utils::ictMulticast4, AF_INET},
        {"223.255.255.255", Utils::ictUnicast4, AF_INET},
        {"240.0.0.1", Utils::ictUnicast4, AF_INET},
        {"192.168.1.1", Utils::ictUnicast4, AF_INET},
        {"ff02::1", Utils::ictMulticast6, AF_INET6},
        {"fe80::1", Utils::ictUnicast6, AF_INET6},
        {"::ffff:239.1.2.3", Utils::ictUnicast6, AF_INET6},
        {"host", Utils::ictUnknown, -1},
        {"1.2.3", Utils::ictUnknown, -1},
        {"", Utils::ictUnknown, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.cast, Utils::ipCastType(c.text));
        EXPECT_EQ(c.family, Utils::ipAddressFamily(c.text));
        // isIpAddress has to agree with ipAddressFamily: true exactly for the rows whose family is
        // not -1.
        EXPECT_EQ(c.family != -1, Utils::isIpAddress(c.text));
    }
    // A null text is a permitted input and is classed as unknown, like an empty one.
    EXPECT_EQ(Utils::ictUnknown, Utils::ipCastType(nullptr));
    EXPECT_EQ(nullptr, Utils::localHostIp(AF_UNIX));
}

TEST(NetAddress, MakeIpDestinationFromLiterals)
{
    struct Case
    {
        const char* name;
        int family;                     // -2: the four-argument form
        const char* text;
        ssize_t size;
        const char* address;
    };
    const Case cases[] = {
        {"IPv4 any", AF_INET, "", 16, "0.0.0.0"},
        {"IPv6 any", AF_INET6, "", 28, "::"},
        {"IPv4 literal", AF_INET, "10.0.0.1", 16, "10.0.0.1"},
        {"IPv6 from text", -2, "::1", 28, "::1"},
        {"IPv4 from text", -2, "239.1.2.3", 16, "239.1.2.3"},
        {"family mismatch", AF_INET6, "10.0.0.1", -1, nullptr},
        {"garbage with IPv4 family", AF_INET, "10.0.0.300", -1, nullptr},
        {"garbage with IPv6 family", AF_INET6, "fe80:::1", -1, nullptr},
        {"empty text, no family", -2, "", -1, nullptr},
    };
    // Captures at debug level so that the loop can count the message a refused address leaves
    // behind.
    CapturingLogger log(ILogger::debug);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        unsigned char buf[sizeof(sockaddr_storage)];
        // The fill makes unwritten bytes visible. After a 16-byte address buf[16] must still be
        // 0xab, and a padding or scope field that was left unset shows up as nonzero instead of
        // passing by luck.
        memset(buf, 0xab, sizeof(buf));
        size_t before = log.count("failed to resolve address '");
        ssize_t size = (c.family == -2) ? Utils::makeIpDestination(c.text, 5000, buf, 0)
                                        : Utils::makeIpDestination(c.family, c.text, 5000, buf);
        EXPECT_EQ(c.size, size);
        // The log gathers messages over all rows, so each row is judged by the difference: one
        // more line for a refused address, none for an accepted one.
        EXPECT_EQ(c.size < 0 ? before + 1 : before, log.count("failed to resolve address '"));
        if (size <= 0)
            continue;
        sockaddr_storage ss;
        memset(&ss, 0, sizeof(ss));
        // buf is a plain byte array without the alignment of a socket address, so the bytes are
        // copied into ss before its fields are read.
        memcpy(&ss, buf, static_cast<size_t>(size));
        EXPECT_EQ(c.address, addressText(ss));
        // The port sits at the same offset in the IPv4 and IPv6 structures, so the IPv4 view
        // serves both.
        EXPECT_EQ(htons(5000), reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        if (size == 28)
        {
            EXPECT_EQ(0u, reinterpret_cast<sockaddr_in6*>(&ss)->sin6_flowinfo);
            EXPECT_EQ(0u, reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id);
        }
        else
        {
            EXPECT_EQ(0, memcmp(reinterpret_cast<sockaddr_in*>(&ss)->sin_zero, "\0\0\0\0\0\0\0\0", 8));
        }
        EXPECT_EQ(0xab, buf[size]);     // nothing written past the address
    }
}

TEST(NetAddress, MakeIpDestinationResolvesNames)
{
    sockaddr_storage ss;
    // With no desired family, localhost has to come out as the 16-byte IPv4 form, even on a host
    // that also maps it to ::1.
    EXPECT_EQ(16, Utils::makeIpDestination("localhost", 80, &ss, 0));
    EXPECT_EQ("127.0.0.1", addressText(ss));
    EXPECT_EQ(htons(80), reinterpret_cast<sockaddr_in*>(&ss)->sin_port);

    // A numeric text with no family goes through the resolver and honours the desired family.
    EXPECT_EQ(28, Utils::makeIpDestination(0, "::1", 80, &ss, 0));
    // Created after the successful calls, so the counts below belong to the two failing ones
    // alone.
    CapturingLogger log(ILogger::debug);
    // An IPv6 literal cannot satisfy a wish for IPv4; the call fails and logs instead of returning
    // the other family.
    EXPECT_EQ(-1, Utils::makeIpDestination(0, "::1", 80, &ss, AF_INET));
    EXPECT_EQ(-1, Utils::makeIpDestination("no-such-host.invalid", 80, &ss, 0));
    EXPECT_EQ(1u, log.count("failed to resolve address '::1'"));
    EXPECT_EQ(1u, log.count("failed to resolve address 'no-such-host.invalid'"));
}

// A desired family is binding, not a preference: sixonly with AF_INET gives -1 and does not fall
// back to its IPv6 address. Only 0 leaves the choice open.
TEST(NetAddress, MakeIpDestinationPicksTheDesiredFamily)
{
    struct Case
    {
        const char* name;
        int desired;
        ssize_t size;
        const char* address;
    };
    // The last name is longer than the 45 characters of the longest IPv6 text, so it would not fit
    // a buffer sized for a numeric address.
    const Case cases[] = {
        {"dualname", 0, 16, "10.1.2.3"},            // IPv4 preferred when either will do
        {"dualname", AF_INET6, 28, "fd00::5"},
        {"sixonly", 0, 28, "::1"},
        {"sixonly", AF_INET, -1, nullptr},
        {"a-host-name-well-beyond-forty-five-characters-long.example.test", 0, 16, "10.4.5.6"},
    };
    bool ran = runInPrivateNamespaces(CLONE_NEWNS, HOSTS, [&] {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + " desired " + std::to_string(c.desired));
            sockaddr_storage ss;
            memset(&ss, 0, sizeof(ss));
            EXPECT_EQ(c.size, Utils::makeIpDestination(c.name, 443, &ss, c.desired));
            // Rows that expect failure carry a null address, which must not reach a comparison
            // with a std::string.
            if (c.address != nullptr)
            {
                EXPECT_EQ(c.address, addressText(ss));
            }
        }
    });
    // False means the body could not run in a namespace of its own, so the test is reported as
    // skipped instead of passing without having checked anything.
    if (!ran)
        GTEST_SKIP() << "no private mount namespace here";
}

TEST(NetAddress, DescribeAddressPeerAndNode)
{
    sockaddr_storage ss;
    Utils::makeIpDestination("10.0.0.1", 5000, &ss, 0);
    // IPv4 puts a colon before the port, IPv6 a dot, because another colon would blend into the
    // address: ::1 with port 5000 reads ::1.5000.
    EXPECT_EQ("10.0.0.1:5000", Utils::describeAddressAndPort(&ss));
    Utils::makeIpDestination("::1", 5000, &ss, 0);
    EXPECT_EQ("::1.5000", Utils::describeAddressAndPort(&ss));

    in6_addr a;
    inet_pton(AF_INET6, "fe80::1:2:3:4", &a);
    uint64_t expected;
    // The node is the lower half of the address, bytes 8 to 15, here 0001:0002:0003:0004. Copying
    // the bytes keeps them in network order, so the helper's value must not be swapped to host
    // order.
    memcpy(&expected, a.s6_addr + 8, 8);
    EXPECT_EQ(expected, Utils::ipv6NodeOfAddress(&a));

    int l = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(l, 0);
    Utils::makeIpDestination(AF_INET, "127.0.0.1", 0, &ss);
    ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)));
    // The kernel completes the handshake for a listening socket with room in its backlog, so the
    // connect below returns although nothing calls accept.
    ASSERT_EQ(0, listen(l, 1));
    sockaddr_storage la = localAddress(l);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&la), sizeof(sockaddr_in)));
    EXPECT_EQ("127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&la)->sin_port)),
              Utils::getSocketPeerAddressAndPort(c));
    // A listening socket has no peer, and the helper answers that with an empty string.
    EXPECT_EQ("", Utils::getSocketPeerAddressAndPort(l));
    close(c);
    close(l);
}

TEST(SocketOptions, FamilyTypeBlockingAndReuse)
{
    int s4 = boundUdp(AF_INET), s6 = boundUdp(AF_INET6), t6 = socket(AF_INET6, SOCK_STREAM, 0);
    // The pipe gives valid descriptors that are not sockets, which makes socket calls fail without
    // using a closed or invalid number.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    EXPECT_EQ(AF_INET, Utils::getSocketFamily(s4));
    EXPECT_EQ(AF_INET6, Utils::getSocketFamily(s6));
    // Family and type both report 0 for a descriptor that is not a socket.
    EXPECT_EQ(0, Utils::getSocketFamily(p[0]));
    EXPECT_EQ(SOCK_DGRAM, Utils::getSocketType(s4));
    EXPECT_EQ(SOCK_STREAM, Utils::getSocketType(t6));
    EXPECT_EQ(0, Utils::getSocketType(p[0]));

    EXPECT_TRUE(Utils::setSocketBlockingEnabled(s4, false));
    // The flag is read with fcntl directly, so the check does not rest on the helper under test.
    EXPECT_TRUE(fcntl(s4, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(Utils::setSocketBlockingEnabled(s4, true));
    EXPECT_FALSE(fcntl(s4, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(Utils::setSocketBlockingEnabled(-1, true));

    EXPECT_EQ(0, Utils::setSocketReuseAddr(s4, true));
    EXPECT_EQ(1, intOption(s4, SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(0, Utils::setSocketReuseAddr(s4, false));
    EXPECT_EQ(0, intOption(s4, SOL_SOCKET, SO_REUSEADDR));
    EXPECT_NE(0, Utils::setSocketReuseAddr(p[0], true));

    // A stream socket's hop limit is set like a datagram socket's.
    EXPECT_EQ(0, Utils::setSocketTransmitTtl(t6, 9));
    EXPECT_EQ(9, intOption(t6, IPPROTO_IPV6, IPV6_UNICAST_HOPS));
    EXPECT_EQ(-1, Utils::setSocketTransmitTtl(p[0], 9));

    for (int fd : {s4, s6, t6, p[0], p[1]})
        close(fd);
}

TEST(SocketMarks, PriorityAndTtlOptions)
{
    struct Case
    {
        int priority;
        int tos;
    };
    const Case cases[] = {
        {ConfigurationObjects::priBestEffort, 0},
        {ConfigurationObjects::priSignaling, 152},
        {ConfigurationObjects::priVideo, 184},
        {ConfigurationObjects::priVoice, 184},
        {17, 184},
    };
    // Both families run the same rows, since a priority must lead to the same mark in the IPv4 and
    // IPv6 header fields.
    for (int family : {AF_INET, AF_INET6})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE("family " + std::to_string(family) + " priority " + std::to_string(c.priority));
            // Each row gets a fresh socket, so a mark left by an earlier row cannot make a later
            // one pass.
            int s = boundUdp(family);
            ASSERT_GE(s, 0);
            EXPECT_EQ(0, Utils::setSocketTransmitPriority(s, c.priority, 0, 0, 0));
            if (family == AF_INET)
            {
                EXPECT_EQ(c.tos, intOption(s, IPPROTO_IP, IP_TOS));
            }
            else
            {
                EXPECT_EQ(c.tos, intOption(s, IPPROTO_IPV6, IPV6_TCLASS));
                // On IPv6 a nonzero mark also switches on reception of the traffic class; best
                // effort, with mark 0, leaves that option off.
                EXPECT_EQ(c.tos != 0 ? 1 : 0, intOption(s, IPPROTO_IPV6, IPV6_RECVTCLASS));
            }
            // The socket priority is 6 in every row, best effort included, so it does not follow
            // the mark.
            EXPECT_EQ(6, intOption(s, SOL_SOCKET, SO_PRIORITY));
            close(s);
        }

        SCOPED_TRACE("ttl, family " + std::to_string(family));
        int s = boundUdp(family);
        int level = (family == AF_INET) ? IPPROTO_IP : IPPROTO_IPV6;
        int name = (family == AF_INET) ? IP_TTL : IPV6_UNICAST_HOPS;
        // The default hop limit is a system setting, so the test reads it instead of assuming a
        // number.
        int before = intOption(s, level, name);
        // Zero and negative values mean leave it alone: the call reports success and the limit
        // stays at the value read before.
        EXPECT_EQ(0, Utils::setSocketTransmitTtl(s, 0));
        EXPECT_EQ(0, Utils::setSocketTransmitTtl(s, -3));
        EXPECT_EQ(before, intOption(s, level, name));
        EXPECT_EQ(0, Utils::setSocketTransmitTtl(s, 7));
        EXPECT_EQ(7, intOption(s, level, name));
        // A hop limit fits in one byte, so 300 is refused, and the refusal must leave the earlier
        // 7 in place.
        EXPECT_NE(0, Utils::setSocketTransmitTtl(s, 300));
        EXPECT_EQ(7, intOption(s, level, name));
        close(s);
    }
}

// Follows the marks across loopback to the receiver, where PriorityAndTtlOptions only reads back
// the options of the sending socket.
TEST(SocketMarks, ReceivedDatagramsCarryTheMarks)
{
    for (int family : {AF_INET, AF_INET6})
    {
        SCOPED_TRACE("family " + std::to_string(family));
        int rx = boundUdp(family), tx = boundUdp(family);
        ASSERT_GE(rx, 0);
        ASSERT_GE(tx, 0);
        // The kernel attaches these values to a datagram only if the receiver asked beforehand, so
        // the options are set before anything is sent.
        int on = 1;
        if (family == AF_INET)
        {
            setsockopt(rx, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
            setsockopt(rx, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
        }
        else
        {
            setsockopt(rx, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
            setsockopt(rx, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on));
        }
        Utils::setSocketTransmitPriority(tx, ConfigurationObjects::priVoice, 0, 0, 0);
        ASSERT_EQ(0, Utils::setSocketTransmitTtl(tx, 7));

        socklen_t len;
        sockaddr_storage to = localAddress(rx, &len);
        ASSERT_EQ(5, sendto(tx, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), len));

        char buf[16];
        // The CMSG macros read cmsghdr structures in place, so the byte buffer needs their
        // alignment.
        alignas(cmsghdr) unsigned char control[512];
        iovec iov{buf, sizeof(buf)};
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ASSERT_EQ(5, recvmsg(rx, &msg, 0));

        // Starting at -1 makes a missing control message fail the checks below instead of looking
        // like a real value.
        int tos = -1, ttl = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        {
            // The IPv4 TOS arrives as a single byte, while the other three values arrive as an
            // int. Copying an int here would take in bytes beyond the payload.
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                tos = *CMSG_DATA(c);
            else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&ttl, CMSG_DATA(c), sizeof(int));
            else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)
                memcpy(&tos, CMSG_DATA(c), sizeof(int));
            else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)
                memcpy(&ttl, CMSG_DATA(c), sizeof(int));
        }
        EXPECT_EQ(184, tos);
        EXPECT_EQ(7, ttl);
        close(rx);
        close(tx);
    }
}

TEST(RecvFromEx, ReportsSenderAndDestination)
{
    struct Case
    {
        const char* name;
        int family;
        int level;
        int option;                     // 0: no packet information asked for
    };
    // The two IPv6 options deliver the same information under different control message types, so
    // recvfromex has to recognise both.
    const Case cases[] = {
        {"IPv4 IP_PKTINFO", AF_INET, IPPROTO_IP, IP_PKTINFO},
        {"IPv6 IPV6_RECVPKTINFO", AF_INET6, IPPROTO_IPV6, IPV6_RECVPKTINFO},
        {"IPv6 IPV6_2292PKTINFO", AF_INET6, IPPROTO_IPV6, IPV6_2292PKTINFO},
        {"IPv4 without packet information", AF_INET, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        int rx = boundUdp(c.family), tx = boundUdp(c.family);
        ASSERT_GE(rx, 0);
        ASSERT_GE(tx, 0);
        int on = 1;
        if (c.option != 0)
        {
            ASSERT_EQ(0, setsockopt(rx, c.level, c.option, &on, sizeof(on)));
        }
        socklen_t len;
        sockaddr_storage to = localAddress(rx, &len);
        sockaddr_storage from = localAddress(tx);
        ASSERT_EQ(3, sendto(tx, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), len));

        sockaddr_storage src, dst;
        memset(&src, 0, sizeof(src));
        // Filled with a pattern so that the row without packet information can show that dst was
        // not written at all.
        memset(&dst, 0xab, sizeof(dst));
        // Zeroed so that the three received bytes are followed by a terminator for the string
        // comparison.
        char buf[8] = {0};
        ASSERT_EQ(3, Utils::recvfromex(rx, buf, sizeof(buf), 0, &src, &dst));
        EXPECT_STREQ("abc", buf);
        EXPECT_EQ(Utils::describeAddressAndPort(&from), Utils::describeAddressAndPort(&src));
        if (c.option == 0)
        {
            sockaddr_storage untouched;
            memset(&untouched, 0xab, sizeof(untouched));
            EXPECT_EQ(0, memcmp(&untouched, &dst, sizeof(dst)));
        }
        else
        {
            EXPECT_EQ(c.family, dst.ss_family);
            EXPECT_EQ(Utils::localHostIp(c.family), addressText(dst));
            // Packet information carries an address but no port, so the port of the destination is
            // expected to be 0.
            EXPECT_EQ(0, reinterpret_cast<sockaddr_in*>(&dst)->sin_port);
        }

        // Without outputs it still receives; a failing receive is passed through.
        ASSERT_EQ(3, sendto(tx, "xyz", 3, 0, reinterpret_cast<sockaddr*>(&to), len));
        EXPECT_EQ(3, Utils::recvfromex(rx, buf, sizeof(buf), 0, nullptr, nullptr));
        // The queue is empty after the receive above, and MSG_DONTWAIT makes the call fail at once
        // instead of waiting out the two-second limit of boundUdp.
        EXPECT_EQ(-1, Utils::recvfromex(rx, buf, sizeof(buf), MSG_DONTWAIT, &src, &dst));
        close(rx);
        close(tx);
    }
}

// Zero is a valid descriptor, so the wrapper must not read it as empty; only -1 means that it
// holds nothing.
TEST(SocketWrapperTest, DescriptorZeroIsHeldAndClosed)
{
    // Standard input is kept aside under another number, because the test needs descriptor 0 for
    // its socket.
    int saved = dup(0);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(0, dup2(s, 0));
    close(s);
    {
        Utils::SocketWrapper w;
        EXPECT_FALSE(w.isValid());
        EXPECT_EQ(0, w.setSocket(0));
        EXPECT_TRUE(w.isValid());
        EXPECT_EQ(0, w.closeIt());
        EXPECT_EQ(-1, w.getSocket());
    }
    // F_GETFD fails on a closed descriptor, which shows that closeIt released it and did not
    // merely forget the number.
    EXPECT_EQ(-1, fcntl(0, F_GETFD));
    if (saved >= 0)
    {
        // Puts standard input back, so that later tests in the same process find descriptor 0 as
        // it was.
        dup2(saved, 0);
        close(saved);
    }
}

TEST(SocketWrapperTest, DetachPortCacheAndTcpClose)
{
    int s = boundUdp(AF_INET6);
    ASSERT_GE(s, 0);
    {
        Utils::SocketWrapper w;
        w.setSocket(s);
        sockaddr_storage la = localAddress(s);
        // The two ports are compared without a byte swap, so getPort answers in network order.
        EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&la)->sin6_port, w.getPort());
        EXPECT_NE(0, w.getPort());
        // A detached wrapper still knows its descriptor but no longer closes it: closeIt reports
        // success and getSocket still returns s.
        w.detach();
        EXPECT_TRUE(w.isDetached());
        EXPECT_EQ(0, w.closeIt());
        EXPECT_EQ(s, w.getSocket());
    }
    EXPECT_NE(-1, fcntl(s, F_GETFD));   // neither closeIt nor the destructor closed it
    {
        Utils::SocketWrapper w;
        w.setSocket(s);
        // Unlike detach, reset makes the wrapper forget the descriptor and its port. It does not
        // close it either, so s stays open and the test closes it itself.
        w.reset();
        EXPECT_EQ(-1, w.getSocket());
        EXPECT_EQ(0, w.getPort());
    }
    EXPECT_NE(-1, fcntl(s, F_GETFD));
    close(s);

    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss;
    Utils::makeIpDestination(AF_INET, "127.0.0.1", 0, &ss);
    ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)));
    ASSERT_EQ(0, listen(l, 1));
    sockaddr_storage la = localAddress(l);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&la), sizeof(sockaddr_in)));
    int a = accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    {
        Utils::SocketWrapper w;
        w.setSocket(c);
        EXPECT_EQ(0, w.closeTcp());
        EXPECT_FALSE(w.isValid());
    }
    char b;
    // A result of 0 is an orderly end of stream; a connection torn down by a reset would give -1
    // instead.
    EXPECT_EQ(0, recv(a, &b, 1, 0));    // the peer saw the end of the stream
    EXPECT_EQ(-1, fcntl(c, F_GETFD));
    close(a);
    close(l);
}

// The text after a recognised prefix follows the friendly name after a space, so enp0s3 becomes
// Ethernet p0s3, while lo has no remainder and gets no trailing space. More specific prefixes must
// win: rmnet_data0 is a bridge although it also starts with rmnet. Prefixes count only at the
// start and in their own letter case, so veth1 and xhc0 give an empty name.
TEST(Nics, FriendlyNames)
{
    const std::pair<const char*, std::string> cases[] = {
        {"rmnet_data0", "Bridge 0"},
        {"rmnet_ipa0", "rmnet_ipa 0"},
        {"rmnet0", "Cellular/USB 0"},
        {"swlan0", "Secure Wireless LAN 0"},
        {"wlan0", "Wi-Fi 0"},
        {"lo", "Local Loopback"},
        {"ppp", "PPP"},
        {"eth1", "Ethernet 1"},
        {"enp0s3", "Ethernet p0s3"},
        {"utun2", "PLIP 2"},
        {"XHC20", "Extended Host Controller 20"},
        {"xhc0", ""},
        {"veth1", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, Utils::nicFriendlyName(c.first)) << c.first;
    std::string longName = "wlan" + std::string(300, '7');
    std::string friendly = Utils::nicFriendlyName(longName.c_str());
    // The untrimmed name would have 306 characters, 6 for "Wi-Fi " and 300 digits; it is cut to
    // 255 and keeps its beginning.
    EXPECT_EQ(255u, friendly.size());
    EXPECT_EQ(0u, friendly.find("Wi-Fi 777"));
}

TEST(Nics, AgreeWithIpInThisNamespace)
{
    std::vector<std::string> expected = ipRows();
    if (expected.empty())
        GTEST_SKIP() << "ip -j addr lists no address here";
    EXPECT_EQ(expected, nicRows());
}

// Every record names all the addresses its interface has in its family, and an interface without
// any address is listed too, so a list of a host's interfaces is never empty while it has one.
TEST(Nics, RecordsCarryTheirInterfacesAddressesAndBareInterfacesAreListed)
{
    bool ran = runInPrivateNamespaces(CLONE_NEWNET, "", [] {
        // A new namespace has nothing but lo, down and without an address.
        std::vector<Utils::NetworkInterfaceInfo> nics = Utils::getNics();
        // A failed ASSERT inside the lambda leaves only the lambda, not the enclosing test.
        ASSERT_EQ(1u, nics.size());
        EXPECT_STREQ("lo", nics[0]._name);
        EXPECT_STREQ("Local Loopback", nics[0]._friendlyName);
        EXPECT_EQ(-1, nics[0]._family);
        EXPECT_STREQ("", nics[0]._address);
        EXPECT_TRUE(nics[0]._allAddresses.empty());
        EXPECT_TRUE(nics[0]._isLoopback);
        EXPECT_FALSE(nics[0]._isAvailable);

        // addrgenmode none stops the kernel from adding link-local addresses, which would appear
        // as extra records, and nodad makes the IPv6 address usable without waiting for duplicate
        // detection. eth8 is brought up without an address on purpose, to be the bare interface.
        int rc = system("ip link add eth7 type veth peer name eth8 && ip link set eth7 addrgenmode none && "
                        "ip link set eth8 addrgenmode none && ip addr add 10.9.7.1/24 dev eth7 && "
                        "ip addr add 10.9.7.2/24 dev eth7 && ip addr add fd00:7::1/64 dev eth7 nodad && "
                        "ip link set eth7 up && ip link set eth8 up");
        ASSERT_EQ(0, rc);
        // Availability depends on the carrier, so the comparison must wait until it is there on
        // both ends.
        ASSERT_TRUE(eventually(bothVethEndsHaveCarrier));
        EXPECT_EQ(ipRows(), nicRows());

        typedef std::pair<std::string, int> Key;
        const std::map<Key, std::vector<std::string>> expected = {
            {{"lo", -1}, {}},
            {{"eth7", AF_INET}, {"10.9.7.1", "10.9.7.2"}},
            {{"eth7", AF_INET6}, {"fd00:7::1"}},
            {{"eth8", -1}, {}},
        };
        nics = Utils::getNics();
        // Five records for four keys: one each for lo and eth8, one for eth7 in IPv6 and two for
        // its IPv4 addresses, both of which list the full pair.
        EXPECT_EQ(5u, nics.size());
        for (const auto& n : nics)
        {
            SCOPED_TRACE(std::string(n._name) + " " + std::to_string(n._family));
            // Must stop on an unknown key, because the at() below would throw for it.
            ASSERT_EQ(1u, expected.count(Key(n._name, n._family)));
            EXPECT_EQ(expected.at(Key(n._name, n._family)), n._allAddresses);
        }

        // The list written for people: one record per interface and family, the first standing for
        // the others.
        std::map<Key, std::string> summaries;
        // emplace reports false for a key already present, so a second record for the same
        // interface and family fails here.
        for (const auto& n : Utils::getNicsOnePerFamily())
            EXPECT_TRUE(summaries.emplace(Key(n._name, n._family), n._address).second) << n._name;
        ASSERT_EQ(expected.size(), summaries.size());
        EXPECT_EQ("10.9.7.1", summaries[Key("eth7", AF_INET)]);
        EXPECT_EQ("", summaries[Key("eth8", -1)]);

        // Only addressed interfaces of the family count for the lookups.
        Utils::NetworkInterfaceInfo ni;
        // eth8 is up but has only a record of family -1, which must not answer a request for IPv4.
        EXPECT_FALSE(Utils::getNicByName("eth8", AF_INET, ni));
        ASSERT_TRUE(Utils::getNicByName("eth7", AF_INET, ni));
        EXPECT_EQ((std::vector<std::string>{"10.9.7.1", "10.9.7.2"}), ni._allAddresses);
    });
    if (!ran)
        GTEST_SKIP() << "no private network namespace here";
}

TEST(Nics, LookupsOnInterfacesMadeByTheTest)
{
    bool ran = runInPrivateNamespaces(CLONE_NEWNET, "", [] {
        // Once up, lo has an IPv4 and an IPv6 address. wlan0 also gets both families, while
        // rmnet_data0 gets IPv4 only and has multicast turned off, which gives the lookups below
        // interfaces to tell apart.
        int rc = system(
            "ip link set lo up && ip link add wlan0 type veth peer name rmnet_data0 && "
            "ip link set wlan0 addrgenmode none && ip link set rmnet_data0 addrgenmode none && "
            "ip link set rmnet_data0 multicast off && "
            "ip addr add 10.9.8.7/24 dev wlan0 && ip addr add fd00:9::7/64 dev wlan0 nodad && "
            "ip addr add 10.9.8.8/24 dev rmnet_data0 && "
            "ip link set wlan0 up && ip link set rmnet_data0 up");
        ASSERT_EQ(0, rc);
        ASSERT_TRUE(eventually(bothVethEndsHaveCarrier));

        EXPECT_EQ(ipRows(), nicRows());
        EXPECT_EQ(5u, nicRows().size());     // lo twice, wlan0 twice, rmnet_data0 once

        Utils::NetworkInterfaceInfo ni;
        // A lookup accepts the friendly name as well as the system name, and the record returned
        // carries both.
        ASSERT_TRUE(Utils::getNicByName("Wi-Fi 0", AF_INET, ni));
        EXPECT_STREQ("wlan0", ni._name);
        EXPECT_STREQ("10.9.8.7", ni._address);
        EXPECT_TRUE(ni._isAvailable && ni._supportsMulticast && !ni._isLoopback);
        ASSERT_TRUE(Utils::getNicByName("wlan0", AF_INET6, ni));
        EXPECT_STREQ("fd00:9::7", ni._address);
        EXPECT_STREQ("Wi-Fi 0", ni._friendlyName);
        ASSERT_TRUE(Utils::getNicByName("Bridge 0", AF_INET, ni));
        EXPECT_STREQ("rmnet_data0", ni._name);
        EXPECT_FALSE(Utils::getNicByName("rmnet_data0", AF_INET6, ni));
        EXPECT_FALSE(Utils::getNicByName("", AF_INET, ni));
        // The name has to match as a whole; the beginning of a friendly name finds nothing.
        EXPECT_FALSE(Utils::getNicByName("Wi-Fi", AF_INET, ni));

        std::string ip;
        EXPECT_TRUE(Utils::getFirstIpForNicByName("Wi-Fi 0", AF_INET6, ip));
        EXPECT_EQ("fd00:9::7", ip);
        EXPECT_FALSE(Utils::getFirstIpForNicByName("", AF_INET, ip));
        // A failed lookup leaves the caller's string as it was, here the address from the call
        // before.
        EXPECT_EQ("fd00:9::7", ip);

        for (int family : {AF_INET, AF_INET6})
        {
            // lo is up with both families and still must not be chosen. For IPv4 there is also
            // rmnet_data0, which is up but has no multicast.
            ASSERT_TRUE(Utils::getFirstViableNic(ni, family));
            EXPECT_STREQ("wlan0", ni._name);
        }

        EXPECT_TRUE(Utils::isIpFamilyAvailableOnInterface(AF_INET, "wlan0"));
        EXPECT_TRUE(Utils::isIpFamilyAvailableOnInterface(AF_INET6, "Wi-Fi 0"));
        EXPECT_FALSE(Utils::isIpFamilyAvailableOnInterface(AF_INET6, "rmnet_data0"));
        EXPECT_FALSE(Utils::isIpFamilyAvailableOnInterface(AF_INET, "eth9"));
        // An empty or null name asks whether the family is available on the host at all, not on
        // one interface.
        EXPECT_TRUE(Utils::isIpFamilyAvailableOnInterface(AF_INET, ""));
        EXPECT_TRUE(Utils::isIpFamilyAvailableOnInterface(AF_INET6, nullptr));
        EXPECT_FALSE(Utils::isIpFamilyAvailableOnInterface(AF_UNIX, nullptr));
    });
    if (!ran)
        GTEST_SKIP() << "no private network namespace here";
}
