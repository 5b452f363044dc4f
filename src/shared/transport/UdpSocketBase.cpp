/*
 * Sets up one receive and one transmit UDP socket for a connection, passes incoming datagrams
 * through a filter to the packet receiver, and keeps the queue of items to send. prepareAddresses
 * must come before setupSockets, which relies on the family, cast types and broadcast flags it
 * works out. On the way in, receiveOne and receiveBatch both go through acceptReceived, which
 * drops or delivers. On the way out, enqueue fills a queue guarded by _txQueueLock, popTxItem
 * empties it and internalSend sends one item to its destinations. Set-up steps return null for
 * success or a text naming the failure.
 */
#include "UdpSocketBase.h"

#include "IPacketReceiver.h"
#include "IPooledPacket.h"
#include "Log.h"
#include "ReferencedBuffer.h"
#include "UdpReceiveRules.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace
{
unsigned long netError()
{
    return static_cast<unsigned long>(Utils::getNetError());
}

int setIntOption(int sd, int level, int name, int value)
{
    return setsockopt(sd, level, name, &value, sizeof(value));
}
}

UdpSocketBase::UdpSocketBase(const char* usage, PacketType_t packetType, IPacketReceiver* pPacketReceiver,
                             uintptr_t packetReceiverCtx)
    : IDatagramSocketConnection(usage, packetType, pPacketReceiver, packetReceiverCtx)
{
    snprintf(_tag, sizeof(_tag), "udp.%s", _usage.c_str());
    _pBuffer = new uint8_t[SONVEK_MAX_DATAGRAM_SIZE];
    memset(&_localAddress, 0, sizeof(_localAddress));
    memset(&_mcGroup4, 0, sizeof(_mcGroup4));
    memset(&_mcGroup6, 0, sizeof(_mcGroup6));
    memset(_dstAddrBuff, 0, sizeof(_dstAddrBuff));
}

UdpSocketBase::~UdpSocketBase()
{
    releaseAllTxItems();
    delete[] _pBuffer;
}

int UdpSocketBase::getRxSocket()
{
    return _rxSd.getSocket();
}

int UdpSocketBase::getTxSocket()
{
    return _txSd.getSocket();
}

// Works from the text addresses before a socket is needed. The receive address sets the family,
// and the destinations are built for that same family because one transmit socket serves them all.
// The first bad address ends the work with its reason.
const char* UdpSocketBase::prepareAddresses()
{
    _ipFamily = Utils::ipAddressFamily(_rxAddr.c_str());
    if (_ipFamily == -1)
        return "invalid ip address family";
    _dstSize = 0;

    for (AdditionalTx_t& at : _additionalTx)
    {
        // Zeroed first, so an entry that fails below keeps size 0, and internalSend passes over
        // such entries.
        at._addrSize = 0;
        if (at._ap._address.empty() || at._ap._port <= 0)
            return "invalid additional TX address and/or port";
        if (Utils::ipCastType(at._ap._address.c_str()) == Utils::ictUnknown)
            return "invalid additional TX address";
        ssize_t n = Utils::makeIpDestination(at._ap._address.c_str(), at._ap._port, at._addrBuff, _ipFamily);
        if (n <= 0)
            return "invalid additional TX address";
        at._addrSize = static_cast<socklen_t>(n);
    }

    if (hasTxDestination())
    {
        ssize_t n = Utils::makeIpDestination(_txAddr.c_str(), _txPort, _dstAddrBuff, _ipFamily);
        if (n <= 0)
            return "invalid target ip address";
        _dstSize = static_cast<socklen_t>(n);
    }

    _rxIpCastType = Utils::ipCastType(_rxAddr.c_str());
    _txIpCastType = Utils::ipCastType(_txAddr.c_str());
    // These two flags decide whether openSockets asks for SO_BROADCAST. IPv6 has no broadcast,
    // hence the test of the family.
    _rxBroadcast = (_ipFamily == AF_INET && _rxAddr == "255.255.255.255");
    _txBroadcast = (_ipFamily == AF_INET && _txAddr == "255.255.255.255");
    return nullptr;
}

void UdpSocketBase::closeSockets()
{
    _rxSd.closeIt();
    _txSd.closeIt();
}

