/*
 * Runs the UDP transport against real kernel sockets, mostly inside private network namespaces so
 * that addresses, groups and ports cannot collide with the host's. A test describes a connection
 * in a settings struct, has a factory build and configure it, starts it under the namespace, and
 * then waits on a recording receiver until the connection reports itself up. From there it queues
 * packets and judges the outcome by delivered payloads, notice counts, drop counters, log lines,
 * packets returned to a pool, or a wire capture. Starting returns before the sockets are ready, so
 * the wait for the connected notice has to come before any traffic. Receivers are declared ahead
 * of the connections that point to them, so they are destroyed later.
 */
#include "UdpSocketConnection.h"

#include "TransportTestSupport.h"

#include "PacketCapture.h"
#include "CapturingLogger.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace
{
using ConfigurationObjects::TxPriority_t;
using PacketType_t = IDatagramSocketConnection::PacketType_t;

struct Config
{
    Config(std::string i, std::string r, int rp, std::string t = "", int tp = -1, int tl = -1,
           TxPriority_t p = ConfigurationObjects::priVoice)
        : iface(std::move(i)), rx(std::move(r)), rxPort(rp), tx(std::move(t)), txPort(tp), ttl(tl), priority(p)
    {
    }

    std::string iface;
    std::string rx;
    int rxPort;
    std::string tx;
    int txPort;
    int ttl;
    TxPriority_t priority;
    // The last two settings are not constructor arguments; a test that needs other values changes
    // them on a named Config before handing it to makeConnection.
    int rejoinSecs = 30;
    bool allowRx = true;
};

// Applies every setting but does not start the connection, so a caller can still add options such
// as a shared reader or extra destinations. The receiver is passed on by address and must outlive
// the returned object. The context value comes back to the receiver with its notices, which the
// two-host test checks.
std::unique_ptr<UdpSocketConnection> makeConnection(const char* usage, RecordingReceiver& r, const Config& c,
                                                    PacketType_t type = IDatagramSocketConnection::pktPacket,
                                                    uintptr_t ctx = 0)
{
    std::unique_ptr<UdpSocketConnection> u(new UdpSocketConnection(usage, type, &r, ctx));
    u->setInterfaceName(c.iface.c_str());
    u->setRxAddress(c.rx.c_str());
    u->setRxPort(c.rxPort);
    u->setTxAddress(c.tx.c_str());
    u->setTxPort(c.txPort);
    u->setTxTtl(c.ttl);
    u->setTxPriority(c.priority);
    u->setMulticastRejoinSecs(c.rejoinSecs);
    u->setAllowRx(c.allowRx);
    return u;
}

// Counts directory entries, so the result also includes ".", ".." and the descriptor that opendir
// itself holds. That surplus is the same on each call, which makes two results comparable although
// neither is the exact number of open files.
int openDescriptorCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// A bare transport, for what the shared base does by itself.
class BareTransport : public IDatagramSocketConnection
{
public:
    using IDatagramSocketConnection::IDatagramSocketConnection;
    // The overrides do nothing, so whatever the test observes comes from the shared base and not
    // from a transport.
    bool start() override { return true; }
    bool stop() override { return true; }
    void enqueue(IPooledPacket*) override {}
    void enqueue(ReferencedBuffer*) override {}
    bool isQueueEmpty() override { return true; }
    // The tag is not reachable from outside the class hierarchy; this accessor lets the test read
    // how the base composed it.
    std::string tag() const { return _tag; }
};

}

TEST(DatagramSocketInterface, SharedSettingsAndLookups)
{
    BareTransport t(nullptr, IDatagramSocketConnection::pktPacket, nullptr, 7);
    // Without a usage name the tag ends in a question mark and the internal name is an empty
    // string, not null.
    EXPECT_EQ("dgs.?", t.tag());
    EXPECT_STREQ("", t.getInternalName());
    t.setExternalName("alpha");
    EXPECT_STREQ("alpha", t.getInternalName());
    // Unset addresses print as nothing and unset ports as -1, receive side before the slash and
    // transmit side after it.
    EXPECT_EQ(":-1/:-1", t.getDescriptor());
    // An unset transmit address is itself empty, yet neither an empty string nor null may count as
    // a match for it.
    EXPECT_FALSE(t.isTxAddress(""));
    EXPECT_FALSE(t.isTxAddress(nullptr));
    // With no socket open, a read reports -1 and leaves the null buffer alone.
    EXPECT_EQ(-1, t.recv(nullptr, 10));
    EXPECT_EQ(-1, t.getRxSocket());

    t.setRxAddress("239.1.2.3");
    t.setRxPort(5000);
    t.setTxAddress("239.1.2.4");
    t.setTxPort(5002);
    EXPECT_EQ("239.1.2.3:5000/239.1.2.4:5002", t.getDescriptor());

    // The same address with two ports makes two separate destinations; nothing is merged.
    t.addAdditionalTx("10.0.0.9", 1);
    t.addAdditionalTx("10.0.0.9", 2);
    t.addAdditionalTx("fd00::9", 3);
    EXPECT_TRUE(t.isTxAddress("239.1.2.4"));
    EXPECT_TRUE(t.isTxAddress("10.0.0.9"));
    EXPECT_TRUE(t.isTxAddress("fd00::9"));
    EXPECT_FALSE(t.isTxAddress("10.0.0.90"));
    EXPECT_FALSE(t.isTxAddress("239.1.2.3"));

    // The vector starts with four elements on purpose: the call must replace the contents, giving
    // 3 entries in the order they were added, where appending would give 7.
    std::vector<IDatagramSocketConnection::AddressPortPair_t> v(4);
    t.getAdditionalTxVector(&v);
    ASSERT_EQ(3u, v.size());
    EXPECT_EQ("10.0.0.9", v[0]._address);
    EXPECT_EQ(1, v[0]._port);
    EXPECT_EQ(2, v[1]._port);
    EXPECT_EQ("fd00::9", v[2]._address);
}

