/*
 * Predicts from configuration alone whether what one group sends would be received by another on
 * the same machine. The constructor turns a configuration into receivers and destinations through
 * addConnection, and meeting tests one group's destinations against the other's receivers with
 * hears. A shared Machine supplies local addresses, caches lookups and collects the IPv4 multicast
 * groups joined. Those joins are recorded during construction and read by hears, so construct the
 * endpoints of all groups on one Machine before asking for any meeting. addressFault separately
 * reports address texts that cannot be used.
 */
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
    bool isIpAddressText(const std::string& s)
    {
        return Utils::isIpAddress(s.c_str());
    }

    // A name the resolver may be asked: dot-separated labels of letters, digits and hyphens, none
    // beginning or ending with a hyphen, the last not all digits (that is a mistyped address).
    bool isHostNameText(const std::string& s)
    {
        if (s.empty() || s.size() > 253)
        {
            return false;
        }
        size_t start = 0;
        bool lastAllDigits = false;
        // The comparison includes the end so that the empty label after a trailing dot is seen:
        // "a." comes round with start 2 and stops below, while "a..b" has its empty label in the
        // middle and is refused.
        while (start <= s.size())
        {
            size_t end = s.find('.', start);
            if (end == std::string::npos)
            {
                end = s.size();
            }
            const size_t len = end - start;
            if (len == 0 || len > 63 || s[start] == '-' || s[end - 1] == '-')
            {
                // A single trailing dot names the root: "host.example." is a host name.
                if (len == 0 && end == s.size() && start > 0)
                {
                    break;
                }
                return false;
            }
            lastAllDigits = true;
            for (size_t i = start; i < end; i++)
            {
                // The character functions are undefined for negative values, which a plain char
                // above 127 may be.
                const unsigned char c = static_cast<unsigned char>(s[i]);
                if (!std::isalnum(c) && c != '-')
                {
                    return false;
                }
                lastAllDigits = lastAllDigits && std::isdigit(c);
            }
            start = end + 1;
        }
        return !lastAllDigits;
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

    sockaddr_storage socketAddressOf(const GroupEndpoints::Place_t& p)
    {
        // Only the family and address are filled in and the port stays 0, because hears has
        // compared the ports already.
        sockaddr_storage ss;
        memset(&ss, 0, sizeof(ss));
        ss.ss_family = static_cast<sa_family_t>(p.family);
        if (p.family == AF_INET)
        {
            memcpy(&reinterpret_cast<sockaddr_in&>(ss).sin_addr, p.bytes, 4);
        }
        else
        {
            memcpy(&reinterpret_cast<sockaddr_in6&>(ss).sin6_addr, p.bytes, 16);
        }
        return ss;
    }

    bool isMulticastPlace(const GroupEndpoints::Place_t& p)
    {
        return p.family == AF_INET ? (p.bytes[0] & 0xf0) == 0xe0 : p.bytes[0] == 0xff;
    }
}

bool GroupEndpoints::Place_t::sameAddress(const Place_t& other) const
{
    // The port is left out, so that a destination can be matched with interface addresses, which
    // are stored with port 0.
    return family == other.family && memcmp(bytes, other.bytes, family == AF_INET ? 4 : 16) == 0;
}

bool GroupEndpoints::Place_t::operator<(const Place_t& other) const
{
    if (family != other.family)
    {
        return family < other.family;
    }
    if (port != other.port)
    {
        return port < other.port;
    }
    // All 16 bytes count even for IPv4, so the 12 that such an address does not use must be alike
    // in equal places.
    return memcmp(bytes, other.bytes, 16) < 0;
}

std::string GroupEndpoints::Place_t::text() const
{
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(family, bytes, buf, sizeof(buf));
    return family == AF_INET6 ? "[" + std::string(buf) + "]:" + std::to_string(port)
                              : std::string(buf) + ":" + std::to_string(port);
}

// Reads numeric text only and never asks the resolver. The bytes stay in network order, so
// bytes[0] is the first octet as written, which the multicast and loopback tests rely on. On
// failure the place is reset and holds just the port.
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
    place.family = AF_INET6;
    memcpy(place.bytes, &a6, 16);
    return true;
}

GroupEndpoints::Machine::Machine(std::vector<Utils::NetworkInterfaceInfo> nics) : _nics(std::move(nics))
{
    // An address may be listed twice, once as the main one and once among all of them; that does
    // no harm, as isLocal only searches. Text that does not parse is skipped.
    for (const Utils::NetworkInterfaceInfo& ni : _nics)
    {
        Place_t p;
        if (parse(ni._address, 0, p))
        {
            _local.push_back(p);
        }
        for (const std::string& a : ni._allAddresses)
        {
            if (parse(a, 0, p))
            {
                _local.push_back(p);
            }
        }
    }
}