// Runs the steps in a fixed order, each only if those before it succeeded. findLocalAddress fills
// _localAddress and ifIndex, which the bind and the multicast options need, and
// setMulticastInterfaces fills the group request that the join then uses. On failure the sockets
// opened so far stay open until closeSockets or a later close.
const char* UdpSocketBase::setupSockets(bool disableTxLoopback)
{
    unsigned int ifIndex = 0;
    const char* failure = openSockets();
    if (failure == nullptr)
        failure = setTransmitTtl();
    if (failure == nullptr)
        failure = findLocalAddress(ifIndex);
    if (failure == nullptr)
        failure = bindReceiveSocket(ifIndex);
    if (failure == nullptr)
    {
        Utils::setSocketTransmitPriority(_txSd.getSocket(), _txPriority, 0, 0, 0);
        failure = setMulticastInterfaces(ifIndex);
    }
    if (failure == nullptr && isMulticastRx())
        failure = joinMulticastGroup(disableTxLoopback);
    return failure;
}

// Opens a socket for each direction. These steps do not bind the transmit socket, so the system
// gives it a port when it first sends, and passesReceiveFilter knows this connection's traffic by
// that port.
const char* UdpSocketBase::openSockets()
{
    if (_rxSd.setSocket(socket(_ipFamily, SOCK_DGRAM, 0)) == -1)
    {
        LOG_E(_tag, "{%p} socket(RX) failed, errno=%lu", this, netError());
        return "socket() failed";
    }
    if (_txSd.setSocket(socket(_ipFamily, SOCK_DGRAM, 0)) == -1)
    {
        LOG_E(_tag, "{%p} socket(TX) failed, errno=%lu", this, netError());
        return "socket() failed";
    }
    int rx = _rxSd.getSocket();
    int tx = _txSd.getSocket();

    if (_rxBroadcast && setIntOption(rx, SOL_SOCKET, SO_BROADCAST, 1) < 0)
    {
        LOG_E(_tag, "{%p} setsockopt(SO_BROADCAST(rx)) failed, errno=%lu", this, netError());
        return "setsockopt(SO_BROADCAST) failed";
    }
    // Without this option Linux refuses a send to the broadcast address.
    if (_txBroadcast && setIntOption(tx, SOL_SOCKET, SO_BROADCAST, 1) < 0)
    {
        LOG_E(_tag, "{%p} setsockopt(SO_BROADCAST(tx)) failed, errno=%lu", this, netError());
        return "setsockopt(SO_BROADCAST) failed";
    }
    // Has to come before bind. It lets several sockets on the host that all set it share one group
    // and port.
    if (setIntOption(rx, SOL_SOCKET, SO_REUSEADDR, 1) < 0)
    {
        LOG_E(_tag, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%lu", this, netError());
        return "setsockopt(SO_REUSEADDR) failed";
    }
    return nullptr;
}

// A limit of 0 or less leaves the system's default. Multicast and unicast hop limits are separate
// socket options, so the main destination's cast type picks which one to set, and _ipFamily picks
// its IPv4 or IPv6 form.
const char* UdpSocketBase::setTransmitTtl()
{
    int tx = _txSd.getSocket();
    if (_txTtl > 0)
    {
        if (_txIpCastType == Utils::ictMulticast4 || _txIpCastType == Utils::ictMulticast6)
        {
            LOG_D(_tag, "{%p} setsockopt(IP_MULTICAST_TTL %d)", this, _txTtl);
            int rc = (_ipFamily == AF_INET6) ? setIntOption(tx, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, _txTtl)
                                             : setIntOption(tx, IPPROTO_IP, IP_MULTICAST_TTL, _txTtl);
            if (rc < 0)
            {
                LOG_E(_tag, "{%p} setsockopt(IP_MULTICAST_TTL) failed, errno=%lu", this, netError());
                return "setsockopt(IP_MULTICAST_TTL) failed";
            }
        }
        else
        {
            LOG_D(_tag, "{%p} setsockopt(IP_TTL %d)", this, _txTtl);
            // IP_TTL on an IPv6 socket only reaches IPv4-mapped traffic; the hop limit is what
            // limits IPv6 unicast.
            int rc = (_ipFamily == AF_INET6) ? setIntOption(tx, IPPROTO_IPV6, IPV6_UNICAST_HOPS, _txTtl)
                                             : setIntOption(tx, IPPROTO_IP, IP_TTL, _txTtl);
            if (rc < 0)
            {
                LOG_E(_tag, "{%p} setsockopt(IP_TTL) failed, errno=%lu", this, netError());
                return "setsockopt(IP_TTL) failed";
            }
        }
    }
    return nullptr;
}

// Takes the interface's first address of the connection's family and keeps it as text in
// _rxIpAddress and in binary in _localAddress. The binary form serves the bind, the IPv4 multicast
// interface and the test for own traffic. The port in _localAddress stays 0.
const char* UdpSocketBase::findLocalAddress(unsigned int& ifIndex)
{
    _rxIpAddress.clear();
    if (!Utils::getFirstIpForNicByName(_interfaceName.c_str(), _ipFamily, _rxIpAddress))
    {
        LOG_E(_tag, "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", this, _interfaceName.c_str(),
              _ipFamily, netError());
        return "the interface is not in the host's interface list or has no address of the group's family";
    }
    memset(&_localAddress, 0, sizeof(_localAddress));
    _localAddress.ss_family = static_cast<sa_family_t>(_ipFamily);
    sockaddr_in* local4 = reinterpret_cast<sockaddr_in*>(&_localAddress);
    sockaddr_in6* local6 = reinterpret_cast<sockaddr_in6*>(&_localAddress);
    ifIndex = if_nametoindex(_interfaceName.c_str());
    int parsed = (_ipFamily == AF_INET) ? inet_pton(AF_INET, _rxIpAddress.c_str(), &local4->sin_addr)
                                        : inet_pton(AF_INET6, _rxIpAddress.c_str(), &local6->sin6_addr);
    if (parsed != 1)
    {
        LOG_E(_tag, "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", this, _interfaceName.c_str(),
              _ipFamily, netError());
        return "the interface's address in the host's interface list is not a numeric address";
    }
    return nullptr;
}

// Binds to the address bindingFor chose. A socket bound to an IPv4 group gets from Linux only what
// was sent to that address. The IPv6 one, bound to the unspecified address, can also get datagrams
// for other destinations on the port, which passesReceiveFilter then drops.
const char* UdpSocketBase::bindReceiveSocket(unsigned int ifIndex)
{
    const sockaddr_in* local4 = reinterpret_cast<const sockaddr_in*>(&_localAddress);
    const sockaddr_in6* local6 = reinterpret_cast<const sockaddr_in6*>(&_localAddress);
    sockaddr_storage bindAddr;
    memset(&bindAddr, 0, sizeof(bindAddr));
    socklen_t bindLen;
    const UdpReceiveRules::Binding_t binding = UdpReceiveRules::bindingFor(_rxAddr);
    if (_ipFamily == AF_INET)
    {
        sockaddr_in* b = reinterpret_cast<sockaddr_in*>(&bindAddr);
        b->sin_family = AF_INET;
        b->sin_port = htons(static_cast<uint16_t>(_rxPort));
        if (binding == UdpReceiveRules::bindGroup)
            inet_pton(AF_INET, _rxAddr.c_str(), &b->sin_addr);
        else if (binding == UdpReceiveRules::bindAnyIpv4)
            b->sin_addr.s_addr = htonl(INADDR_ANY);
        else
            b->sin_addr = local4->sin_addr;
        bindLen = sizeof(sockaddr_in);
    }
    else
    {
        sockaddr_in6* b = reinterpret_cast<sockaddr_in6*>(&bindAddr);
        b->sin6_family = AF_INET6;
        b->sin6_port = htons(static_cast<uint16_t>(_rxPort));
        if (binding == UdpReceiveRules::bindAnyIpv6)
        {
            b->sin6_addr = in6addr_any;
        }
        else
        {
            b->sin6_addr = local6->sin6_addr;
            // A link-local address binds only together with its interface.
            if (IN6_IS_ADDR_LINKLOCAL(&b->sin6_addr))
                b->sin6_scope_id = ifIndex;
        }
        bindLen = sizeof(sockaddr_in6);
    }
    if (bind(_rxSd.getSocket(), reinterpret_cast<sockaddr*>(&bindAddr), bindLen) != 0)
    {
        LOG_E(_tag, "{%p} bind(RX) failed, errno=%lu", this, netError());
        return "bind() failed";
    }
    return nullptr;
}

// Ties both sockets to the chosen interface; otherwise the system would pick one for multicast.
// IPv4 names the interface by its address and IPv6 by its index. The receive address decides, so
// with a unicast one this does nothing and succeeds.
const char* UdpSocketBase::setMulticastInterfaces(unsigned int ifIndex)
{
    int rx = _rxSd.getSocket();
    int tx = _txSd.getSocket();
    const sockaddr_in* local4 = reinterpret_cast<const sockaddr_in*>(&_localAddress);
    if (_rxIpCastType == Utils::ictMulticast4)
    {
        if (setsockopt(rx, IPPROTO_IP, IP_MULTICAST_IF, &local4->sin_addr, sizeof(local4->sin_addr)) != 0)
        {
            LOG_E(_tag, "{%p} v4 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", this, netError());
            return "setsockopt(IP_MULTICAST_IF.RX) failed";
        }
        if (setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &local4->sin_addr, sizeof(local4->sin_addr)) != 0)
        {
            LOG_E(_tag, "{%p} v4 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", this, netError());
            return "setsockopt(IP_MULTICAST_IF.TX) failed";
        }
        // The request is kept as a member because leaving must name the same group and interface
        // as joining did. passesReceiveFilter also reads the group and the local address from it.
        memset(&_mcGroup4, 0, sizeof(_mcGroup4));
        inet_pton(AF_INET, _rxAddr.c_str(), &_mcGroup4.imr_multiaddr);
        _mcGroup4.imr_interface = local4->sin_addr;
    }
    else if (_rxIpCastType == Utils::ictMulticast6)
    {
        if (setIntOption(rx, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(ifIndex)) != 0)
        {
            LOG_E(_tag, "{%p} v6 setsockopt(IP_MULTICAST_IF.RX) failed, errno=%lu", this, netError());
            return "setsockopt(IP_MULTICAST_IF.RX) failed";
        }
        if (setIntOption(tx, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(ifIndex)) != 0)
        {
            LOG_E(_tag, "{%p} v6 setsockopt(IP_MULTICAST_IF.TX) failed, errno=%lu", this, netError());
            return "setsockopt(IP_MULTICAST_IF.TX) failed";
        }
        memset(&_mcGroup6, 0, sizeof(_mcGroup6));
        inet_pton(AF_INET6, _rxAddr.c_str(), &_mcGroup6.ipv6mr_multiaddr);
        _mcGroup6.ipv6mr_interface = ifIndex;
    }
    return nullptr;
}