// Bad addresses are rejected by start() itself, synchronously and with a fatal log line, unlike a
// missing interface, which shows up later as a connect-failed notice.
TEST(UdpSocketConnection, StartRefusesUnusableAddresses)
{
    struct Case
    {
        const char* name;
        const char* rx;
        std::vector<std::pair<std::string, int>> additional;
        const char* reason;
    };
    // The last row puts a valid destination ahead of the bad one, so a check that looked at the
    // first entry alone would let it through. The two reasons for additional destinations differ:
    // an empty address or port 0 is caught first, a host name when its family is determined.
    const Case cases[] = {
        {"host name as receive address", "localhost", {}, "invalid ip address family"},
        {"no receive address", "", {}, "invalid ip address family"},
        {"additional destination with port 0", "127.0.0.1", {{"127.0.0.1", 0}}, "invalid additional TX address and/or port"},
        {"additional destination without address", "127.0.0.1", {{"", 5000}}, "invalid additional TX address and/or port"},
        {"additional destination by host name", "127.0.0.1", {{"localhost", 5000}}, "invalid additional TX address"},
        {"second additional destination bad", "::1", {{"::1", 5000}, {"gateway.example", 5000}},
         "invalid additional TX address"},
    };

    CapturingLogger log;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingReceiver r;
        // Taken before the connection exists and compared after the inner block has destroyed it,
        // so a descriptor left behind by a refused start shows as a difference.
        int fdsBefore = openDescriptorCount();
        {
            UdpSocketConnection u(nullptr, IDatagramSocketConnection::pktPacket, &r, 0);
            u.setInterfaceName("lo");
            u.setRxAddress(c.rx);
            u.setRxPort(5000);
            for (const auto& a : c.additional)
                u.addAdditionalTx(a.first.c_str(), a.second);
            EXPECT_FALSE(u.start());
            EXPECT_TRUE(u.isQueueEmpty());
            // Stopping after a refused start must be harmless and still report success.
            EXPECT_TRUE(u.stop());
        }
        EXPECT_EQ(fdsBefore, openDescriptorCount());
        // A refused start gives the receiver no notice at all; the sum is zero only if each of the
        // three counters is.
        EXPECT_EQ(0, r.connected() + r.connectFailed() + r.disconnected());

        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        // The logger is shared by all cases and keeps growing, so the newest line is the one that
        // belongs to this case.
        const auto& last = lines.back();
        EXPECT_EQ(ILogger::fatal, last.level);
        // A null usage name yields the question mark here too, behind the prefix of the UDP
        // transport.
        EXPECT_EQ("udp.?", last.tag);
        EXPECT_EQ(std::string("exception encountered in start() [") + c.reason + "]", last.text);
    }
}

// Own traffic, other groups and a connection that may not receive, on one host (one namespace, a
// veth interface as the group's interface), for both families.
TEST(UdpSocketConnection, MulticastFiltersOnOneHost)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    // Both ends of the pair sit in the same namespace, and only the first gets an address; its
    // name is what the connections use as their interface.
    VethPair link(&ns, "10.66.0.1/24", &ns, "");
    ASSERT_TRUE(link.ok());
    const std::string va = link.nameA();
    ASSERT_TRUE(withoutLinkLocal(ns, va) && withoutLinkLocal(ns, link.nameB()));
    // Skipping duplicate address detection makes the IPv6 address usable at once; otherwise it
    // would stay tentative for a while and binding to it could fail.
    ASSERT_TRUE(ns.ip("addr add fd66::1/64 dev " + va + " nodad"));
    // Asks the kernel which groups the interface has joined, so joins and leaves are verified
    // independently of what the connection claims.
    auto memberships = [&] { return ns.exec("ip maddr show dev " + va); };

    struct Family
    {
        const char* name;
        const char* group;
        const char* otherGroup;
        const char* local;
        bool kernelFiltersGroups;   // IPv4 receivers bind to their group address
    };
    const Family families[] = {
        {"IPv4", "239.66.0.1", "239.66.0.2", "10.66.0.1", true},
        {"IPv6", "ff15::66:1", "ff15::66:2", "fd66::1", false},
    };
    // Each socket read by its own thread, then all of them by one shared loop: filters, counters
    // and notices must not tell the two apart.
    const bool sharedReaders[] = {false, true};

    for (bool sharedReader : sharedReaders)
    for (const Family& f : families)
    {
        SCOPED_TRACE(std::string(f.name) + (sharedReader ? ", shared read loop" : ", reader threads"));
        CountingBlobPool pool;
        RecordingReceiver ra, rb, rc, rd, re;
        const int port = 5811;
        // A and B talk in the first group, C talks in the second, and D only listens to the
        // second. E is set up for the first group but is not allowed to receive.
        auto a = makeConnection("A", ra, {va, f.group, port, f.group, port});
        auto b = makeConnection("B", rb, {va, f.group, port, f.group, port});
        auto c = makeConnection("C", rc, {va, f.otherGroup, port, f.otherGroup, port});
        auto d = makeConnection("D", rd, {va, f.otherGroup, port});
        Config silent{va, f.group, port};
        silent.allowRx = false;
        auto e = makeConnection("E", re, silent);
        // A null loop selects the mode in which each connection reads with its own thread. The
        // choice is made before start(), and one loop serves all five connections in the shared
        // mode.
        auto loop = sharedReader ? std::make_shared<UdpReadLoop>() : nullptr;
        for (auto* u : {a.get(), b.get(), c.get(), d.get(), e.get()})
            u->setSharedReader(loop);

        // A connection that may not receive joins nothing.
        ns.run([&] { ASSERT_TRUE(e->start()); });
        ASSERT_TRUE(re.waitUntil([&] { return re.connected() == 1; }));
        // E is started alone so that this check is conclusive: no other connection could have
        // caused a membership in the group yet.
        EXPECT_EQ(std::string::npos, memberships().find(f.group));

        ns.run([&] {
            ASSERT_TRUE(a->start());
            ASSERT_TRUE(b->start());
            ASSERT_TRUE(c->start());
            ASSERT_TRUE(d->start());
        });
        for (RecordingReceiver* r : {&ra, &rb, &rc, &rd})
            ASSERT_TRUE(r->waitUntil([&] { return r->connected() == 1; }));
        EXPECT_NE(std::string::npos, memberships().find(f.group));

        a->enqueue(pool.packet("A-says"));
        c->enqueue(pool.packet("C-says"));
        ASSERT_TRUE(rb.waitForPayload("A-says"));
        ASSERT_TRUE(rd.waitForPayload("C-says"));
        // Multicast loops back to the sending host, so A and C each receive their own datagram
        // once and must discard it. Waiting for the counters here proves that the copies did
        // arrive and were dropped, not merely that they are late.
        ASSERT_TRUE(eventually([&] { return a->getOwnTrafficDrops() == 1 && c->getOwnTrafficDrops() == 1; }));
        b->enqueue(pool.packet("B-says"));
        ASSERT_TRUE(ra.waitForPayload("B-says"));
        if (!f.kernelFiltersGroups)
        {
            // Every IPv6 receiver of the port sees the other group's traffic and must drop it.
            ASSERT_TRUE(eventually([&] {
                // Three datagrams were sent: A-says and B-says to the first group, C-says to the
                // second. A, B and E therefore each see one foreign datagram, while C and D each
                // see two. E counts its foreign datagram although it may not receive.
                return a->getForeignGroupDrops() == 1 && b->getForeignGroupDrops() == 1 &&
                       c->getForeignGroupDrops() == 2 && d->getForeignGroupDrops() == 2 &&
                       e->getForeignGroupDrops() == 1;
            }));
        }

        struct Expect
        {
            const char* who;
            RecordingReceiver* r;
            std::vector<std::string> payloads;
        };
        // Whole payload lists are compared, so a duplicate or an unexpected extra datagram fails
        // just as a missing one does. By now the waits above have seen the expected deliveries and
        // drops, which gives the empty lists their meaning.
        const Expect expected[] = {
            {"A hears B, never itself", &ra, {"B-says"}},
            {"B hears A", &rb, {"A-says"}},
            {"C hears nobody of the other group, never itself", &rc, {}},
            {"D hears C only", &rd, {"C-says"}},
            {"E may not receive", &re, {}},
        };
        for (const Expect& x : expected)
        {
            SCOPED_TRACE(x.who);
            EXPECT_EQ(x.payloads, x.r->payloads());
        }
        auto fromA = rb.received();
        ASSERT_EQ(1u, fromA.size());
        EXPECT_EQ(f.local, fromA[0].from);
        EXPECT_NE(0, fromA[0].fromPort);

        ns.run([&] {
            for (auto* u : {a.get(), b.get(), c.get(), d.get(), e.get()})
                u->stop();
        });
        // The connections are stopped but not yet destroyed, so the memberships must have been
        // given up by stop() and not by a destructor.
        EXPECT_EQ(std::string::npos, memberships().find(f.group));
        EXPECT_EQ(std::string::npos, memberships().find(f.otherGroup));
    }
}

