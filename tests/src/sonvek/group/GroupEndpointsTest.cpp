// Where a group's datagrams leave and which its sockets take in, as its sockets will take its
// descriptor: which groups meet (what one sends, another receives), judged on a machine described
// to the model and, set by set, against real sockets bound and filtered as a group's connection
// binds and filters them; and which addresses a group's sockets could not be opened on.

#include "GroupEndpoints.h"
#include "NetTestSupport.h"
#include "TransportTestSupport.h"
#include "UdpSocketConnection.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace
{
    // Builds a group from a fragment of JSON members without the outer braces. An empty fragment
    // adds no comma, which would otherwise make the text invalid: "" gives {"id":"g","type":1}.
    ConfigurationObjects::Group group(const std::string& keys)
    {
        ConfigurationObjects::Group g;
        const std::string text = R"({"id":"g","type":1)" + (keys.empty() ? "" : "," + keys) + "}";
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void. The text is printed so that a mistyped table row can be found.
        EXPECT_TRUE(g.deserialize(text.c_str())) << text;
        return g;
    }

    // Gives the rx and tx members as a fragment for group(), so a row can append more members
    // after a comma. The addresses are pasted in unescaped, which lets rows hold malformed
    // addresses but not quotes or backslashes.
    std::string on(const char* rx, int rxPort, const char* tx, int txPort)
    {
        return std::string(R"("rx":{"address":")") + rx + R"(","port":)" + std::to_string(rxPort) +
               R"(},"tx":{"address":")" + tx + R"(","port":)" + std::to_string(txPort) + "}";
    }

    // Receives and sends on one address and port, as the members of a multicast group do.
    std::string on(const char* address, int port) { return on(address, port, address, port); }

    // A member that gives the group one relay link; rows join it to an address fragment with a
    // comma.
    const char* const RELAY = R"("kestrixs":[{"host":{"address":"127.0.0.1","port":7443}}])";

    // Describes one address of an interface, so an interface with two addresses takes two entries.
    // snprintf cuts an overlong text to the fixed array and still terminates it.
    Utils::NetworkInterfaceInfo nic(const char* name, int family, const char* address)
    {
        Utils::NetworkInterfaceInfo ni;
        snprintf(ni._name, sizeof(ni._name), "%s", name);
        ni._family = family;
        snprintf(ni._address, sizeof(ni._address), "%s", address);
        ni._allAddresses.push_back(address);
        return ni;
    }

    // eth0 with 10.0.0.1 and fd00::1, lo; no name service.
    GroupEndpoints::Machine describedMachine()
    {
        GroupEndpoints::Machine m({nic("eth0", AF_INET, "10.0.0.1"), nic("eth0", AF_INET6, "fd00::1"),
                                   nic("lo", AF_INET, "127.0.0.1")});
        // With no name service the outcome for a host name such as peer.example cannot depend on
        // the resolver of the machine that runs the tests.
        m.withoutNameService();
        return m;
    }

    // Tells where `to` receives what `from` sends, in that direction only; the reverse needs a
    // second call with the arguments swapped. `also` describes a third group on the same machine
    // that takes no part in the meeting itself.
    std::string meetingOf(const std::string& from, const std::string& to, const std::string& also = std::string())
    {
        GroupEndpoints::Machine m = describedMachine();
        ConfigurationObjects::Group f = group(from);
        ConfigurationObjects::Group t = group(to);
        // The loop goes over pointers so that the default lands in f and t themselves. A row that
        // names its own interface, such as "lo", keeps it.
        for (ConfigurationObjects::Group* g : {&f, &t})
        {
            if (g->interfaceName.empty())
                g->interfaceName = "eth0";
        }
        // All endpoints are built on the one machine object before the meeting is judged, because
        // building them leaves a trace in it that the answer can depend on.
        const GroupEndpoints ef(f, m);
        const GroupEndpoints et(t, m);
        if (!also.empty())
        {
            ConfigurationObjects::Group a = group(also);
            a.interfaceName = "eth0";
            GroupEndpoints(a, m);
        }
        return GroupEndpoints::meeting(ef, et, m);
    }
}

// Each row is one direction of one pair of groups, judged by the model alone without opening a
// socket.
TEST(GroupEndpoints, GroupsMeetWhereWhatOneSendsTheOtherReceives)
{
    const std::string g3 = on("239.1.1.3", 30004);
    const struct
    {
        const char* what;
        std::string from;
        std::string to;
        std::string where;      // empty: what `from` sends never reaches `to`
    } cases[] = {
        {"one multicast address and port", g3, g3, "239.1.1.3:30004"},
        {"the same address on another port", g3, on("239.1.1.3", 30006), ""},
        {"another address on the same port", g3, on("239.1.1.4", 30004), ""},
        {"one sends where the other listens", on("239.1.1.9", 30004, "239.1.1.4", 30004), on("239.1.1.4", 30004, "239.1.1.8", 30004),
         "239.1.1.4:30004"},
        {"that one, the other way round", on("239.1.1.4", 30004, "239.1.1.8", 30004), on("239.1.1.9", 30004, "239.1.1.4", 30004), ""},
        {"IPv6 written two ways", on("ff15::3", 30004), on("FF15:0:0:0:0:0:0:3", 30004), "[ff15::3]:30004"},
        {"an IPv6 socket sends an IPv4-mapped address as IPv4", on("ff15::9", 30004, "::ffff:239.1.1.3", 30004), g3,
         "239.1.1.3:30004"},
        {"an IPv4 socket cannot send to IPv6", on("239.1.1.9", 30004, "ff15::3", 30004), on("ff15::3", 30004), ""},
        {"an IPv6 multicast socket keeps its own group of its port", on("ff15::3", 30004), on("ff15::9", 30004), ""},
        {"and no IPv4 sent to its port", g3, on("ff15::3", 30004), ""},
        {"nor does IPv4 multicast take IPv6", on("ff15::3", 30004), g3, ""},
        {"IPv6 multicast beside a unicast gateway group", on("ff15::3", 30004), on("10.0.0.1", 30004, "10.0.0.9", 30004), ""},
        {"a broadcast socket takes broadcasts of its port", on("255.255.255.255", 5000), on("255.255.255.255", 5000),
         "255.255.255.255:5000"},
        {"and unicast to this machine", on("10.9.9.8", 5001, "10.0.0.1", 5000), on("255.255.255.255", 5000), "10.0.0.1:5000"},
        {"and to its loopback", on("10.9.9.8", 5001, "127.0.0.7", 5000), on("255.255.255.255", 5000), "127.0.0.7:5000"},
        {"but not to another machine", on("10.9.9.8", 5001, "192.0.2.1", 5000), on("255.255.255.255", 5000), ""},
        {"but not one nobody joined here", on("239.1.1.5", 5001, "239.1.1.6", 5000), on("255.255.255.255", 5000), ""},
        {"broadcast needs a socket allowed to send it", on("10.0.0.1", 5001, "::ffff:255.255.255.255", 5000),
         on("255.255.255.255", 5000), ""},
        {"a unicast socket binds its interface's address", on("10.9.9.8", 5001, "10.0.0.1", 5000), on("10.9.9.9", 5000),
         "10.0.0.1:5000"},
        {"so it is not reached on the loopback", on("10.9.9.8", 5001, "127.0.0.1", 5000), on("10.9.9.9", 5000), ""},
        {"nor on the address written in its descriptor", on("10.9.9.8", 5001, "10.9.9.9", 5000), on("10.9.9.9", 5000), ""},
        {"the any address is sent to this host's loopback", on("10.0.0.1", 5001, "0.0.0.0", 5000),
         on("127.0.0.1", 5000) + R"(,"interfaceName":"lo")", "127.0.0.1:5000"},
        {"IPv6 unicast to the interface's address", on("fd00::1", 5001, "fd00::1", 5000), on("fd00::1", 5000), "[fd00::1]:5000"},
        {"nor by multicast", g3, on("10.9.9.9", 30004), ""},
        {"a transmit address without a port sends nothing", on("239.1.1.3", 30004, "239.1.1.3", 0), g3, ""},
        {"a host name that does not resolve reaches nothing", on("239.1.1.9", 30004, "peer.example", 30004), g3, ""},
        {"groups on relay links alone meet nobody", g3 + "," + RELAY, g3 + "," + RELAY, ""},
        {"unless they fail over to multicast", g3 + "," + RELAY + R"(,"enableMulticastFailover":true)", g3,
         "239.1.1.3:30004"},
        {"the blackhole, in any letter case, opens nothing",
         g3 + R"(,"appTransport":{"enabled":true,"id":"BlackHole"})", g3, ""},
        {"one application transport, in any letter case", R"("appTransport":{"enabled":true,"id":"radio"})",
         R"("appTransport":{"id":"RADIO"})", "the application transport 'radio'"},
        {"a disabled application transport keeps its side sockets",
         R"("appTransport":{"id":"radio"},"priorityTranslation":{"rx":{"address":"239.1.1.20","port":6000},
            "tx":{"address":"239.1.1.3","port":30004}})", g3, "239.1.1.3:30004"},
        {"the priority socket sends", on("239.1.1.1", 30000) + R"(,"priorityTranslation":{"rx":{"address":"239.1.1.20",
            "port":6000},"tx":{"address":"239.1.1.21","port":6000}})", on("239.1.1.21", 6000), "239.1.1.21:6000"},
        {"the presence socket receives", on("239.1.1.1", 30000, "239.1.1.30", 7000),
         on("239.1.1.2", 30002) + R"(,"rtcpPresenceRx":{"address":"239.1.1.30","port":7000})", "239.1.1.30:7000"},
    };
    for (const auto& c : cases)
    {
        // Adds the row's text to a failure, which otherwise shows only the two strings.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.where, meetingOf(c.from, c.to));
    }
    // A broadcast socket also takes a multicast group that another group of the check joined here.
    EXPECT_EQ("239.1.1.6:5000", meetingOf(on("239.1.1.5", 5001, "239.1.1.6", 5000), on("255.255.255.255", 5000),
                                          on("239.1.1.6", 7000)));
}