GroupEndpoints::Machine GroupEndpoints::Machine::ofThisHost()
{
    return Machine(Utils::getNics());
}

// Gathers the host names that constructing these groups would look up and resolves them in one
// call, so that addConnection later finds them in the cache instead of waiting for each in turn.
// Call it before the endpoints are constructed.
void GroupEndpoints::Machine::lookUpHostNames(const std::vector<const ConfigurationObjects::Group*>& groups)
{
    std::vector<std::pair<std::string, int>> names;
    auto want = [&](const std::string& rx, const std::string& tx) {
        const int family = Utils::ipAddressFamily(rx.c_str());
        if (family == -1 || tx.empty() || isIpAddressText(tx) || !isHostNameText(tx))
        {
            return;
        }
        // The family is part of the key because one name may be needed as IPv4 by one group and as
        // IPv6 by another.
        const auto key = std::make_pair(tx, family);
        if (_names.find(key) == _names.end() && std::find(names.begin(), names.end(), key) == names.end())
        {
            names.push_back(key);
        }
    };
    for (const ConfigurationObjects::Group* g : groups)
    {
        if (!usesDirectConnection(*g) || isBlackhole(g->appTransport))
        {
            continue;
        }
        // These conditions follow the constructor's and must change with it. rtcpPresenceRx is
        // absent because that connection has no transmit address.
        if (g->appTransport.id.empty())
        {
            want(g->rx.address, g->tx.address);
        }
        if (!g->appTransport.enabled && isIpAddressText(g->priorityTranslation.rx.address))
        {
            want(g->priorityTranslation.rx.address, g->priorityTranslation.tx.address);
        }
    }
    if (names.empty())
    {
        return;
    }
    // Answers come in the order of the names. With lookups off they are all empty, which parse
    // refuses, so such a connection only receives.
    const std::vector<std::string> answers =
        _lookUp ? Utils::resolveHostNames(names, HOST_NAME_WAIT_MS) : std::vector<std::string>(names.size());
    for (size_t i = 0; i < names.size(); i++)
    {
        _names[names[i]] = answers[i];
    }
}

std::string GroupEndpoints::Machine::resolved(const std::string& host, int family)
{
    const auto key = std::make_pair(host, family);
    auto it = _names.find(key);
    if (it == _names.end())
    {
        // Whatever the resolver answers is kept, a failure included, so a name that does not
        // resolve costs one wait per family.
        it = _names.emplace(key, _lookUp ? Utils::resolveHostNames({key}, HOST_NAME_WAIT_MS)[0] : std::string()).first;
    }
    return it->second;
}

bool GroupEndpoints::Machine::interfaceAddress(const std::string& name, int family, Place_t& address)
{
    const auto key = std::make_pair(name, family);
    auto it = _interfaces.find(key);
    if (it == _interfaces.end())
    {
        std::string text;
        Place_t p;
        const bool found = Utils::firstIpForNicByName(_nics, name.c_str(), family, text) && parse(text, 0, p);
        // A miss is cached as well, with its flag false. The stored port is 0; the caller sets its
        // own.
        it = _interfaces.emplace(key, std::make_pair(found, p)).first;
    }
    address = it->second.second;
    return it->second.first;
}

bool GroupEndpoints::Machine::isLocal(const Place_t& p) const
{
    static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (p.family == AF_INET && p.bytes[0] == 127)
    {
        return true;
    }
    if (p.family == AF_INET6 && memcmp(p.bytes, loopback6, 16) == 0)
    {
        return true;
    }
    return std::any_of(_local.begin(), _local.end(), [&p](const Place_t& l) { return l.sameAddress(p); });
}

void GroupEndpoints::Machine::noteJoined(const Place_t& group)
{
    // The raw bytes serve only as a set key, so their byte order does not matter. The caller
    // passes IPv4 places only; the port is ignored.
    uint32_t a;
    memcpy(&a, group.bytes, 4);
    _joined.insert(a);
}

bool GroupEndpoints::Machine::joinsIpv4Group(const Place_t& p) const
{
    uint32_t a;
    memcpy(&a, p.bytes, 4);
    // The family test keeps an IPv6 address from matching by its first four bytes.
    return p.family == AF_INET && _joined.count(a) != 0;
}