// Asked to, a connection sends from its receive port (as mDNS listeners require), beside another
// socket already holding that port; by default it sends from an ephemeral port. Its own traffic is
// still recognised either way.
TEST(UdpSocketConnection, SendsFromItsReceivePortOnlyWhenAsked)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    VethPair link(&ns, "10.67.0.1/24", &ns, "");
    ASSERT_TRUE(link.ok());
    const std::string va = link.nameA();
    ASSERT_TRUE(withoutLinkLocal(ns, va) && withoutLinkLocal(ns, link.nameB()));
    ASSERT_TRUE(ns.ip("addr add fd67::1/64 dev " + va + " nodad"));

    struct Case
    {
        const char* name;
        int family;
        const char* group;
        const char* local;
        bool fromRxPort;
    };
    const Case cases[] = {
        {"IPv4, from the receive port", AF_INET, "239.67.0.1", "10.67.0.1", true},
        {"IPv6, from the receive port", AF_INET6, "ff15::67:1", "fd67::1", true},
        {"IPv4, by default", AF_INET, "239.67.0.1", "10.67.0.1", false},
    };
    const int port = 5812;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Another responder on the host, holding the port on the wildcard address.
        int other = -1;
        // A socket belongs to the namespace in which it was created, so only the creation has to
        // run inside; the later bind works from the test's own context.
        ns.run([&] { other = socket(c.family, SOCK_DGRAM, 0); });
        ASSERT_GE(other, 0);
        const int on = 1;
        // Linux lets sockets share a port only if they opted in before binding, so both options
        // have to be set ahead of the bind below.
        setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        // Zero-filled storage doubles as the wildcard address in both families, so only the family
        // and the port need filling in.
        sockaddr_storage any{};
        any.ss_family = static_cast<sa_family_t>(c.family);
        reinterpret_cast<sockaddr_in*>(&any)->sin_port = htons(port);   // same offset in sockaddr_in6
        ASSERT_EQ(0, bind(other, reinterpret_cast<sockaddr*>(&any),
                          c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));

        CountingBlobPool pool;
        RecordingReceiver rs, rl;
        auto sender = makeConnection("S", rs, {va, c.group, port, c.group, port});
        sender->setTxFromRxPort(c.fromRxPort);
        auto listener = makeConnection("L", rl, {va, c.group, port});
        ns.run([&] {
            ASSERT_TRUE(sender->start());
            ASSERT_TRUE(listener->start());
        });
        ASSERT_TRUE(rs.waitUntil([&] { return rs.connected() == 1; }));
        ASSERT_TRUE(rl.waitUntil([&] { return rl.connected() == 1; }));
        // Sharing the occupied port must work on the first attempt; a retry after a failed setup
        // would still end up connected, but would show here.
        EXPECT_EQ(0, rs.connectFailed());

        sender->enqueue(pool.packet("hello"));
        ASSERT_TRUE(rl.waitForPayload("hello"));
        auto got = rl.received();
        ASSERT_EQ(1u, got.size());
        // The listener reports the source the datagram really carried, so address and port show
        // which socket the sender used.
        EXPECT_EQ(c.local, got[0].from);
        if (c.fromRxPort)
            EXPECT_EQ(port, got[0].fromPort);
        else
            EXPECT_NE(port, got[0].fromPort);
        // The sender has joined the group it sends to and gets its own datagram back. It must
        // recognise it whether the source port equals the receive port or is an ephemeral one.
        ASSERT_TRUE(eventually([&] { return sender->getOwnTrafficDrops() == 1; }));
        EXPECT_TRUE(rs.payloads().empty());

        ns.run([&] {
            sender->stop();
            listener->stop();
        });
        close(other);
    }
}