// Checks the message as well as the verdict, since the text has to lead a user to the member at
// fault.
TEST(GroupEndpoints, AddressesTheSocketsCannotOpenAreNamedByMemberAndValue)
{
    const struct
    {
        const char* what;
        std::string keys;
        // Empty when nothing is wrong. Several faults are joined by "; " with rx before tx, and
        // the comparison is exact, so a change of wording or order has to be made here too.
        std::string fault;
    } cases[] = {
        {"IPv4 and IPv6", on("239.1.1.3", 30004, "ff15::3", 30004), ""},
        {"no addresses at all", "", ""},
        {"an octet out of range", on("239.1.1.444", 30004),
         R"("rx.address" is '239.1.1.444', which is no IP address; "tx.address" is '239.1.1.444', which is no IP address)"},
        {"a space at the end", on("239.1.1.4", 30004, "239.1.1.4 ", 30004),
         R"("tx.address" is '239.1.1.4 ', which is no IP address)"},
        {"leading zeros", on("239.001.001.004", 30004, "239.1.1.4", 30004),
         R"("rx.address" is '239.001.001.004', which is no IP address)"},
        {"a transmit host name is resolved", on("239.1.1.4", 30004, "peer.example", 30004), ""},
        {"and so is localhost", on("10.0.0.1", 30004, "localhost", 30004), ""},
        {"a receive host name is not", on("peer.example", 30004, "239.1.1.4", 30004),
         R"("rx.address" is 'peer.example', which is no IP address)"},
        {"a mistyped IPv6 address", on("ff15::3", 30004, "ff15::g3", 30004),
         R"("tx.address" is 'ff15::g3', which is no IP address)"},
        {"the priority socket's destination", on("239.1.1.4", 30004) +
         R"(,"priorityTranslation":{"rx":{"address":"239.1.1.20","port":6000},"tx":{"address":"239.1.1.256","port":6000}})",
         R"("priorityTranslation.tx.address" is '239.1.1.256', which is no IP address)"},
        {"no priority socket without its receive address", on("239.1.1.4", 30004) +
         R"(,"priorityTranslation":{"rx":{"address":"pt.example","port":6000},"tx":{"address":"239.1.1.x y","port":6000}})", ""},
        {"on relay links alone the addresses name streams", on("239.1.1.444", 30004) + "," + RELAY, ""},
        {"a relay group that fails over", on("239.1.1.444", 30004, "239.1.1.4", 30004) + "," + RELAY +
         R"(,"enableMulticastFailover":true)", R"("rx.address" is '239.1.1.444', which is no IP address)"},
        {"an application transport", on("239.1.1.444", 30004) + R"(,"appTransport":{"enabled":true,"id":"radio"})", ""},
        {"the blackhole", on("x", 30004) + R"(,"appTransport":{"enabled":true,"id":"BLACKHOLE"})", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.fault, GroupEndpoints::addressFault(group(c.keys)));
    }
}

