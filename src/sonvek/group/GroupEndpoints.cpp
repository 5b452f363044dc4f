#include "GroupEndpoints.h"

#include "UtilsNet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace
{
    bool placeIsMulticast(const GroupEndpoints::Place_t& p)
    {
        return p.family == AF_INET ? (p.bytes[0] & 0xf0) == 0xe0 : p.bytes[0] == 0xff;
    }

    bool placeIsLimitedBroadcast(const GroupEndpoints::Place_t& p)
    {
        return p.family == AF_INET && p.bytes[0] == 255 && p.bytes[1] == 255 && p.bytes[2] == 255 && p.bytes[3] == 255;
    }

    // Sent there, a datagram stays on this machine.
    bool placeIsLocal(const GroupEndpoints::Place_t& p, const GroupEndpoints::LocalAddresses_t& local)
    {
        static const uint8_t zero[16] = {};
        static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (p.family == AF_INET && (p.bytes[0] == 127 || memcmp(p.bytes, zero, 4) == 0))
        {
            return true;
        }
        if (p.family == AF_INET6 && (memcmp(p.bytes, zero, 16) == 0 || memcmp(p.bytes, loopback6, 16) == 0))
        {
            return true;
        }
        return std::any_of(local.begin(), local.end(), [&p](const GroupEndpoints::Place_t& l) { return l.sameAddress(p); });
    }

    bool isIpAddressText(const std::string& s)
    {
        return Utils::isIpAddress(s.c_str());
    }

    std::string lowerCasedTransportId(const std::string& s)
    {
        std::string l(s);
        for (char& c : l)
        {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return l;
    }

    void noteAddressFault(std::string& faults, const char* member, const std::string& value)
    {
        if (!faults.empty())
        {
            faults += "; ";
        }
        faults += std::string("\"") + member + "\" is '" + value + "', which is no IP address";
    }
}

bool GroupEndpoints::Place_t::sameAddress(const Place_t& other) const
{
    return family == other.family && memcmp(bytes, other.bytes, family == AF_INET ? 4 : 16) == 0;
}

std::string GroupEndpoints::Place_t::text() const
{
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(family, bytes, buf, sizeof(buf));
    return family == AF_INET6 ? "[" + std::string(buf) + "]:" + std::to_string(port)
                              : std::string(buf) + ":" + std::to_string(port);
}

bool GroupEndpoints::parse(const std::string& text, int port, Place_t& place)
{
    place = Place_t();
    place.port = port;
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1)
    {
        place.family = AF_INET;
        memcpy(place.bytes, &a4, 4);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1)
    {
        return false;
    }
    // A socket sends to an IPv4-mapped address as IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&a6))
    {
        place.family = AF_INET;
        memcpy(place.bytes, a6.s6_addr + 12, 4);
        return true;
    }
    place.family = AF_INET6;
    memcpy(place.bytes, &a6, 16);
    return true;
}

bool GroupEndpoints::isBlackhole(const ConfigurationObjects::GroupAppTransport& at)
{
    return at.enabled && strcasecmp(at.id.c_str(), "blackhole") == 0;
}

bool GroupEndpoints::usesDirectConnection(const ConfigurationObjects::Group& cfg)
{
    return (cfg.kestrixs.empty() && cfg.kestrixCluster.kestrixs.empty()) || cfg.enableMulticastFailover;
}

GroupEndpoints::GroupEndpoints(const ConfigurationObjects::Group& cfg)
{
    const ConfigurationObjects::GroupAppTransport& at = cfg.appTransport;
    if (!usesDirectConnection(cfg) || isBlackhole(at))
    {
        return;
    }
    // The main connection is the application's transport whenever an id is named, enabled or not;
    // the side sockets are left out only when it is enabled.
    if (!at.id.empty())
    {
        _appTransport = lowerCasedTransportId(at.id);
    }
    else
    {
        addReceiver(cfg.rx.address, cfg.rx.port);
        addTransmitter(cfg.tx.address, cfg.tx.port);
    }
    if (at.enabled)
    {
        return;
    }
    if (isIpAddressText(cfg.rtcpPresenceRx.address))
    {
        addReceiver(cfg.rtcpPresenceRx.address, cfg.rtcpPresenceRx.port);
    }
    const ConfigurationObjects::GroupPriorityTranslation& pt = cfg.priorityTranslation;
    if (isIpAddressText(pt.rx.address))
    {
        addReceiver(pt.rx.address, pt.rx.port);
        addTransmitter(pt.tx.address, pt.tx.port);
    }
}