// Two hosts joined by a veth pair: multicast of both families, unicast and broadcast both ways,
// with the TTL and the DSCP of each side's settings on the wire.
TEST(UdpSocketConnection, TwoHostsExchangeEveryKindOfTraffic)
{
    NetNamespace hostA;
    NetNamespace hostB;
    if (!hostA.ok() || !hostB.ok())
        GTEST_SKIP() << "no named network namespaces here";
    VethPair link(&hostA, "10.77.0.1/24", &hostB, "10.77.0.2/24");
    ASSERT_TRUE(link.ok());
    const std::string va = link.nameA();
    const std::string vb = link.nameB();
    ASSERT_TRUE(withoutLinkLocal(hostA, va) && withoutLinkLocal(hostB, vb));
    ASSERT_TRUE(hostA.ip("addr add fd77::1/64 dev " + va + " nodad"));
    ASSERT_TRUE(hostB.ip("addr add fd77::2/64 dev " + vb + " nodad"));
    // Limited broadcast leaves by the default route.
    ASSERT_TRUE(hostA.ip("route add default dev " + va));
    ASSERT_TRUE(hostB.ip("route add default dev " + vb));
    auto membershipsOfB = [&] { return hostB.exec("ip maddr show dev " + vb); };

    // Captures on B's end of the link, so A's packets are seen after crossing it. The port range
    // covers the five modes below, one port per mode, which lets the evaluation tell them apart.
    PacketCapture capture(hostB, vb, "udp and (portrange 5901-5909 or port " + std::to_string(PacketCapture::PROBE_PORT) + ")", "10.77.0.1");
    ASSERT_TRUE(capture.started());

    struct Mode
    {
        const char* name;
        int port;
        const char* rxA;
        const char* txA;
        const char* rxB;
        const char* txB;
        const char* fromA;
        const char* fromB;
    };
    // In multicast and broadcast both hosts listen on and send to the same address. In unicast the
    // columns cross: each host receives on its own address and sends to the other's.
    const Mode modes[] = {
        {"IPv4 multicast", 5901, "239.77.0.1", "239.77.0.1", "239.77.0.1", "239.77.0.1", "10.77.0.1", "10.77.0.2"},
        {"IPv6 multicast", 5902, "ff15::77:1", "ff15::77:1", "ff15::77:1", "ff15::77:1", "fd77::1", "fd77::2"},
        {"IPv4 unicast", 5903, "10.77.0.1", "10.77.0.2", "10.77.0.2", "10.77.0.1", "10.77.0.1", "10.77.0.2"},
        {"IPv6 unicast", 5904, "fd77::1", "fd77::2", "fd77::2", "fd77::1", "fd77::1", "fd77::2"},
        {"broadcast", 5905, "255.255.255.255", "255.255.255.255", "255.255.255.255", "255.255.255.255", "10.77.0.1",
         "10.77.0.2"},
    };

    for (const Mode& m : modes)
    {
        SCOPED_TRACE(m.name);
        CountingBlobPool pool;
        RecordingReceiver ra, rb;
        // TTL 3 with voice priority on A against TTL 9 with signaling priority on B: the values
        // differ on purpose, so settings applied to the wrong side would show up in the capture.
        Config ca{va, m.rxA, m.port, m.txA, m.port, 3, ConfigurationObjects::priVoice};
        Config cb{vb, m.rxB, m.port, m.txB, m.port, 9, ConfigurationObjects::priSignaling};
        auto a = makeConnection("hostA", ra, ca, IDatagramSocketConnection::pktPacket, 11);
        auto b = makeConnection("hostB", rb, cb, IDatagramSocketConnection::pktPacket, 22);
        hostA.run([&] { ASSERT_TRUE(a->start()); });
        hostB.run([&] { ASSERT_TRUE(b->start()); });
        ASSERT_TRUE(ra.waitUntil([&] { return ra.connected() == 1; }));
        ASSERT_TRUE(rb.waitUntil([&] { return rb.connected() == 1; }));

        // Unicast and broadcast need no group, so the membership checks before and after apply to
        // the two multicast modes only.
        bool multicast = Utils::ipCastType(m.rxB) == Utils::ictMulticast4 || Utils::ipCastType(m.rxB) == Utils::ictMulticast6;
        if (multicast)
        {
            EXPECT_NE(std::string::npos, membershipsOfB().find(m.rxB));
        }

        a->enqueue(pool.packet(std::string("A to B, ") + m.name));
        ASSERT_TRUE(rb.waitForPayload(std::string("A to B, ") + m.name));
        b->enqueue(pool.packet(std::string("B to A, ") + m.name));
        ASSERT_TRUE(ra.waitForPayload(std::string("B to A, ") + m.name));
        // A broadcast also comes back to its own sender; only the other side's datagrams count.
        for (const auto& d : rb.received())
        {
            if (d.bytes.find("A to B") == 0)
            {
                EXPECT_EQ(m.fromA, d.from);
            }
        }
        for (const auto& d : ra.received())
        {
            if (d.bytes.find("B to A") == 0)
            {
                EXPECT_EQ(m.fromB, d.from);
            }
        }
        // The context given at construction comes back unchanged; 11 and 22 differ so that a
        // mix-up between the two connections would be noticed.
        EXPECT_EQ(22u, rb.lastCtx());
        EXPECT_EQ(11u, ra.lastCtx());

        hostA.run([&] { a->stop(); });
        hostB.run([&] { b->stop(); });
        if (multicast)
        {
            EXPECT_EQ(std::string::npos, membershipsOfB().find(m.rxB));
        }
        // One packet went out from each side; both must be back in the pool, which is newly made
        // for each mode.
        EXPECT_TRUE(pool.waitForReleased(2));
    }

    // Every datagram on the wire carries its sender's TTL (or hop limit) and DSCP.
    std::string fields = capture.fields(
        "-e ip.src -e ipv6.src -e ip.ttl -e ipv6.hlim -e ip.dsfield.dscp -e ipv6.tclass.dscp -e udp.dstport");
    std::istringstream lines(fields);
    std::string line;
    std::set<std::string> portsSeen;
    int packets = 0;
    while (std::getline(lines, line))
    {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, ','))
            f.push_back(cell);
        // Splitting with getline yields no cell for an empty last column, and a short row yields
        // fewer cells; padding to seven keeps the indexes below valid.
        f.resize(7);
        SCOPED_TRACE(line);
        // Takes whichever family's column is filled; the same choice is made for the TTL and the
        // DSCP.
        std::string src = f[0].empty() ? f[1] : f[0];
        std::string ttl = f[2].empty() ? f[3] : f[2];
        std::string dscp = f[4].empty() ? f[5] : f[4];
        bool fromA = (src == "10.77.0.1" || src == "fd77::1");
        EXPECT_EQ(fromA ? "3" : "9", ttl);
        // Voice priority must appear as DSCP 46 and signaling priority as 38.
        EXPECT_EQ(fromA ? "46" : "38", dscp);
        portsSeen.insert(f[6]);
        packets++;
    }
    // Five modes with one datagram each way make 10; more are tolerated. The set comparison after
    // it demands that each mode's port was captured and that no other port was.
    EXPECT_GE(packets, 10);
    EXPECT_EQ((std::set<std::string>{"5901", "5902", "5903", "5904", "5905"}), portsSeen);
}

