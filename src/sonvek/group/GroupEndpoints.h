#pragma once

#include "ConfigurationObjects.h"

#include <cstdint>
#include <string>
#include <vector>

// Where a group's datagrams leave this node and where they come in, read from its descriptor as its
// links open its sockets: the receive and transmit addresses of its direct connection and of its
// side sockets, or the application transport it uses instead. Two groups whose places meet (what
// one sends, the other receives) are one group to the bridges: a bridge between them, or a loop of
// bridges through them, sends every talk round for ever. A group on relay links alone is reached
// through its stream, named by its own id, and meets no other group of the engine.
// A plain value; any thread.
class GroupEndpoints
{
public:
    // An address as the sockets take it (an IPv4-mapped IPv6 address is the IPv4 one), and a port.
    struct Place_t
    {
        int family = 0;                 // AF_INET or AF_INET6
        uint8_t bytes[16] = {};         // 4 used for AF_INET
        int port = 0;

        bool sameAddress(const Place_t& other) const;
        // "239.1.1.3:30004", "[ff15::3]:30004"
        std::string text() const;
    };

    // The addresses of this machine, which a socket bound to a local address is reached on.
    typedef std::vector<Place_t> LocalAddresses_t;

    GroupEndpoints() = default;
    explicit GroupEndpoints(const ConfigurationObjects::Group& cfg);

    // The place where what `from` sends, `to` receives; empty when nothing `from` sends reaches `to`.
    static std::string meeting(const GroupEndpoints& from, const GroupEndpoints& to, const LocalAddresses_t& local);

    // Each address the group's direct connection would be opened on that does not read as an IP
    // address, named by its member and value; empty when there is none.
    static std::string addressFault(const ConfigurationObjects::Group& cfg);

    // Whether the group opens no datagram transport at all.
    static bool isBlackhole(const ConfigurationObjects::GroupAppTransport& at);

    // Whether the group's direct connection is ever opened: it has no relay links, or it fails over
    // to its multicast addresses while they are down.
    static bool usesDirectConnection(const ConfigurationObjects::Group& cfg);

    // Read once per check, never per packet: it asks the kernel.
    static LocalAddresses_t machineAddresses();

    // Reads an IP address text as the sockets do; false for anything else (host names included).
    static bool parse(const std::string& text, int port, Place_t& place);

    // The ports the group receives on, so that a check compares only groups that share one.
    std::vector<int> receivePorts() const;
    std::vector<int> transmitPorts() const;
    bool hasApplicationTransport() const { return !_appTransport.empty(); }

private:
    typedef enum
    {
        rkExact = 0,        // bound to its IPv4 multicast group: that address only
        rkWildcard = 1,     // bound to the any address (IPv4 broadcast, IPv6 multicast): everything to its port
        rkLocal = 2         // bound to its interface's address: what is sent there
    } ReceiveKind_t;

    struct Receiver_t
    {
        Place_t place;
        ReceiveKind_t kind = rkExact;
    };

    void addReceiver(const std::string& address, int port);
    void addTransmitter(const std::string& address, int port);

    std::vector<Receiver_t> _rx;
    std::vector<Place_t> _tx;
    std::string _appTransport;          // lower-cased; empty when the main connection is a socket
};