// The model against the sockets: each set of groups opens the sockets their connections open, on a
// host of two interfaces (each to a peer of its own) and its loopback; every group sends one datagram
// from its transmit socket, and what each receiver takes in must be what the model says it meets.
TEST(GroupEndpoints, TheModelHearsWhatTheSocketsHear)
{
    // Declared before the veth pairs, which are given pointers to them: locals are destroyed in
    // reverse order, so the pairs go first.
    NetNamespace host, peer1, peer2;
    // Creating a network namespace needs privileges that a build machine may not grant, so this
    // skips instead of failing.
    if (!host.ok() || !peer1.ok() || !peer2.ok())
        GTEST_SKIP() << "network namespaces are not available here";
    VethPair wire1(&host, "10.77.0.1/24", &peer1, "10.77.0.2/24");
    VethPair wire2(&host, "10.77.1.1/24", &peer2, "10.77.1.2/24");
    ASSERT_TRUE(wire1.ok() && wire2.ok());
    // The interface names are known only once the pairs exist, which is why the table below says
    // "if1" and "if2".
    const std::string if1 = wire1.nameA();
    const std::string if2 = wire2.nameA();
    for (const std::string& dev : {if1, if2})
        ASSERT_TRUE(withoutLinkLocal(host, dev));
    // nodad skips duplicate address detection. Without it the address stays tentative for a while,
    // and binding a socket to it in that time fails.
    ASSERT_TRUE(host.ip("addr add fd77::1/64 dev " + if1 + " nodad"));
    ASSERT_TRUE(host.ip("addr add fd77:1::1/64 dev " + if2 + " nodad"));
    // The limited broadcast leaves by the default route.
    ASSERT_TRUE(host.ip("route add default dev " + if1));

    // One group of a set in symbolic form; the loop below turns it into a real configuration once
    // the base port and the interface names are known.
    struct Member
    {
        const char* id;
        const char* rx;
        int rxPort;         // added to the set's base port
        // An empty address makes a member that only receives: the loop then sets its transmit port
        // to 0. Beside an address, an offset of 0 means the base port itself.
        const char* tx;
        int txPort;         // added to the set's base port; 0 sends nothing
        const char* nic;    // "if1", "if2" or "lo"
    };
    const struct
    {
        const char* what;
        std::vector<Member> groups;
        // The model and the sockets are both compared with this set, so a failure tells which of
        // the two departs from it. A pair that hears each other is listed in both directions, and
        // an empty set means that nobody hears anyone.
        std::set<std::string> meets;    // "G1>G2": what G1 sends, G2 takes in
    } sets[] = {
        {"a copied IPv4 multicast entry", {{"G1", "239.77.0.1", 0, "239.77.0.1", 0, "if1"}, {"G2", "239.77.0.1", 0, "239.77.0.1", 0, "if1"}},
         {"G1>G2", "G2>G1"}},
        {"another IPv4 address on the port", {{"G1", "239.77.0.1", 0, "239.77.0.1", 0, "if1"}, {"G2", "239.77.0.2", 0, "239.77.0.2", 0, "if1"}},
         {}},
        {"one IPv4 multicast address and port on two interfaces",
         {{"G1", "239.77.0.1", 0, "239.77.0.1", 0, "if1"}, {"G2", "239.77.0.1", 0, "239.77.0.1", 0, "if2"}}, {"G1>G2", "G2>G1"}},
        {"a ring through shared multicast addresses",
         {{"G1", "239.77.0.11", 0, "239.77.0.12", 0, "if1"}, {"G2", "239.77.0.12", 0, "239.77.0.11", 0, "if1"}}, {"G1>G2", "G2>G1"}},
        {"two IPv6 groups on one port and interface",
         {{"G1", "ff15::77:1", 0, "ff15::77:1", 0, "if1"}, {"G2", "ff15::77:2", 0, "ff15::77:2", 0, "if1"}}, {}},
        {"two IPv6 groups on one port, one per interface",
         {{"G1", "ff15::77:1", 0, "ff15::77:1", 0, "if1"}, {"G2", "ff15::77:2", 0, "ff15::77:2", 0, "if2"}}, {}},
        {"one IPv6 group on two interfaces",
         {{"G1", "ff15::77:3", 0, "ff15::77:3", 0, "if1"}, {"G2", "ff15::77:3", 0, "ff15::77:3", 0, "if2"}}, {"G1>G2", "G2>G1"}},
        {"one IPv6 group written two ways",
         {{"G1", "ff15::77:3", 0, "ff15::77:3", 0, "if1"}, {"G2", "FF15:0:0:0:0:0:77:3", 0, "FF15:0:0:0:0:0:77:3", 0, "if1"}},
         {"G1>G2", "G2>G1"}},
        {"IPv4 and IPv6 multicast on one port",
         {{"G1", "239.77.0.5", 0, "239.77.0.5", 0, "if1"}, {"G2", "ff15::77:5", 0, "ff15::77:5", 0, "if1"}}, {}},
        {"IPv6 multicast beside a unicast gateway group on its port",
         {{"G1", "ff15::77:6", 0, "ff15::77:6", 0, "if1"}, {"G2", "10.77.0.1", 0, "10.77.0.9", 0, "if1"}}, {}},
        {"unicast to 127.0.0.1 beside a receiver on the interface's address",
         {{"G1", "10.77.0.1", 1, "127.0.0.1", 0, "if1"}, {"G2", "10.77.0.1", 0, "10.77.0.9", 0, "if1"}}, {}},
        {"unicast to the interface's address", {{"G1", "10.77.0.1", 1, "10.77.0.1", 0, "if1"}, {"G2", "10.77.0.1", 0, "", 0, "if1"}},
         {"G1>G2"}},
        {"the any address as a receive address binds the interface's",
         {{"G1", "10.77.0.1", 1, "10.77.0.1", 0, "if1"}, {"G2", "0.0.0.0", 0, "", 0, "if1"}, {"G3", "10.77.0.1", 2, "127.0.0.1", 0, "if1"}},
         {"G1>G2"}},
        {"unicast groups sending to each other's port",
         {{"G1", "10.77.0.1", 0, "10.77.0.1", 1, "if1"}, {"G2", "10.77.0.1", 1, "10.77.0.1", 0, "if1"}}, {"G1>G2", "G2>G1"}},
        {"IPv6 unicast to the interface's address",
         {{"G1", "fd77::1", 1, "fd77::1", 0, "if1"}, {"G2", "fd77::1", 0, "", 0, "if1"}}, {"G1>G2"}},
        {"IPv4 broadcast receivers",
         {{"G1", "255.255.255.255", 0, "255.255.255.255", 0, "if1"}, {"G2", "255.255.255.255", 0, "255.255.255.255", 0, "if1"}},
         {"G1>G2", "G2>G1"}},
        {"a broadcast receiver takes unicast to this machine",
         {{"G1", "10.77.0.1", 1, "10.77.1.1", 0, "if1"}, {"G2", "255.255.255.255", 0, "", 0, "if1"}}, {"G1>G2"}},
        {"a broadcast receiver takes a group joined here",
         {{"G1", "239.77.0.8", 0, "239.77.0.8", 0, "if1"}, {"G2", "255.255.255.255", 0, "", 0, "if1"}}, {"G1>G2"}},
        {"but not a group nobody joined here",
         {{"G1", "10.77.0.1", 1, "239.77.0.9", 0, "if1"}, {"G2", "255.255.255.255", 0, "", 0, "if1"}}, {}},
        {"a transmit host name, resolved as the socket resolves it",
         {{"G1", "10.77.0.1", 1, "localhost", 0, "if1"}, {"G2", "127.0.0.1", 0, "", 0, "lo"}, {"G3", "10.77.0.1", 0, "", 0, "if1"}},
         {"G1>G2"}},
    };

    // Lives outside the loop so that it outlasts the connections, which are handed packets from
    // it.
    CountingBlobPool pool;
    int base = 47000;
    for (const auto& s : sets)
    {
        SCOPED_TRACE(s.what);
        // Every set gets ports of its own, so a late datagram from one set cannot be taken in by
        // the next. The offsets run from 0 to 2: the first set uses 47010 to 47012 and the second
        // starts at 47020.
        base += 10;
        // Anything other than "if1" or "if2" gives the loopback.
        const auto nicOf = [&](const char* n) { return std::string(n) == "if1" ? if1 : std::string(n) == "if2" ? if2 : std::string("lo"); };
        std::vector<ConfigurationObjects::Group> cfgs;
        for (const Member& m : s.groups)
        {
            ConfigurationObjects::Group g;
            // The id is also the payload that the group sends, so a receiver's record shows who
            // sent each datagram.
            g.id = m.id;
            g.type = ConfigurationObjects::Group::gtAudio;
            g.interfaceName = nicOf(m.nic);
            g.rx.address = m.rx;
            g.rx.port = base + m.rxPort;
            g.tx.address = m.tx;
            g.tx.port = m.tx[0] != 0 ? base + m.txPort : 0;
            cfgs.push_back(g);
        }

        // What the model says.
        std::set<std::string> modelled;
        // Runs inside the host namespace, so that the machine is described with the interfaces the
        // sockets will use and not with those outside it.
        host.run([&] {
            GroupEndpoints::Machine machine = GroupEndpoints::Machine::ofThisHost();
            std::vector<const ConfigurationObjects::Group*> all;
            for (const auto& g : cfgs)
                all.push_back(&g);
            // Names are looked up before any endpoints are built, as the row that sends to
            // "localhost" needs the address by then. cfgs no longer grows here, so the pointers
            // into it stay valid.
            machine.lookUpHostNames(all);
            std::vector<GroupEndpoints> eps;
            for (const auto& g : cfgs)
                eps.emplace_back(g, machine);
            // Goes over ordered pairs, i sending and j receiving. All endpoints exist by now, so a
            // broadcast receiver is judged with the multicast groups that the others joined. A
            // group paired with itself is left out, as it is when the sockets are read.
            for (size_t i = 0; i < cfgs.size(); i++)
                for (size_t j = 0; j < cfgs.size(); j++)
                    if (i != j && !GroupEndpoints::meeting(eps[i], eps[j], machine).empty())
                        modelled.insert(cfgs[i].id + ">" + cfgs[j].id);
        });
        // Not fatal, so the sockets are still tried after a mismatch and the output shows whether
        // they agree with the table.
        EXPECT_EQ(s.meets, modelled) << "the model";

        // What the sockets take in, opened as a group's connection opens them.
        std::vector<std::unique_ptr<RecordingReceiver>> receivers;
        // Declared after receivers and so destroyed before them, because each connection is given
        // a raw pointer to its receiver. Both vectors share the index of cfgs; when they grow only
        // the unique_ptrs move, not the objects.
        std::vector<std::unique_ptr<UdpSocketConnection>> connections;
        for (const auto& g : cfgs)
        {
            receivers.emplace_back(new RecordingReceiver());
            connections.emplace_back(new UdpSocketConnection("GRP", IDatagramSocketConnection::pktPacket,
                                                             receivers.back().get(), 0));
            UdpSocketConnection& c = *connections.back();
            c.setInterfaceName(g.interfaceName.c_str());
            c.setRxAddress(g.rx.address.c_str());
            c.setRxPort(g.rx.port);
            c.setTxAddress(g.tx.address.c_str());
            c.setTxPort(g.tx.port);
            // A socket belongs to the network namespace of the thread that creates it, and a new
            // thread inherits that of its creator, so the start has to happen inside host. A
            // failed ASSERT leaves only this lambda; the test itself goes on to the wait for the
            // connections below.
            host.run([&] { ASSERT_TRUE(c.start()); });
        }
        // All connections must be up before the first send, since a datagram sent to a socket that
        // is not yet bound or joined is lost and would look like a pair that does not meet.
        for (auto& r : receivers)
            ASSERT_TRUE(r->waitUntil([&] { return r->connected() >= 1; })) << "a connection did not come up";
        // UDP promises no delivery, so each group sends three times; repeats do no harm because
        // the result is a set.
        for (int round = 0; round < 3; round++)
        {
            for (size_t i = 0; i < cfgs.size(); i++)
                connections[i]->enqueue(pool.packet(cfgs[i].id));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Turns the recorded payloads into the "G1>G2" form of the table. A group's own datagram,
        // which multicast and broadcast can loop back, is skipped. If G2 recorded G1, G2 and G1,
        // the result is the single entry "G1>G2".
        const auto heard = [&] {
            std::set<std::string> h;
            for (size_t j = 0; j < cfgs.size(); j++)
                for (const std::string& p : receivers[j]->payloads())
                    if (p != cfgs[j].id)
                        h.insert(p + ">" + cfgs[j].id);
            return h;
        };
        // What should come is waited for; what should not is given the time the rest took and more.
        eventually([&] {
            const std::set<std::string> h = heard();
            // std::includes needs both ranges sorted, which a std::set guarantees. Extra entries
            // do not hold up the wait; the comparison after it catches them. An empty expected set
            // is met at once.
            return std::includes(h.begin(), h.end(), s.meets.begin(), s.meets.end());
        }, 3000);
        // For a set where nobody should hear anyone, the wait above ends immediately, so this
        // pause and the 50 ms after the last round are all the time an unwanted datagram has to
        // show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(s.meets, heard()) << "the sockets";
        // Stops every connection of the set before any of them or their receivers is destroyed at
        // the end of the pass.
        for (auto& c : connections)
            c->stop();
    }
}