TEST(UdpSocketConnection, StopRightAfterStartReturnsPromptlyWithTheKillPacket)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    PacketCapture capture(ns, "lo", "udp", "127.0.0.1");
    ASSERT_TRUE(capture.started());

    // One connection stopped and started again: every other round it is stopped while still
    // setting up, the others once it waits for traffic.
    const int rounds = 10;
    CountingBlobPool pool;
    RecordingReceiver r;
    // The connection sends to the address and port it receives on, so one object is enough to
    // check both directions at the end.
    auto u = makeConnection("prompt", r, {"lo", "127.0.0.1", 5821, "127.0.0.1", 5821});
    for (int i = 0; i < rounds; i++)
    {
        SCOPED_TRACE(i);
        // The receiver's counters run on across the rounds, so each round is judged by the
        // difference from these starting values.
        int connected0 = r.connected();
        int disconnected0 = r.disconnected();
        ns.run([&] { ASSERT_TRUE(u->start()); });
        if (i % 2 == 1)
        {
            ASSERT_TRUE(r.waitUntil([&] { return r.connected() == connected0 + 1; }));
        }
        std::chrono::steady_clock::duration took;
        // The clock is read inside the namespace call, so the time for entering and leaving the
        // namespace does not count against stop().
        ns.run([&] {
            auto t0 = std::chrono::steady_clock::now();
            u->stop();
            took = std::chrono::steady_clock::now() - t0;
        });
        // The reader's wait lasts a select period of 30 s or more unless the kill packet ends it.
        EXPECT_LT(took, std::chrono::seconds(5));
        int connected = r.connected() - connected0;
        // A stop brings one disconnected notice of its own, and a connection that had come up adds
        // another. A round stopped during setup therefore gives 1, and a round that got connected
        // gives 2. An even round may go either way, since the stop races with the setup.
        EXPECT_EQ(1 + connected, r.disconnected() - disconnected0);
        EXPECT_LE(connected, 1);
    }

    // Still whole after all that.
    int connectedBefore = r.connected();
    ns.run([&] { ASSERT_TRUE(u->start()); });
    ASSERT_TRUE(r.waitUntil([&] { return r.connected() == connectedBefore + 1; }));
    u->enqueue(pool.packet("to itself"));
    // The own-traffic filter seen with multicast must not swallow a unicast datagram that a
    // connection sends to itself.
    EXPECT_TRUE(r.waitForPayload("to itself"));
    ns.run([&] { u->stop(); });

    // Each stop sent one kill packet: 32 bytes of "A" to the loopback address.
    std::string fields = capture.fields("-e ip.dst -e udp.length -e data.data");
    std::istringstream lines(fields);
    std::string line;
    std::string killBytes;
    // Builds the payload as hex text: "A" is 0x41, so 32 of them make 64 digits.
    for (int k = 0; k < 32; k++)
        killBytes += "41";
    int kills = 0;
    int others = 0;
    while (std::getline(lines, line))
    {
        // Strips colon separators, so the comparison does not depend on whether the capture prints
        // the bytes with them.
        line.erase(std::remove(line.begin(), line.end(), ':'), line.end());
        if (line.compare(0, 13, "127.0.0.1,40,") == 0)
        {
            EXPECT_EQ("127.0.0.1,40," + killBytes, line);
            kills++;
        }
        else
        {
            others++;
        }
    }
    // Ten rounds plus the final stop make 11 kill packets. The single other datagram is the "to
    // itself" packet, whose 9 bytes give a UDP length of 17.
    EXPECT_EQ(rounds + 1, kills);
    EXPECT_EQ(1, others);
}

TEST(UdpSocketConnection, StopDuringSetupPauseReturnsPromptly)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    CapturingLogger log;

    RecordingReceiver r;
    // The interface does not exist, but the address itself is valid, so start() succeeds and the
    // failure comes from the setup that follows, which then pauses before trying again.
    auto u = makeConnection("paused", r, {"nosuch0", "127.0.0.1", 5823, "127.0.0.1", 5824});
    ns.run([&] { ASSERT_TRUE(u->start()); });
    ASSERT_TRUE(r.waitUntil([&] { return r.connectFailed() == 1; }));
    // Waiting for this line makes sure that the stop below lands inside the pause and not before
    // it.
    ASSERT_TRUE(log.waitFor("pause for 1500 before connection", EVENT_WAIT_MS));
    EXPECT_EQ(1u, log.count("getFirstIpForNicByName('nosuch0', 2) failed"));

    auto t0 = std::chrono::steady_clock::now();
    ns.run([&] { u->stop(); });
    // The pause is slept in 100 ms steps; waiting it out would take 1.4 s or more.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(0, r.connected());
    // Never having connected, the connection gives just the one notice that belongs to the stop.
    EXPECT_EQ(1, r.disconnected());
    EXPECT_EQ(1, r.connectFailed());
}