// Joins the group, then sets the options of both sockets. On Linux the IPv4 loop option acts on
// the sending socket, so the transmit setting is what stops other programs on this host from
// hearing what is sent. With it left on, passesReceiveFilter drops this connection's own copies.
const char* UdpSocketBase::joinMulticastGroup(bool disableTxLoopback)
{
    int rx = _rxSd.getSocket();
    int tx = _txSd.getSocket();
    if (!internalJoinMcGroup())
    {
        LOG_E(_tag, "{%p} internalJoinMcGroup() failed, errno=%lu", this, netError());
        return "setsockopt(IP_ADD_MEMBERSHIP) failed";
    }

    bool v4 = (_rxIpCastType == Utils::ictMulticast4);
    const char* fam = v4 ? "v4" : "v6";
    unsigned char off = 0;
    int rc = v4 ? setsockopt(rx, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off))
                : setIntOption(rx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0);
    if (rc < 0)
    {
        LOG_E(_tag, "{%p} %s setsockopt(IP_MULTICAST_LOOP) failed, errno=%lu", this, fam, netError());
        return "setsockopt(IP_MULTICAST_LOOP) failed";
    }
    if (disableTxLoopback)
    {
        rc = v4 ? setsockopt(tx, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off))
                : setIntOption(tx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0);
        if (rc < 0)
        {
            LOG_E(_tag, "{%p} %s setsockopt(IP_MULTICAST_LOOP) failed for tx socket, errno=%lu", this, fam,
                  netError());
            return "setsockopt(IP_MULTICAST_LOOP) failed for tx socket";
        }
    }
    // The filter needs each datagram's destination, which the kernel hands over only when asked.
    // Without it the destination would stay zeroed, its family would not equal the group's, and
    // the group's datagrams would be dropped as foreign.
    rc = v4 ? setIntOption(rx, IPPROTO_IP, IP_PKTINFO, 1) : setIntOption(rx, IPPROTO_IPV6, IPV6_2292PKTINFO, 1);
    if (rc < 0)
    {
        LOG_E(_tag, "{%p} %s setsockopt(IP_PKTINFO) failed, errno=%lu", this, fam, netError());
        return "setsockopt(IP_PKTINFO) failed";
    }
    return nullptr;
}