void GroupEndpoints::addReceiver(const std::string& address, int port)
{
    Receiver_t r;
    if (!parse(address, port, r.place))
    {
        return;
    }
    // As the socket binds: the cast type of the text as written decides.
    const Utils::IpCastType_t cast = Utils::ipCastType(address.c_str());
    if (cast == Utils::ictMulticast4)
    {
        r.kind = rkExact;
    }
    else if (cast == Utils::ictMulticast6 || (cast == Utils::ictUnicast4 && address == "255.255.255.255"))
    {
        r.kind = rkWildcard;
    }
    else
    {
        r.kind = rkLocal;
    }
    _rx.push_back(r);
}

// Without an address or a port the connection only receives.
void GroupEndpoints::addTransmitter(const std::string& address, int port)
{
    Place_t p;
    if (port > 0 && parse(address, port, p))
    {
        _tx.push_back(p);
    }
}

std::string GroupEndpoints::meeting(const GroupEndpoints& from, const GroupEndpoints& to, const LocalAddresses_t& local)
{
    if (!from._appTransport.empty() && from._appTransport == to._appTransport)
    {
        return "the application transport '" + from._appTransport + "'";
    }
    for (const Place_t& t : from._tx)
    {
        for (const Receiver_t& r : to._rx)
        {
            if (t.port != r.place.port)
            {
                continue;
            }
            bool reaches = t.sameAddress(r.place);
            switch (r.kind)
            {
                case rkExact:
                    break;
                case rkWildcard:
                    // An IPv6 socket takes IPv4 as well; an IPv4 one, bound to the any address, takes
                    // every group any socket of this machine joined, broadcasts and unicast alike.
                    reaches = reaches || r.place.family == AF_INET6 || t.family == AF_INET;
                    break;
                case rkLocal:
                    reaches = reaches || (t.family == r.place.family && !placeIsMulticast(t) && !placeIsLimitedBroadcast(t) &&
                                          placeIsLocal(t, local));
                    break;
            }
            if (reaches)
            {
                return t.text();
            }
        }
    }
    return std::string();
}

std::string GroupEndpoints::addressFault(const ConfigurationObjects::Group& cfg)
{
    const ConfigurationObjects::GroupAppTransport& at = cfg.appTransport;
    std::string faults;
    if (!usesDirectConnection(cfg) || isBlackhole(at))
    {
        return faults;
    }
    Place_t p;
    if (at.id.empty())
    {
        if (!cfg.rx.address.empty() && !parse(cfg.rx.address, cfg.rx.port, p))
        {
            noteAddressFault(faults, "rx.address", cfg.rx.address);
        }
        if (!cfg.tx.address.empty() && !parse(cfg.tx.address, cfg.tx.port, p))
        {
            noteAddressFault(faults, "tx.address", cfg.tx.address);
        }
    }
    const ConfigurationObjects::GroupPriorityTranslation& pt = cfg.priorityTranslation;
    if (!at.enabled && isIpAddressText(pt.rx.address) && !pt.tx.address.empty() && !parse(pt.tx.address, pt.tx.port, p))
    {
        noteAddressFault(faults, "priorityTranslation.tx.address", pt.tx.address);
    }
    return faults;
}

GroupEndpoints::LocalAddresses_t GroupEndpoints::machineAddresses()
{
    LocalAddresses_t local;
    for (const Utils::NetworkInterfaceInfo& ni : Utils::getNics())
    {
        for (const std::string& a : ni._allAddresses)
        {
            Place_t p;
            if (parse(a, 0, p))
            {
                local.push_back(p);
            }
        }
    }
    return local;
}

std::vector<int> GroupEndpoints::receivePorts() const
{
    std::vector<int> ports;
    for (const Receiver_t& r : _rx)
    {
        ports.push_back(r.place.port);
    }
    return ports;
}

std::vector<int> GroupEndpoints::transmitPorts() const
{
    std::vector<int> ports;
    for (const Place_t& t : _tx)
    {
        ports.push_back(t.port);
    }
    return ports;
}