bool GroupEndpoints::isBlackhole(const ConfigurationObjects::GroupAppTransport& at)
{
    return at.enabled && strcasecmp(at.id.c_str(), "blackhole") == 0;
}

bool GroupEndpoints::usesDirectConnection(const ConfigurationObjects::Group& cfg)
{
    // Once a kestrix is configured, alone or in the cluster, the direct connection counts only
    // with enableMulticastFailover.
    return (cfg.kestrixs.empty() && cfg.kestrixCluster.kestrixs.empty()) || cfg.enableMulticastFailover;
}

GroupEndpoints::GroupEndpoints(const ConfigurationObjects::Group& cfg, Machine& machine)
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
        // Lower case on both sides lets meeting compare with ==, so "LinkA" and "linka" are the
        // same transport.
        _appTransport = lowerCasedTransportId(at.id);
    }
    else
    {
        addConnection(cfg.rx.address, cfg.rx.port, cfg.tx.address, cfg.tx.port, cfg.interfaceName, machine);
    }
    if (at.enabled)
    {
        return;
    }
    if (isIpAddressText(cfg.rtcpPresenceRx.address))
    {
        // The empty address and port 0 make this connection receive only.
        addConnection(cfg.rtcpPresenceRx.address, cfg.rtcpPresenceRx.port, std::string(), 0, cfg.interfaceName,
                      machine);
    }
    const ConfigurationObjects::GroupPriorityTranslation& pt = cfg.priorityTranslation;
    if (isIpAddressText(pt.rx.address))
    {
        addConnection(pt.rx.address, pt.rx.port, pt.tx.address, pt.tx.port, cfg.interfaceName, machine);
    }
}

void GroupEndpoints::addConnection(const std::string& rxAddress, int rxPort, const std::string& txAddress, int txPort,
                                   const std::string& interfaceName, Machine& machine)
{
    // The receive address alone decides the socket's family. If it is not numeric there is no
    // connection at all, and nothing is sent either.
    const int socketFamily = Utils::ipAddressFamily(rxAddress.c_str());
    if (socketFamily == -1)
    {
        return;
    }

    Receiver_t r;
    r.binding = UdpReceiveRules::bindingFor(rxAddress);
    bool bound = true;
    switch (r.binding)
    {
        case UdpReceiveRules::bindGroup:
        case UdpReceiveRules::bindAnyIpv6:
            // For bindAnyIpv6 the place holds the configured address although the socket takes
            // everything on the port, because hears filters by it.
            parse(rxAddress, rxPort, r.place);
            if (r.place.family == AF_INET)
            {
                // Groups bound to any IPv4 address on this machine hear this multicast too, and
                // hears learns of it from here.
                machine.noteJoined(r.place);
            }
            break;
        case UdpReceiveRules::bindAnyIpv4:
            // The address stays unset: hears looks only at the port and the destination for this
            // binding.
            r.place.family = AF_INET;
            r.place.port = rxPort;
            break;
        case UdpReceiveRules::bindInterface:
            bound = machine.interfaceAddress(interfaceName, socketFamily, r.place);
            // Set after interfaceAddress, which overwrites the whole place.
            r.place.port = rxPort;
            break;
        case UdpReceiveRules::bindNone:
            bound = false;
            break;
    }
    // An unbound receiver is left out, but the transmit side below is still worked out.
    if (bound)
    {
        _rx.push_back(r);
    }

    // Without an address or a port the connection only receives.
    if (txAddress.empty() || txPort <= 0)
    {
        return;
    }
    std::string numeric = txAddress;
    if (!isIpAddressText(txAddress))
    {
        // The name is resolved in the socket's family; text that is neither an address nor a host
        // name becomes empty and fails to parse.
        numeric = isHostNameText(txAddress) ? machine.resolved(txAddress, socketFamily) : std::string();
    }
    Sent_t s;
    if (!parse(numeric, txPort, s.place))
    {
        return;
    }
    if (s.place.family == AF_INET6)
    {
        // An IPv4 socket cannot send to an IPv6 address; an IPv6 one sends an IPv4-mapped address as
        // IPv4.
        if (socketFamily == AF_INET)
        {
            return;
        }
        const in6_addr* a6 = reinterpret_cast<const in6_addr*>(s.place.bytes);
        if (IN6_IS_ADDR_V4MAPPED(a6))
        {
            uint8_t v4[4];
            memcpy(v4, s.place.bytes + 12, 4);
            memset(s.place.bytes, 0, sizeof(s.place.bytes));
            memcpy(s.place.bytes, v4, 4);
            s.place.family = AF_INET;
        }
        else if (IN6_IS_ADDR_UNSPECIFIED(a6))
        {
            // Sent to the unspecified address, a datagram goes to this host's loopback.
            s.place.bytes[15] = 1;
        }
    }
    if (s.place.family == AF_INET)
    {
        static const uint8_t broadcast[4] = {255, 255, 255, 255};
        static const uint8_t any[4] = {0, 0, 0, 0};
        if (memcmp(s.place.bytes, broadcast, 4) == 0)
        {
            // Only a socket allowed to broadcast may send there: one whose transmit address is
            // written as the broadcast address, on an IPv4 socket.
            if (socketFamily != AF_INET || txAddress != "255.255.255.255")
            {
                return;
            }
            // hears needs the flag, as the broadcast address is neither multicast nor one of this
            // machine's own.
            s.broadcast = true;
        }
        else if (memcmp(s.place.bytes, any, 4) == 0)
        {
            // As with the unspecified IPv6 address, the datagram goes to loopback; the two middle
            // bytes are 0 already.
            s.place.bytes[0] = 127;
            s.place.bytes[3] = 1;
        }
    }
    _tx.push_back(s);
}

