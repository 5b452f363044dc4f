#pragma once

#include "ConfigurationObjects.h"
#include "NetworkInterfaceInfo.h"
#include "UdpReceiveRules.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Where a group's datagrams leave this node and which of them its sockets take in, read from its
// descriptor as its links open their sockets: each receive socket as it binds and filters, each
// transmit socket's destination as it resolves it, or the application transport the group uses
// instead. Two groups meet when what one sends, the other's sockets take in: they are one group to
// the bridges, and a bridge between them, or a loop of bridges through them, sends every talk round
// for ever. A group on relay links alone is reached through its stream, named by its own id, and
// meets no other group of the engine. A plain value; any thread.
class GroupEndpoints
{
public:
    // An address as the sockets take it, and a port.
    struct Place_t
    {
        int family = 0;                 // AF_INET or AF_INET6
        uint8_t bytes[16] = {};         // 4 used for AF_INET
        int port = 0;

        bool sameAddress(const Place_t& other) const;
        bool operator<(const Place_t& other) const;
        // "239.1.1.3:30004", "[ff15::3]:30004"
        std::string text() const;
    };

    // What the sockets of every group of one check find on this machine: its interfaces and their
    // addresses, the IPv4 groups joined here (which a socket bound to the any address takes in too),
    // and the addresses the transmit host names resolve to. Made once per check.
    class Machine
    {
    public:
        // No interface at all; the loopback addresses are local all the same.
        Machine() = default;
        explicit Machine(std::vector<Utils::NetworkInterfaceInfo> nics);
        // This host's interfaces, asked of the platform once.
        static Machine ofThisHost();
        // A machine that asks no name service: every host name reaches nothing.
        void withoutNameService() { _lookUp = false; }

        // Looks every transmit host name of the groups up at once, as the transmit sockets will, and
        // waits at most HOST_NAME_WAIT_MS for them together; a name not answered by then reaches
        // nothing. Names met later are looked up one by one.
        static constexpr int HOST_NAME_WAIT_MS = 1000;
        void lookUpHostNames(const std::vector<const ConfigurationObjects::Group*>& groups);

        // The first address of the family of the interface, as the socket set-up takes it.
        bool interfaceAddress(const std::string& name, int family, Place_t& address);
        // The numeric address the host name resolves to for a socket of the family; empty when none.
        std::string resolved(const std::string& host, int family);
        // Sent there, a datagram stays on this machine (its loopback and interface addresses).
        bool isLocal(const Place_t& p) const;
        bool joinsIpv4Group(const Place_t& p) const;
        void noteJoined(const Place_t& group);

    private:
        std::vector<Utils::NetworkInterfaceInfo> _nics;
        bool _lookUp = true;
        std::vector<Place_t> _local;
        std::map<std::pair<std::string, int>, std::string> _names;
        std::map<std::pair<std::string, int>, std::pair<bool, Place_t>> _interfaces;
        std::set<uint32_t> _joined;     // IPv4 group addresses, network order
    };

    // One receive socket: how it binds and the address that decides what it takes in (the group,
    // or the interface's address); the port alone for one bound to the IPv4 any address.
    struct Receiver_t
    {
        UdpReceiveRules::Binding_t binding = UdpReceiveRules::bindNone;
        Place_t place;
    };

    // One transmit destination, as the datagram leaves: the family of the datagram, not of the text.
    struct Sent_t
    {
        Place_t place;
        bool broadcast = false;         // the IPv4 limited broadcast, sent with broadcast allowed
    };

    GroupEndpoints() = default;
    // Receivers are noted on machine (the IPv4 groups they join); a receive socket bound to its
    // interface's address is left out when the interface has none.
    GroupEndpoints(const ConfigurationObjects::Group& cfg, Machine& machine);

    // Whether the receiver takes in a datagram sent there: the kernel's delivery to the bound socket,
    // then the connection's own receive filter.
    static bool hears(const Receiver_t& r, const Sent_t& sent, const Machine& machine);

    // The place where what `from` sends, `to` receives; empty when nothing `from` sends reaches `to`.
    static std::string meeting(const GroupEndpoints& from, const GroupEndpoints& to, const Machine& machine);

    // Each address the group's direct connection would be opened on that its sockets cannot take: a
    // receive address that is no IP address, a transmit address that is neither an IP address nor a
    // host name (a malformed address such as 239.1.1.444); named by member and value, empty when
    // there is none.
    static std::string addressFault(const ConfigurationObjects::Group& cfg);

    // Whether the group opens no datagram transport at all.
    static bool isBlackhole(const ConfigurationObjects::GroupAppTransport& at);

    // Whether the group's direct connection is ever opened: it has no relay links, or it fails over
    // to its multicast addresses while they are down.
    static bool usesDirectConnection(const ConfigurationObjects::Group& cfg);

    // Reads an IP address text as the sockets do; false for anything else (host names included).
    static bool parse(const std::string& text, int port, Place_t& place);

    const std::vector<Receiver_t>& receivers() const { return _rx; }
    const std::vector<Sent_t>& destinations() const { return _tx; }
    // Lower-cased; empty when the main connection is a socket.
    const std::string& applicationTransport() const { return _appTransport; }

private:
    // The socket family of a connection is that of its receive address; -1 when it is no literal.
    void addConnection(const std::string& rxAddress, int rxPort, const std::string& txAddress, int txPort,
                       const std::string& interfaceName, Machine& machine);

    std::vector<Receiver_t> _rx;
    std::vector<Sent_t> _tx;
    std::string _appTransport;
};
