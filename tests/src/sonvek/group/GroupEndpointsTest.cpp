// Where a group's datagrams leave and arrive, as its sockets will take its descriptor: which groups
// meet (what one sends, another receives) and which addresses a group's sockets could not be opened
// on.

#include "GroupEndpoints.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
    ConfigurationObjects::Group group(const std::string& keys)
    {
        ConfigurationObjects::Group g;
        const std::string text = R"({"id":"g","type":1)" + (keys.empty() ? "" : "," + keys) + "}";
        EXPECT_TRUE(g.deserialize(text.c_str())) << text;
        return g;
    }

    std::string on(const char* rx, int rxPort, const char* tx, int txPort)
    {
        return std::string(R"("rx":{"address":")") + rx + R"(","port":)" + std::to_string(rxPort) +
               R"(},"tx":{"address":")" + tx + R"(","port":)" + std::to_string(txPort) + "}";
    }

    std::string on(const char* address, int port) { return on(address, port, address, port); }

    const char* const RELAY = R"("kestrixs":[{"host":{"address":"127.0.0.1","port":7443}}])";
}

TEST(GroupEndpoints, GroupsMeetWhereWhatOneSendsTheOtherReceives)
{
    GroupEndpoints::LocalAddresses_t local(1);
    ASSERT_TRUE(GroupEndpoints::parse("10.0.0.1", 0, local[0]));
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
        {"IPv4-mapped IPv6 is the IPv4 address", on("::ffff:239.1.1.3", 30004), g3, "239.1.1.3:30004"},
        {"an IPv6 multicast socket takes every group of its port", on("ff15::3", 30004), on("ff15::9", 30004),
         "[ff15::3]:30004"},
        {"a broadcast socket takes every datagram of its port", on("10.0.0.7", 5000), on("255.255.255.255", 5000),
         "10.0.0.7:5000"},
        {"a unicast socket is reached on this machine's loopback", on("10.9.9.8", 5000, "127.0.0.1", 5000),
         on("10.9.9.9", 5000), "127.0.0.1:5000"},
        {"and on this machine's own addresses", on("10.9.9.8", 5000, "10.0.0.1", 5000), on("10.9.9.9", 5000),
         "10.0.0.1:5000"},
        {"but not from another machine's", on("10.9.9.8", 5000, "192.0.2.1", 5000), on("10.9.9.9", 5000), ""},
        {"nor by multicast", g3, on("10.9.9.9", 30004), ""},
        {"a transmit address without a port sends nothing", on("239.1.1.3", 30004, "239.1.1.3", 0), g3, ""},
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
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.where, GroupEndpoints::meeting(GroupEndpoints(group(c.from)), GroupEndpoints(group(c.to)), local));
    }
}

TEST(GroupEndpoints, AddressesTheSocketsCannotOpenAreNamedByMemberAndValue)
{
    const struct
    {
        const char* what;
        std::string keys;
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
        {"a host name", on("239.1.1.4", 30004, "peer.example", 30004),
         R"("tx.address" is 'peer.example', which is no IP address)"},
        {"the priority socket's destination", on("239.1.1.4", 30004) +
         R"(,"priorityTranslation":{"rx":{"address":"239.1.1.20","port":6000},"tx":{"address":"239.1.1.x","port":6000}})",
         R"("priorityTranslation.tx.address" is '239.1.1.x', which is no IP address)"},
        {"no priority socket without its receive address", on("239.1.1.4", 30004) +
         R"(,"priorityTranslation":{"rx":{"address":"pt.example","port":6000},"tx":{"address":"239.1.1.x","port":6000}})", ""},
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