// Uses the request that setMulticastInterfaces filled. With receiving not allowed it reports
// success without joining, so a transmit-only connection still completes its set-up.
bool UdpSocketBase::internalJoinMcGroup()
{
    if (!_allowRx)
        return true;
    if (!isMulticastRx())
    {
        LOG_F(_tag, "call to internalJoinMcGroup on non-multicast RX!");
        return false;
    }
    if (_ipFamily == AF_INET)
        return setsockopt(_rxSd.getSocket(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &_mcGroup4, sizeof(_mcGroup4)) >= 0;
    if (_ipFamily == AF_INET6)
        return setsockopt(_rxSd.getSocket(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &_mcGroup6, sizeof(_mcGroup6)) >= 0;
    return false;
}

bool UdpSocketBase::internalLeaveMcGroup()
{
    if (!_allowRx)
        return true;
    if (!isMulticastRx())
    {
        LOG_F(_tag, "call to internalLeaveMcGroup on non-multicast RX!");
        return false;
    }
    if (_ipFamily == AF_INET)
        return setsockopt(_rxSd.getSocket(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &_mcGroup4, sizeof(_mcGroup4)) >= 0;
    if (_ipFamily == AF_INET6)
        return setsockopt(_rxSd.getSocket(), IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &_mcGroup6, sizeof(_mcGroup6)) >= 0;
    return false;
}

bool UdpSocketBase::internalRejoinMcGroup()
{
    if (!isMulticastRx())
    {
        LOG_F(_tag, "call to internalRejoinMcGroup on non-multicast RX!");
        return false;
    }
    // The result is ignored, as the membership may already be gone; the join alone decides the
    // outcome. Leaving comes first because Linux refuses a second join of the same group and
    // interface on one socket.
    internalLeaveMcGroup();
    return internalJoinMcGroup();
}

// Returns the datagram's length even when it was dropped, so the caller can tell that something
// was read. Negative means the read failed, and 0 means an empty datagram. The next call
// overwrites _pBuffer.
ssize_t UdpSocketBase::receiveOne()
{
    sockaddr_storage src;
    sockaddr_storage dst;
    memset(&src, 0, sizeof(src));
    memset(&dst, 0, sizeof(dst));
    // MSG_TRUNC makes the result the datagram's real length, so a cut datagram is recognised.
    ssize_t n = Utils::recvfromex(_rxSd.getSocket(), _pBuffer, SONVEK_MAX_DATAGRAM_SIZE, MSG_TRUNC, &src, &dst);
    if (n < 0)
        return n;
    acceptReceived(_pBuffer, n, src, dst);
    return n;
}

// Reads up to RECEIVE_BATCH waiting datagrams with one system call, without blocking, and passes
// them on in order. The result counts the datagrams read, dropped ones included, and is -1 when
// the call fails, for instance because nothing is waiting.
int UdpSocketBase::receiveBatch()
{
    constexpr size_t CONTROL_SIZE = 128;    // room for either family's packet information
    struct Slot
    {
        sockaddr_storage src;
        alignas(cmsghdr) unsigned char control[CONTROL_SIZE];
        iovec iov;
    };
    // Made at the first batch and used again by later ones. Each slot has its own stretch: slot 2
    // starts two maximum datagram sizes in.
    if (!_batchArea)
        _batchArea.reset(new uint8_t[RECEIVE_BATCH * SONVEK_MAX_DATAGRAM_SIZE]);
    Slot slots[RECEIVE_BATCH];
    mmsghdr msgs[RECEIVE_BATCH];
    memset(msgs, 0, sizeof(msgs));
    for (unsigned i = 0; i < RECEIVE_BATCH; i++)
    {
        memset(&slots[i].src, 0, sizeof(slots[i].src));
        slots[i].iov.iov_base = _batchArea.get() + i * SONVEK_MAX_DATAGRAM_SIZE;
        slots[i].iov.iov_len = SONVEK_MAX_DATAGRAM_SIZE;
        msghdr& m = msgs[i].msg_hdr;
        m.msg_name = &slots[i].src;
        m.msg_namelen = sizeof(slots[i].src);
        m.msg_iov = &slots[i].iov;
        m.msg_iovlen = 1;
        m.msg_control = slots[i].control;
        m.msg_controllen = CONTROL_SIZE;
    }
    // MSG_TRUNC makes each length the datagram's real one, as in receiveOne.
    const int got = recvmmsg(_rxSd.getSocket(), msgs, RECEIVE_BATCH, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    for (int i = 0; i < got; i++)
    {
        sockaddr_storage dst;
        // Cleared for each message, so one without packet information does not show a destination
        // left from before.
        memset(&dst, 0, sizeof(dst));
        Utils::packetInfoDestination(msgs[i].msg_hdr, &dst);
        acceptReceived(static_cast<const uint8_t*>(slots[i].iov.iov_base), static_cast<ssize_t>(msgs[i].msg_len),
                       slots[i].src, dst);
    }
    return got;
}

// Tests the length first and the group second; the group filter applies only to a multicast
// receive address. n must not be negative: receiveOne returns before this on an error, and the
// batch lengths are unsigned.
void UdpSocketBase::acceptReceived(const uint8_t* data, ssize_t n, const sockaddr_storage& src,
                                   const sockaddr_storage& dst)
{
    // Anyone can send an empty datagram; it is not a closed socket.
    if (n == 0)
    {
        _emptyDrops++;
        return;
    }
    // n is the real length and can exceed the buffer: if the limit were 1500, a datagram of 1600
    // bytes would give 1600 with only 1500 stored. A length equal to the limit passes.
    if (static_cast<size_t>(n) > SONVEK_MAX_DATAGRAM_SIZE)
    {
        _oversizeDrops++;
        LOG_D(_tag, "{%p} dropped a datagram of %zd bytes (longer than %zu)", this, n, SONVEK_MAX_DATAGRAM_SIZE);
        return;
    }
    if (UdpReceiveRules::filtersByGroup(_rxAddr) && !passesReceiveFilter(src, dst))
        return;
    deliver(data, static_cast<size_t>(n), src);
}

// Lets through what others send to our group. Own traffic has both this interface's address and
// the transmit socket's port as its source, so another program on the same host, sending from
// another port, is still heard. A source of neither IP family is refused without being counted.
bool UdpSocketBase::passesReceiveFilter(const sockaddr_storage& src, const sockaddr_storage& dst)
{
    bool own;
    // Built from the join request as a socket address, the form isSentToGroup compares. Its port
    // stays 0, as the comparison does not look at it.
    sockaddr_storage group;
    memset(&group, 0, sizeof(group));
    group.ss_family = static_cast<sa_family_t>(_ipFamily);
    if (_ipFamily == AF_INET)
        reinterpret_cast<sockaddr_in&>(group).sin_addr = _mcGroup4.imr_multiaddr;
    else
        reinterpret_cast<sockaddr_in6&>(group).sin6_addr = _mcGroup6.ipv6mr_multiaddr;
    if (src.ss_family == AF_INET)
    {
        const sockaddr_in* s = reinterpret_cast<const sockaddr_in*>(&src);
        own = (s->sin_addr.s_addr == _mcGroup4.imr_interface.s_addr && s->sin_port == _txSd.getPort());
    }
    else if (src.ss_family == AF_INET6)
    {
        const sockaddr_in6* s = reinterpret_cast<const sockaddr_in6*>(&src);
        const sockaddr_in6* local = reinterpret_cast<const sockaddr_in6*>(&_localAddress);
        own = (Utils::ipv6NodeOfAddress(&s->sin6_addr) == Utils::ipv6NodeOfAddress(&local->sin6_addr) &&
               s->sin6_port == _txSd.getPort());
    }
    else
    {
        return false;
    }
    const bool ourGroup = UdpReceiveRules::isSentToGroup(dst, group);

    // Tested before the group, so an own datagram sent to a foreign group is counted once, as own.
    if (own)
    {
        _ownTrafficDrops++;
        return false;
    }
    if (!ourGroup)
    {
        _foreignGroupDrops++;
        return false;
    }
    return true;
}

void UdpSocketBase::deliver(const uint8_t* data, size_t length, const sockaddr_storage& src)
{
    if (!_allowRx || _pPacketReceiver == nullptr)
        return;
    ReferencedBuffer* rb = _pPacketReceiver->onPacketReceiverAllocateReferencedBuffer(_packetReceiverCtx, data, length);
    // The receiver gave no buffer, so the datagram is dropped, and no counter here records it.
    if (rb == nullptr)
        return;
    // Attached before the hand-over, so the receiver can find the sender. The whole
    // sockaddr_storage goes along, whatever the family.
    rb->attach(reinterpret_cast<const uint8_t*>(&src), sizeof(src));
    _pPacketReceiver->onPacketReceived(_packetReceiverCtx, rb);
}

void UdpSocketBase::enqueue(IPooledPacket* p)
{
    if (p == nullptr)
        return;
    // An item of the other kind would later be released as the wrong type.
    UdpTxItem item(p);
    // The item already holds p, so a refused packet is let go with it on return.
    if (_packetType != pktPacket || !_running || p->getSize() == 0 || !_allowTx)
        return;
    internal_enqueue(std::move(item), false);
}

void UdpSocketBase::enqueue(ReferencedBuffer* rb)
{
    if (rb == nullptr || _packetType != pktReferencedBuffer || !_running || !_allowTx)
        return;
    internal_enqueue(UdpTxItem(RefPtr<ReferencedBuffer>(rb)), false);
}

// While not running it answers true without looking, even if items are still queued.
bool UdpSocketBase::isQueueEmpty()
{
    if (!_running)
        return true;
    std::lock_guard<std::mutex> g(_txQueueLock);
    return _txQueue.empty();
}

// Adds an item and, past the limit, takes out the one at the front to make room. That is the item
// longest in the queue, or with atFront the one just added. onTxItemQueued runs in either case,
// after the lock is released.
void UdpSocketBase::internal_enqueue(UdpTxItem item, bool atFront)
{
    UdpTxItem discarded;
    {
        std::lock_guard<std::mutex> g(_txQueueLock);
        if (atFront)
            _txQueue.push_front(std::move(item));
        else
            _txQueue.push_back(std::move(item));
        if (_txQueue.size() > MAX_TX_QUEUE_ITEMS)
        {
            discarded = std::move(_txQueue.front());
            _txQueue.pop_front();
        }
    }
    if (discarded)
    {
        LOG_E(_tag, "{%p} queue overflowing - discarding a packet", this);
        discarded.reset();
    }
    onTxItemQueued();
}

UdpTxItem UdpSocketBase::popTxItem()
{
    std::lock_guard<std::mutex> g(_txQueueLock);
    if (_txQueue.empty())
        return UdpTxItem();
    UdpTxItem item = std::move(_txQueue.front());
    _txQueue.pop_front();
    return item;
}

void UdpSocketBase::releaseAllTxItems()
{
    // Released after the lock: a packet's release takes its pool's lock.
    std::deque<UdpTxItem> items;
    {
        std::lock_guard<std::mutex> g(_txQueueLock);
        items.swap(_txQueue);
    }
}

// Points data and len at the item's own bytes without copying, so they hold only as long as the
// item does. The item must not be empty: when it has no packet, its buffer is taken to be there.
bool UdpSocketBase::txBytes(const UdpTxItem& item, const uint8_t*& data, size_t& len) const
{
    if (item.packet() != nullptr)
    {
        data = item.packet()->getBuffer();
        len = item.packet()->getSize();
        return true;
    }
    const ReferencedBuffer* rb = item.buffer();
    const size_t size = rb->getSize();
    // Tested before subtracting, since size_t would wrap: with offset 4, size 3 fails, size 4
    // gives length 0, and size 100 gives 96 bytes starting at byte 4.
    if (_referencedBufferTxOffset > size)
        return false;
    len = size - _referencedBufferTxOffset;
    data = (len > 0) ? rb->getBuffer() + _referencedBufferTxOffset : rb->getBuffer();
    return true;
}

// Sends the same bytes to the main destination and then to the additional ones, stopping at the
// first failure. False can therefore follow sends that already went out.
bool UdpSocketBase::internalSend(const UdpTxItem& item)
{
    const uint8_t* data;
    size_t len;
    if (!txBytes(item, data, len))
    {
        // Set by hand, because no system call failed here and errno would otherwise hold an
        // unrelated value.
        errno = EINVAL;
        return false;
    }

    int tx = _txSd.getSocket();
    if (sendto(tx, data, len, 0, reinterpret_cast<const sockaddr*>(_dstAddrBuff), _dstSize) != static_cast<ssize_t>(len))
        return false;
    for (const AdditionalTx_t& at : _additionalTx)
    {
        if (at._addrSize == 0)
            continue;
        if (sendto(tx, data, len, 0, reinterpret_cast<const sockaddr*>(at._addrBuff), at._addrSize) !=
            static_cast<ssize_t>(len))
            return false;
    }
    return true;
}