bool GroupEndpoints::hears(const Receiver_t& r, const Sent_t& sent, const Machine& machine)
{
    const Place_t& d = sent.place;
    if (d.port != r.place.port)
    {
        return false;
    }
    switch (r.binding)
    {
        case UdpReceiveRules::bindGroup:
            // Bound to the group: only what is sent to it reaches the socket; the filter agrees.
            return d.family == AF_INET && UdpReceiveRules::isSentToGroup(socketAddressOf(d), socketAddressOf(r.place));
        case UdpReceiveRules::bindAnyIpv6:
            // Everything to the port reaches the socket, IPv4 included; the filter keeps the group's.
            return UdpReceiveRules::isSentToGroup(socketAddressOf(d), socketAddressOf(r.place));
        case UdpReceiveRules::bindAnyIpv4:
            // No filter: whatever IPv4 reaches this machine on the port, the multicast of groups
            // joined here included.
            return d.family == AF_INET &&
                   (sent.broadcast || (isMulticastPlace(d) ? machine.joinsIpv4Group(d) : machine.isLocal(d)));
        case UdpReceiveRules::bindInterface:
            // A socket bound to one address gets just what is sent to that address, so multicast
            // and broadcast do not match.
            return d.sameAddress(r.place);
        case UdpReceiveRules::bindNone:
            break;
    }
    return false;
}

std::string GroupEndpoints::meeting(const GroupEndpoints& from, const GroupEndpoints& to, const Machine& machine)
{
    // Two groups that both have no transport id must not count as sharing one.
    if (!from._appTransport.empty() && from._appTransport == to._appTransport)
    {
        return "the application transport '" + from._appTransport + "'";
    }
    for (const Sent_t& s : from._tx)
    {
        for (const Receiver_t& r : to._rx)
        {
            if (hears(r, s, machine))
            {
                return s.place.text();
            }
        }
    }
    return std::string();
}

// Checks only the addresses the constructor would use, so a faulty text in a skipped connection is
// not reported. Several faults are joined with "; ", and an empty result means none.
std::string GroupEndpoints::addressFault(const ConfigurationObjects::Group& cfg)
{
    const ConfigurationObjects::GroupAppTransport& at = cfg.appTransport;
    std::string faults;
    if (!usesDirectConnection(cfg) || isBlackhole(at))
    {
        return faults;
    }
    // A receive socket binds to an address it reads; a transmit socket resolves a host name.
    auto sendable = [](const std::string& a) { return a.empty() || isIpAddressText(a) || isHostNameText(a); };
    if (at.id.empty())
    {
        // An empty address is no fault: it simply makes no connection.
        if (!cfg.rx.address.empty() && !isIpAddressText(cfg.rx.address))
        {
            noteAddressFault(faults, "rx.address", cfg.rx.address);
        }
        if (!sendable(cfg.tx.address))
        {
            noteAddressFault(faults, "tx.address", cfg.tx.address);
        }
    }
    const ConfigurationObjects::GroupPriorityTranslation& pt = cfg.priorityTranslation;
    // A receive address that is not numeric is passed over here, since the constructor then leaves
    // this connection out altogether.
    if (!at.enabled && isIpAddressText(pt.rx.address) && !sendable(pt.tx.address))
    {
        noteAddressFault(faults, "priorityTranslation.tx.address", pt.tx.address);
    }
    return faults;
}