TEST(UdpSocketConnection, TenSendFailuresInARowRebuildTheSocketsOnce)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    CapturingLogger log;
    CountingBlobPool pool;
    RecordingReceiver r;
    // Nothing routes to 10.200.0.1 until the test puts the address on lo.
    auto u = makeConnection("failing", r, {"lo", "127.0.0.1", 5831, "10.200.0.1", 5832});
    ns.run([&] { ASSERT_TRUE(u->start()); });
    ASSERT_TRUE(r.waitUntil([&] { return r.connected() == 1; }));

    // The argument is the running total of packets handed over so far. Waiting until that many are
    // back in the pool makes each send attempt finish before the next begins, so failures and
    // successes occur in a known order.
    auto sendOne = [&](int total) {
        u->enqueue(pool.packet("x"));
        ASSERT_TRUE(pool.waitForReleased(total));
    };
    int sent = 0;
    for (int i = 0; i < 9; i++)
        sendOne(++sent);
    // With the address on lo the destination becomes local and the send succeeds, even though
    // nothing listens on port 5832: UDP does not need a listener to send.
    ASSERT_TRUE(ns.ip("addr add 10.200.0.1/32 dev lo"));
    sendOne(++sent);                        // a success resets the count
    ASSERT_TRUE(ns.ip("addr del 10.200.0.1/32 dev lo"));
    for (int i = 0; i < 9; i++)
        sendOne(++sent);
    EXPECT_TRUE(log.waitFor("internalSend[2-IPooledPacket] failed", EVENT_WAIT_MS, 18));
    // Nine failures before the success and nine after make 18. That is well beyond the limit in
    // total but never ten in a row, so no rebuild may have happened.
    EXPECT_EQ(18u, log.count("internalSend[2-IPooledPacket] failed"));
    EXPECT_EQ(0u, log.count("send failures exceeded limit"));
    EXPECT_EQ(1, r.connected());

    sendOne(++sent);                        // the tenth in a row
    // A second connected notice means the sockets were set up again by the connection itself; the
    // test does not call start() a second time.
    ASSERT_TRUE(r.waitUntil([&] { return r.connected() == 2; }));
    EXPECT_EQ(1u, log.count("send failures exceeded limit - scheduling object restart"));
    EXPECT_EQ(1u, log.count("restart has been requested - exiting read loop"));
    // Tearing down the old sockets gives one disconnected notice, so the receiver sees connected,
    // disconnected, connected.
    EXPECT_EQ(1, r.disconnected());

    // The rebuilt connection counts afresh.
    for (int i = 0; i < 9; i++)
        sendOne(++sent);
    // Nine new failures must not trigger another rebuild, which they would if the earlier ten
    // still counted.
    EXPECT_EQ(2, r.connected());
    ns.run([&] { u->stop(); });
    EXPECT_EQ(1u, log.count("send failures exceeded limit"));
    // One notice from the rebuild, one for the connection that was up at the end, and one for the
    // stop itself.
    EXPECT_EQ(3, r.disconnected());
}

TEST(UdpSocketConnection, QueueTakesOnlyWhatItMaySendAndKeepsTheNewest1024)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    CapturingLogger log;
    CountingBlobPool pool;
    RecordingReceiver r;
    // There is no transmit address, so nothing drains the queue while the test fills it, and the
    // counts below are exact.
    auto u = makeConnection("rxonly", r, {"lo", "127.0.0.1", 5841});

    // Refused items go straight back to the pool.
    u->enqueue(pool.packet("before start"));
    EXPECT_EQ(1, pool.released());
    ns.run([&] { ASSERT_TRUE(u->start()); });
    ASSERT_TRUE(r.waitUntil([&] { return r.connected() == 1; }));
    EXPECT_TRUE(u->isQueueEmpty());
    u->enqueue(pool.packet(""));
    EXPECT_EQ(2, pool.released());
    u->setAllowTx(false);
    u->enqueue(pool.packet("not allowed"));
    EXPECT_EQ(3, pool.released());
    u->setAllowTx(true);
    // The casts pick the overload, since a bare nullptr would be ambiguous. Null is ignored in
    // both and changes no count.
    u->enqueue(static_cast<IPooledPacket*>(nullptr));
    u->enqueue(static_cast<ReferencedBuffer*>(nullptr));

    // The queue holds 1024 items, so 1030 packets push out 6. With the 3 refused earlier that
    // makes 9 packets returned.
    for (int i = 0; i < 1030; i++)
        u->enqueue(pool.packet("queued " + std::to_string(i)));
    EXPECT_FALSE(u->isQueueEmpty());
    EXPECT_EQ(6u, log.count("queue overflowing - discarding a packet"));
    EXPECT_EQ(9, pool.released());

    ns.run([&] { u->stop(); });
    EXPECT_TRUE(u->isQueueEmpty());
    EXPECT_EQ(9, pool.released());          // queued items wait for the destructor
    u.reset();
    // Once the connection is destroyed, nothing is left outstanding: 3 refused packets plus 1030
    // queued ones make 1033.
    EXPECT_EQ(1033, pool.released());
}

// A group queues its last packets and leaves at once: stop() sends what was queued before it.
TEST(UdpSocketConnection, PacketsQueuedJustBeforeStopStillLeave)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    CountingBlobPool pool;
    RecordingReceiver rs, rr;
    // The receiver stays up through all rounds, while each round gets a new sender, so the
    // received list grows by 100 per round and keeps the order across rounds.
    auto receiver = makeConnection("lastreceiver", rr, {"lo", "127.0.0.1", 5846});
    ns.run([&] { ASSERT_TRUE(receiver->start()); });
    ASSERT_TRUE(rr.waitUntil([&] { return rr.connected() == 1; }));

    const int count = 100;
    for (int round = 0; round < 3; round++)
    {
        auto sender = makeConnection("lastsender", rs, {"lo", "127.0.0.1", 5847, "127.0.0.1", 5846});
        ns.run([&] { ASSERT_TRUE(sender->start()); });
        // The senders share one receiver object, so the connected count goes up by one with each
        // round.
        ASSERT_TRUE(rs.waitUntil([&] { return rs.connected() == round + 1; }));
        for (int i = 0; i < count; i++)
            sender->enqueue(pool.packet("round " + std::to_string(round) + " packet " + std::to_string(i)));
        // Called right after the last enqueue, with no wait in between, so part of the burst may
        // still be queued when the stop begins. The queue must be empty once it returns.
        ns.run([&] { sender->stop(); });
        EXPECT_TRUE(sender->isQueueEmpty());
        ASSERT_TRUE(rr.waitUntil([&] { return rr.payloads().size() == static_cast<size_t>(count * (round + 1)); }))
            << "round " << round << ": " << rr.payloads().size() - static_cast<size_t>(count * round) << " of " << count
            << " arrived";
    }
    const std::vector<std::string> got = rr.payloads();
    // Packet i of a round sits at round * 100 + i, so round 2, packet 5 is entry 205; a lost,
    // repeated or reordered packet shifts the match.
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < count; i++)
            ASSERT_EQ(got[static_cast<size_t>(round * count + i)], "round " + std::to_string(round) + " packet " + std::to_string(i));
    ns.run([&] { receiver->stop(); });
}

// Voice is queued one packet at a time with the sender asleep in between: each packet must leave on
// its own hand-over, never wait in the queue for the next one to wake the sender.
TEST(UdpSocketConnection, PacketsQueuedOneAtATimeLeaveEachOnItsOwnInOrder)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    CountingBlobPool pool;
    RecordingReceiver rs, rr;
    auto receiver = makeConnection("pacedreceiver", rr, {"lo", "127.0.0.1", 5848});
    auto sender = makeConnection("pacedsender", rs, {"lo", "127.0.0.1", 5849, "127.0.0.1", 5848});
    ns.run([&] {
        ASSERT_TRUE(receiver->start());
        ASSERT_TRUE(sender->start());
    });
    ASSERT_TRUE(rr.waitUntil([&] { return rr.connected() == 1; }));
    ASSERT_TRUE(rs.waitUntil([&] { return rs.connected() == 1; }));

    const int count = 100;
    for (int i = 0; i < count; i++)
    {
        // Odd frames are queued after a short sleep, when the sender has had time to go idle; even
        // ones follow at once on the arrival of the previous frame, when it may still be on its
        // way to sleep. Both moments must wake it.
        if (i % 2 == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sender->enqueue(pool.packet("frame " + std::to_string(i)));
        // The next frame is not queued until this one has arrived, so a missed wake-up cannot be
        // hidden by a later packet and ends in a timeout.
        ASSERT_TRUE(rr.waitUntil([&] { return rr.payloads().size() == static_cast<size_t>(i + 1); }))
            << "frame " << i << " stayed in the queue";
    }
    const std::vector<std::string> got = rr.payloads();
    for (int i = 0; i < count; i++)
        EXPECT_EQ(got[static_cast<size_t>(i)], "frame " + std::to_string(i));
    ns.run([&] {
        sender->stop();
        receiver->stop();
    });
}

TEST(UdpSocketConnection, ReferencedBuffersSkipTheirOffsetAndReachEveryDestination)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    RecordingReceiver rs, r1, r2;
    auto sender = makeConnection("rbsender", rs, {"lo", "127.0.0.1", 5851, "127.0.0.1", 5852},
                                 IDatagramSocketConnection::pktReferencedBuffer);
    // The first 4 bytes of each buffer are left out when sending, so "HDR:payload" goes out as
    // "payload".
    sender->setReferencedBufferTxOffset(4);
    sender->addAdditionalTx("127.0.0.1", 5853);
    auto first = makeConnection("rbfirst", r1, {"lo", "127.0.0.1", 5852});
    auto second = makeConnection("rbsecond", r2, {"lo", "127.0.0.1", 5853});
    // The two receivers are started ahead of the sender, and the test waits for all three before
    // sending, because a UDP datagram to a port nobody has bound yet is simply lost.
    ns.run([&] {
        ASSERT_TRUE(first->start());
        ASSERT_TRUE(second->start());
        ASSERT_TRUE(sender->start());
    });
    for (RecordingReceiver* r : {&rs, &r1, &r2})
        ASSERT_TRUE(r->waitUntil([&] { return r->connected() == 1; }));

    BufferPool buffers;
    // The 11 bytes are the 4 of "HDR:" and the 7 of "payload", without the terminating zero. The
    // test keeps a reference of its own, so the buffer stays valid while the connection uses it.
    ReferencedBuffer* rb = buffers.allocate(reinterpret_cast<const uint8_t*>("HDR:payload"), 11);
    sender->enqueue(rb);
    // A pooled packet given to a buffer connection is refused and goes home.
    CountingBlobPool pool;
    // A connection handles the one kind of item it was built for; this one was made for referenced
    // buffers.
    sender->enqueue(pool.packet("wrong kind"));
    EXPECT_EQ(1, pool.released());

    ASSERT_TRUE(r1.waitForPayload("payload"));
    // One enqueue serves both the main destination and the additional one.
    ASSERT_TRUE(r2.waitForPayload("payload"));
    // The queue's reference is gone once the datagram is out.
    EXPECT_TRUE(eventually([&] { return rb->getRefCount() == 1; }));
    // Gives up the test's own reference, the last one left according to the check above.
    rb->__release_a_reference();

    ns.run([&] {
        sender->stop();
        first->stop();
        second->stop();
    });
}

// Oversize datagrams are dropped rather than cut; empty ones are dropped without ending the read loop,
// whether the connection reads one datagram at a time on its own thread or many at once on a shared loop.
TEST(UdpSocketConnection, DatagramsLongerThanTheLimitOrEmptyAreDroppedAndCounted)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    for (bool sharedReader : {false, true})
    {
        SCOPED_TRACE(sharedReader ? "shared read loop" : "reader thread");
        const int port = sharedReader ? 5862 : 5861;
        RecordingReceiver r;
        auto u = makeConnection("sizes", r, {"lo", "127.0.0.1", port});
        u->setSharedReader(sharedReader ? std::make_shared<UdpReadLoop>() : nullptr);
        ns.run([&] { ASSERT_TRUE(u->start()); });
        ASSERT_TRUE(r.waitUntil([&] { return r.connected() == 1; }));

        ns.run([&] {
            // A plain socket is used because the connection's own enqueue refuses empty packets,
            // and so could not produce the datagrams this test needs.
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Three empty datagrams, two over the limit (4097 and 9000) and two that must pass:
            // 4096, exactly at the limit, and 1. The bad ones are placed between and before the
            // good ones, so reading has to continue past them.
            for (size_t size : {size_t(0), size_t(4097), size_t(0), size_t(9000), size_t(4096), size_t(0), size_t(1)})
            {
                std::string bytes(size, static_cast<char>('a' + size % 26));
                sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            }
            close(s);
        });
        // The 1-byte datagram was sent last, so its arrival means the earlier ones have already
        // been dealt with and the drop counters are final.
        ASSERT_TRUE(r.waitUntil([&] { return r.received().size() == 2; }));
        auto got = r.payloads();
        EXPECT_EQ(4096u, got[0].size());
        EXPECT_EQ(1u, got[1].size());
        EXPECT_EQ(2u, u->getOversizeDrops());
        EXPECT_EQ(3u, u->getEmptyDrops());
        // A read of zero bytes must not be taken for the end of the connection, so there is
        // neither a disconnect nor a second connect.
        EXPECT_EQ(0, r.disconnected());
        EXPECT_EQ(1, r.connected());
        ns.run([&] { u->stop(); });
    }
}

// Sockets numbered 1024 and above do not fit an fd_set; the reader must still wait on them.
TEST(UdpSocketConnection, WorksWithDescriptorsAbove1024)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    if (saved.rlim_max < 2048)
        GTEST_SKIP() << "descriptor limit too low";
    // The soft limit may be raised up to the hard one without privileges; the saved value is put
    // back at the end because the limit applies to the whole process.
    rlimit raised = saved;
    raised.rlim_cur = 2048;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    std::vector<int> fillers;
    int fd;
    // The kernel hands out the lowest free descriptor, so filling up to 1200 leaves no gap below
    // and pushes the connection's sockets above 1024. The loop ends with the descriptor that
    // reached 1200 still open and not yet recorded, hence the extra step after it.
    while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd < 1200)
        fillers.push_back(fd);
    if (fd >= 0)
        fillers.push_back(fd);

    {
        // This block destroys the connection before the fillers are closed and the old limit is
        // restored.
        CountingBlobPool pool;
        RecordingReceiver r;
        auto u = makeConnection("highfd", r, {"lo", "127.0.0.1", 5871, "127.0.0.1", 5871});
        ns.run([&] { ASSERT_TRUE(u->start()); });
        ASSERT_TRUE(r.waitUntil([&] { return r.connected() == 1; }));
        EXPECT_GE(u->getRxSocket(), 1024);
        u->enqueue(pool.packet("from a high descriptor"));
        EXPECT_TRUE(r.waitForPayload("from a high descriptor"));
        auto t0 = std::chrono::steady_clock::now();
        ns.run([&] { u->stop(); });
        // A quick return shows that the wake-up also reaches a reader whose descriptors are this
        // high.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
    for (int f : fillers)
        close(f);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A datagram that reaches the wake-up socket while the connection runs is read and discarded, so
// the wait does not keep returning at once.
TEST(UdpSocketConnection, StrayWakeupDatagramsAreDrained)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    RecordingReceiver r;
    auto u = makeConnection("stray", r, {"lo", "127.0.0.1", 5881});
    ns.run([&] { ASSERT_TRUE(u->start()); });
    ASSERT_TRUE(r.waitUntil([&] { return r.connected() == 1; }));

    // /proc/net/udp rows: "sl local_address rem_address st tx_queue:rx_queue ...", hex fields.
    auto wakeupRow = [&](unsigned* rxQueue) {
        std::istringstream rows(ns.exec("cat /proc/net/udp"));
        std::string row;
        // Skips the heading row.
        std::getline(rows, row);
        while (std::getline(rows, row))
        {
            std::istringstream cells(row);
            std::string sl, local, remote, st, queues;
            cells >> sl >> local >> remote >> st >> queues;
            unsigned port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
            if (local.compare(0, 8, "0100007F") == 0 && port != 5881)
            {
                *rxQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
                return static_cast<int>(port);
            }
        }
        return -1;
    };
    unsigned queued = 0;
    int wakeupPort = wakeupRow(&queued);
    ASSERT_GT(wakeupPort, 0);
    ns.run([&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(wakeupPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 3; i++)
            sendto(s, "stray", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        close(s);
    });
    // Both conditions matter: the queue must be empty, and the socket must still be the same one,
    // not a replacement opened after a restart.
    EXPECT_TRUE(eventually([&] { return wakeupRow(&queued) == wakeupPort && queued == 0; }));
    EXPECT_EQ(1, r.connected());
    EXPECT_EQ(0, r.disconnected());
    ns.run([&] { u->stop(); });
    // One notice for the connection that was up and one for the stop; the stray datagrams caused
    // none.
    EXPECT_EQ(2, r.disconnected());
}

// A rejoin period below 2 s is treated as 2 s: the rejoin happens at the first timeout (select
// period 5 or 6 s) and the group keeps working.
TEST(UdpSocketConnection, ShortRejoinPeriodsRejoinWithoutFault)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace here";
    ASSERT_TRUE(prepareLoopbackMulticast(ns));
    CapturingLogger log;
    CountingBlobPool pool;

    const int periods[] = {1, 0, -3};
    RecordingReceiver receivers[3];
    // Declared after the receivers, so the connections are destroyed before the objects they
    // report to.
    std::vector<std::unique_ptr<UdpSocketConnection>> conns;
    // The middle one is read by a shared loop: its reader thread, waking only for silence, rejoins
    // all the same, and hears the group afterwards.
    auto loop = std::make_shared<UdpReadLoop>();
    for (int i = 0; i < 3; i++)
    {
        std::string group = "239.88.0." + std::to_string(i + 1);
        Config c{"lo", group, 5891, group, 5891};
        c.rejoinSecs = periods[i];
        conns.push_back(makeConnection("rejoin", receivers[i], c));
        if (i == 1)
            conns.back()->setSharedReader(loop);
    }
    ns.run([&] {
        for (auto& u : conns)
            ASSERT_TRUE(u->start());
    });
    EXPECT_TRUE(log.waitFor("selectSecs set to 5 seconds due to multicast rejoin being too short", EVENT_WAIT_MS, 3));
    // The rejoin is due after 5 or 6 seconds of silence, so nothing is sent until all three have
    // logged it, and 20 seconds leave ample room.
    ASSERT_TRUE(log.waitFor("rejoined multicast group", 20000, 3));

    RecordingReceiver rs;
    // A separate peer sends the packet, because the middle connection would drop its own multicast
    // as own traffic and prove nothing.
    auto other = makeConnection("rejoinpeer", rs, {"lo", "239.88.0.2", 5891, "239.88.0.2", 5891});
    ns.run([&] { ASSERT_TRUE(other->start()); });
    other->enqueue(pool.packet("after the rejoin"));
    EXPECT_TRUE(receivers[1].waitForPayload("after the rejoin"));
    ns.run([&] {
        other->stop();
        for (auto& u : conns)
            u->stop();
    });
}
