// The relay's encrypted UDP media path: the media socket, the datagrams read from it, keep-alive
// replies, the announcement of each connection's keys (op 16), the UDP step of forwarding and the
// recovery from a broken socket.
#include "UdpMedia.h"

#include "Kestrix.h"
#include "Log.h"
#include "QueueAssert.h"
#include "ReferencedBuffer.h"
#include "UtilsClock.h"
#include "UtilsNet.h"

#include <event2/event.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

// Checked after the read, so empty datagrams and socket errors are still handled while it is set.
// What it discards is logged but not added to the drop counter.
std::atomic<bool> g_ignoreUdpTraffic{false};

namespace
{
    const char* const TAG = "Kestrix";

    // Takes the descriptor by reference and leaves -1 in it, so a second call on the same variable
    // closes nothing. Zero is a valid descriptor, hence the test for >= 0.
    void closeQuietly(int& sd)
    {
        if (sd >= 0)
            ::close(sd);
        sd = -1;
    }

    // The media path's settings completed in place; false when they leave it off.
    bool settingsAllowUdp(ConfigurationObjects::KestrixUdpStreaming& us,
                          ConfigurationObjects::KestrixServer::IpFamilyType_t family)
    {
        bool enabled = false;
        if (us.enabled && us.listenPort > 0)
        {
            enabled = true;
            // Both limits are inclusive: 5 and 60 are kept, while 4 or 61 becomes 15.
            if (us.keepaliveIntervalSecs < 5 || us.keepaliveIntervalSecs > 60)
            {
                us.keepaliveIntervalSecs = 15;
                LOG_W(TAG, "udpStreaming.keepaliveIntervalSecs invalid, defaulted to %d", 15);
            }
            // An external port of 0 stands for the listening port: with listenPort 5000 the
            // announced port becomes 5000, while a port set to something else is kept.
            if (us.ipv6.external.port == 0)
            {
                us.ipv6.external.port = us.listenPort;
            }
            if (family == ConfigurationObjects::KestrixServer::ifIp4 && us.ipv4.enabled)
            {
                if (us.ipv6.enabled)
                {
                    us.ipv6.enabled = false;
                    LOG_W(TAG, "udpStreaming on ipv6 has been enabled but only listening on ipv4 - disabling ipv6 udp "
                               "streaming");
                }
                if (us.ipv4.external.port == 0) us.ipv4.external.port = us.listenPort;
            }
            // An IPv6 media socket also takes IPv4 traffic, so the IPv4 side needs a port to
            // announce here too.
            if (family == ConfigurationObjects::KestrixServer::ifIp6 && us.ipv4.enabled && us.ipv4.external.port == 0)
            {
                us.ipv4.external.port = us.listenPort;
            }
            // IPv6 is switched off above only when IPv4 is enabled, so that step alone never leads
            // here; both have to be off in the settings.
            if (!us.ipv4.enabled && !us.ipv6.enabled)
            {
                LOG_W(TAG, "udp streaming enabled but neither ipv4 or ipv6 streaming is enabled - disabling udp "
                           "streaming");
                enabled = false;
            }
        }
        else
        {
            us.enabled = false;
        }
        // This check can only turn the path off, never back on. A type from 1 to 4 may still be
        // refused by the next branch, which logs its error only if the path would otherwise have
        // run.
        if (us.cryptoType < 1 || us.cryptoType > 4)
        {
            LOG_W(TAG, "udp streaming crypto not supported - disabling udp streaming");
            enabled = false;
        }
        else if (!UdpMediaSessions::isAcceptedCryptoType(us.cryptoType) && enabled)
        {
            // ChaCha20 over an IV table starts its key stream again at every repeated table entry.
            LOG_E(TAG, "udp streaming crypto type %d reuses key stream and is refused - disabling udp streaming",
                  static_cast<int>(us.cryptoType));
            enabled = false;
        }
        return enabled;
    }
}

void UdpMedia::configureKeys(ConfigurationObjects::KestrixUdpStreaming& us,
                             ConfigurationObjects::KestrixServer::IpFamilyType_t family)
{
    // What an earlier run left behind goes first: socket, sessions and pending announcements.
    // Every early return below therefore leaves the path closed and empty.
    stopUdpStreaming();
    _keepaliveIntervalSecs = 0;
    _enabled = settingsAllowUdp(us, family);
    if (!_enabled)
    {
        LOG_W(TAG, "Sonvek client UDP streaming disabled - media streams will not be optimized");
        return;
    }
    _keepaliveIntervalSecs = us.keepaliveIntervalSecs;

    // Every connection gets key material of its own when it is announced; one trial here tells
    // whether keys can be made at all, and without them the media path stays off: media never
    // travels in clear.
    UdpMediaSessions::Announcement_t trial;
    if (!_udpSessions.configure(us.cryptoType) || !_udpSessions.announce(0, trial))
    {
        _udpSessions.clear();
        _enabled = false;
        LOG_E(TAG, "no encryption for UDP streaming - disabling udp streaming");
        return;
    }
    // The trial's password characters are overwritten and its session, made under id 0, is not
    // kept, so no entry without a connection stays in the table.
    std::fill(trial.streamingPwd.begin(), trial.streamingPwd.end(), '\0');
    _udpSessions.clear();
}

// The event pointer is only forgotten here, not freed, because its base may be gone.
// freeSocketEvent() or closeUdpStreamingSocket() must have released the event while the base still
// existed. The base pointer is reset as well, so the next opening asks the pool for a loop again.
void UdpMedia::stopUdpStreaming()
{
    // The event went with its base.
    _evEvent = nullptr;
    _udpMediaBase = nullptr;
    _isAvailable = false;
    closeQuietly(_socket);
    _udpSessions.clear();
    _udpReannounce.clear();
}

// event_free() also takes a pending event off its base, so the base must still be alive. The
// pointer is reset so that a repeated call does nothing; the descriptor stays open for
// stopUdpStreaming() to close.
void UdpMedia::freeSocketEvent()
{
    if (_evEvent != nullptr)
    {
        event_free(_evEvent);
        _evEvent = nullptr;
    }
}

// Either the socket, its event and the availability flag are all in place on return, or what was
// made is undone. A failure also clears _enabled, so later announcements and reopenings return at
// once until configureKeys() runs again.
bool UdpMedia::openUdpStreamingSocket()
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    if (!_enabled)
        return false;
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    const ConfigurationObjects::KestrixUdpStreaming& us = cfg.udpStreaming;

    // One socket serves both families: with IPv6 media enabled an AF_INET6 socket is used and IPv4
    // traffic arrives on it as mapped addresses. Without IPv6 media and without an IPv4 listening
    // family the value is -1, and the opening fails before a descriptor exists.
    int family;
    if (us.ipv6.enabled)
        family = AF_INET6;
    else if (cfg.ipFamily == ConfigurationObjects::KestrixServer::ifIp4)
        family = AF_INET;
    else
        family = -1;

    int sd = -1;
    bool ok = false;
    do
    {
        if (family == -1)
            break;
        sd = socket(family, SOCK_DGRAM, 0);
        if (sd < 0)
        {
            LOG_E(TAG, "socket() failed for Sonvek client UDP streaming socket, errno=%d", errno);
            break;
        }
        int one = 1;
        if (setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        {
            LOG_W(TAG, "setsockopt() SO_REUSEADDR for Sonvek client UDP streaming socket, errno=%d", errno);
            if (family == AF_INET6)
                break;
        }
        if (family == AF_INET6)
        {
            // Turning IPV6_V6ONLY off lets the IPv6 socket receive IPv4 datagrams. If that fails
            // the socket is still used, with whatever the system's default allows.
            int zero = 0;
            if (setsockopt(sd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0)
                LOG_W(TAG, "setsockopt(*OFF*) IPV6_V6ONLY for Sonvek client UDP streaming socket, errno=%d", errno);
        }
        Utils::setSocketTransmitTtl(sd, us.ttl);
        Utils::setSocketTransmitPriority(sd, us.priority, 0, 0, 0);
        // The I/O thread must never block on it; a read with nothing waiting returns EAGAIN.
        int fl = fcntl(sd, F_GETFL, 0);
        if (fl >= 0)
            fcntl(sd, F_SETFL, fl | O_NONBLOCK);

        sockaddr_storage addr;
        memset(&addr, 0, sizeof(addr));
        socklen_t addrLen;
        if (family == AF_INET6)
        {
            sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(us.listenPort));
            a->sin6_addr = in6addr_any;
            // if_nametoindex() returns 0 for a name the system does not know, which leaves the
            // address without a particular scope.
            a->sin6_scope_id = if_nametoindex(cfg.interfaceName.c_str());
            addrLen = sizeof(sockaddr_in6);
        }
        else
        {
            sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(us.listenPort));
            a->sin_addr.s_addr = htonl(INADDR_ANY);
            addrLen = sizeof(sockaddr_in);
        }
        if (bind(sd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
        {
            LOG_E(TAG, "bind() failed for Sonvek client UDP streaming socket, errno=%d", errno);
            break;
        }
        // The loop is chosen once and kept over a reopening, so the new socket's event runs on the
        // same loop as the old one and _readBuffer stays with a single thread.
        if (_udpMediaBase == nullptr)
            _udpMediaBase = _kx.bases().assignBase();
        if (_udpMediaBase == nullptr)
            break;
        // The socket is the media path's before its event can fire.
        _socket = sd;
        // EV_PERSIST keeps the event armed after each callback. The callback reads one datagram,
        // and libevent calls it again while more are waiting.
        _evEvent = event_new(_udpMediaBase, sd, EV_READ | EV_PERSIST, cb_onUdpMediaSocketEvent, this);
        if (_evEvent == nullptr || event_add(_evEvent, nullptr) != 0)
            break;
        ok = true;
    } while (false);

    if (!ok)
    {
        // The event has to go before its descriptor is closed, or the loop would still be watching
        // a number that the system may hand out again.
        if (_evEvent != nullptr)
        {
            event_free(_evEvent);
            _evEvent = nullptr;
        }
        // closeQuietly() resets only the local copy of the descriptor. _socket may already hold
        // the same number, so it is reset separately.
        closeQuietly(sd);
        _socket = -1;
        _enabled = false;
        _isAvailable = false;
        return false;
    }

    if (family == AF_INET6)
    {
        LOG_I(TAG, "Sonvek client UDP streaming listening locally on %d, external on %s:%d / %s.%d", us.listenPort,
              us.ipv4.external.address.c_str(), us.ipv4.external.port, us.ipv6.external.address.c_str(),
              us.ipv6.external.port);
    }
    else
    {
        LOG_I(TAG, "Sonvek UDP streaming listening locally on %d, external on %s:%d", us.listenPort,
              us.ipv4.external.address.c_str(), us.ipv4.external.port);
    }
    _isAvailable = true;
    return true;
}

// The event is removed before the descriptor is closed, so that the loop does not watch a closed
// one. Sessions and the loop pointer are left alone, which lets reopenAndAnnounceAgain() call this
// and then open again.
void UdpMedia::closeUdpStreamingSocket()
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    _isAvailable = false;
    if (_evEvent != nullptr)
    {
        event_del(_evEvent);
        event_free(_evEvent);
        _evEvent = nullptr;
    }
    closeQuietly(_socket);
}

void UdpMedia::injectUdpMediaReadFailure()
{
    // The flag is set before the callback is triggered, so that the callback finds it. If the
    // queue refuses the task the flag is taken back, and an ordinary later read does not fail
    // because of it.
    _udpInjectReadFailure = true;
    // The read callback runs once now, as for a datagram, and finds the socket broken.
    if (!_kx.getMainQueue().submit(
            "injectUdpMediaReadFailure",
            [this]() {
                // _evEvent is tested on the routing queue because opening and closing the socket
                // change it there.
                if (_evEvent != nullptr)
                    event_active(_evEvent, EV_READ, 0);
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, -1))
    {
        _udpInjectReadFailure = false;
    }
}

// libevent takes a plain function; arg is the object that was given to event_new() when the socket
// was opened.
void UdpMedia::cb_onUdpMediaSocketEvent(int sock, short which, void* arg)
{
    static_cast<UdpMedia*>(arg)->onUdpMediaSocketEvent(sock, which);
}

// On the socket's I/O thread: read, copy into a pooled buffer with the sender's address, queue. All
// decisions are made on "kxMainQ", where the sessions and their keys live.
void UdpMedia::onUdpMediaSocketEvent(int sock, short which)
{
    if ((which & EV_READ) == 0)
    {
        LOG_D(TAG, "cb_udpMediaSocket, which=%d not processed", static_cast<int>(which));
        return;
    }
    sockaddr_storage src;
    memset(&src, 0, sizeof(src));
    ssize_t n;
    int err;
    // exchange() reads and clears the flag in one step, so one injection fails one read. EIO is
    // not among the codes excused below, so it takes the same path as a real socket failure.
    if (_udpInjectReadFailure.exchange(false))
    {
        n = -1;
        err = EIO;
    }
    else
    {
        n = Utils::recvfromex(sock, _readBuffer, sizeof(_readBuffer), 0, &src, nullptr);
        // errno is saved right after the read, before logging or another call can change it.
        err = errno;
    }

    if (n == 0)
    {
        // Anyone can send an empty datagram: it says nothing about the socket.
        _udpMediaDrops++;
        return;
    }
    if (n < 0)
    {
        // These codes mean that there was nothing to read or that a signal interrupted the call.
        // The event is still armed, so the next datagram brings the callback back; any other code
        // is treated as a broken socket.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return;
        LOG_E(TAG, "cb_udpMediaSocket: bytesRead=%zd", n);
        onSocketFailure();
        return;
    }

    if (g_ignoreUdpTraffic)
    {
        LOG_D(TAG, "cb_udpMediaSocket: bytesRead=%zd but ignoring traffic", n);
        return;
    }
    // The bytes are copied because the next callback reuses _readBuffer, possibly before the
    // routing queue has handled this datagram. adopt() takes over the reference that came with the
    // allocation.
    RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(
        _kx.onPacketReceiverAllocateReferencedBuffer(0, _readBuffer, static_cast<size_t>(n)));
    if (!rb)
    {
        LOG_E(TAG, "cb_udpMediaSocket: bytesRead=%zd but failed to allocate a refbuf of %zu bytes [1]", n,
              static_cast<size_t>(n));
        return;
    }
    // The sender's address travels with the datagram, since open() needs it later on the routing
    // queue.
    rb->attach(reinterpret_cast<const uint8_t*>(&src), sizeof(src));
    // The task holds the datagram until it has run, been dropped or been cancelled.
    _kx.getMainQueue().submit(
        "onUdpMediaSocketEvent",
        [this, ref = std::move(rb), sock]() mutable { processUdpMediaDatagram(std::move(ref), sock); },
        TaskExecutor::QF_ALLOW_DROP, 0, Kestrix::OPS_BUCKET_STREAMS_AND_MEDIA);
}

// No more reads here; the routing queue tells the clients, then closes and reopens.
void UdpMedia::onSocketFailure()
{
    // The flag is cleared here on the I/O thread, so forwarding stops choosing UDP before the
    // queued tasks run. The event is removed because a persistent event could fire again and again
    // on a broken socket; closeUdpStreamingSocket() frees it later.
    _isAvailable = false;
    if (_evEvent != nullptr)
        event_del(_evEvent);
    if (!_kx.getMainQueue().submit(
            "onUdpMediaSocketEvent", [this]() { tellClientsUdpIsDown(); }, TaskExecutor::QF_NORMAL_PRIORITY, 0, -1))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onUdpMediaSocketEvent()");
    }
    // Submitted second because it depends on the first task: tellClientsUdpIsDown() fills
    // _udpReannounce, and this one uses it up.
    if (!_kx.getMainQueue().submit(
            "onUdpMediaSocketEvent", [this]() { reopenAndAnnounceAgain(); }, TaskExecutor::QF_NORMAL_PRIORITY, 0,
            -1))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for onUdpMediaSocketEvent()");
    }
}

void UdpMedia::tellClientsUdpIsDown()
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    _isAvailable = false;
    LOG_I(TAG, "notifiying everyone that we're not accepting UDP streaming at this time");
    for (const auto& kv : _kx.connections().all())
    {
        IConnection* c = kv.second.get();
        if (!c->isUdpStreamingEnabled())
            continue;
        sendHeaderOnlyMessage(c, ProtocolUtils::disableUdpStreaming);
        c->clearUdpStreamingRemote();
        _udpSessions.forget(kv.first);
        // Ids are remembered rather than pointers, so a link that closes before the reopening is
        // simply not found among the connections.
        _udpReannounce.insert(kv.first);
    }
}

void UdpMedia::reopenAndAnnounceAgain()
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    LOG_I(TAG, "reopening udp streaming socket");
    closeUdpStreamingSocket();
    // A failed opening has switched the path off, so nobody is left to announce to and the
    // remembered ids are dropped.
    if (!openUdpStreamingSocket())
    {
        _udpReannounce.clear();
        return;
    }
    std::set<uint64_t> again;
    again.swap(_udpReannounce);
    for (const auto& kv : _kx.connections().all())
    {
        // A link that was on UDP is announced even if its support mark is gone. A link that is
        // marked but was not on UDP gets new keys too, and one that is neither is passed over.
        bool wasOnUdp = again.count(kv.first) != 0;
        if (wasOnUdp || kv.second->isUdpStreamingSupported())
            announceUdpMedia(kv.first, wasOnUdp);
    }
}

// open() decides first whether the datagram belongs to a session, decrypts and is not a repeat.
// Nothing on the connection changes until that has succeeded and the connection has been found.
void UdpMedia::processUdpMediaDatagram(RefPtr<ReferencedBuffer> rb, int sock)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const size_t bytesRead = rb->getSize();
    sockaddr_storage src;
    memset(&src, 0, sizeof(src));
    // An attachment that is too short leaves the address zeroed rather than partly filled.
    if (rb->getAttachmentSize() >= sizeof(src))
        memcpy(&src, rb->getAttachmentBuffer(), sizeof(src));

    UdpMediaSessions::Opened_t d;
    UdpMediaSessions::OpenResult_t r = _udpSessions.open(rb->getBuffer(), bytesRead, src, d);
    if (r != UdpMediaSessions::orAccepted)
    {
        _udpMediaDrops++;
        if (r == UdpMediaSessions::orReplayed)
            LOG_D(TAG, "cb_udpMediaSocket: bytesRead=%zd but duplicate/replayed packet", bytesRead);
        else if (r == UdpMediaSessions::orNotSufficient)
            LOG_D(TAG, "cb_udpMediaSocket: bytesRead=%zd but not sufficient", bytesRead);
        else
            LOG_D(TAG, "cb_udpMediaSocket: bytesRead=%zd but decryption failure", bytesRead);
        return;
    }

    IConnection* c = _kx.connections().find(d.sessionId);
    if (c == nullptr)
    {
        LOG_W(TAG, "cb_udpMediaSocket: bytesRead=%zd but session/connection ID %llu not found", bytesRead,
              static_cast<unsigned long long>(d.sessionId));
        // The session has outlived its connection, so its key is removed and later datagrams under
        // this id no longer get this far.
        _udpSessions.forget(d.sessionId);
        return;
    }

    _kx.counters().received(d.contentSize);
    c->setLastRxUdpPacketCtr(d.ctr);
    // The link's remote address is changed only when open() reports bound; otherwise it keeps the
    // one it has.
    if (d.bound)
        c->setUdpStreamingRemote(&src);
    // Zero means that nothing has arrived since the last announcement, which resets this time. The
    // client is therefore told to enable UDP on the first accepted datagram, and the test must
    // come before the time is updated below.
    if (c->getUdpStreamingLastPacketReceived() == 0)
        sendHeaderOnlyMessage(c, ProtocolUtils::enableUdpStreaming);
    c->setUdpStreamingLastPacketReceived(Utils::getTickMs());

    sockaddr_storage to;
    // Replies go to the address held by the session table, which need not be this datagram's
    // source. A size of 0 means there is none.
    socklen_t toSize = _udpSessions.getAddress(d.sessionId, to);
    switch (d.op)
    {
        case ProtocolUtils::SKU_OP_KEEPALIVE:
            sendUdpKeepaliveReply(c, sock, d.content, d.contentSize, to, toSize);
            break;
        case ProtocolUtils::SKU_OP_NONE:
            handleUdpMediaData(c, d.content, d.contentSize);
            break;
        default:
            LOG_W(TAG, "invalid op %d from ci=%llu", static_cast<int>(d.op),
                  static_cast<unsigned long long>(d.sessionId));
            break;
    }
}

void UdpMedia::sendUdpKeepaliveReply(IConnection* c, int sock, const uint8_t* content, size_t contentSize,
                                     const sockaddr_storage& to, socklen_t toSize)
{
    const unsigned long long ci = static_cast<unsigned long long>(c->getId());
    if (toSize == 0 || (to.ss_family != AF_INET && to.ss_family != AF_INET6))
    {
        LOG_W(TAG, "invalid destination address family for keepalive from ci=%llu", ci);
        return;
    }
    // The content lives in the session table's work area, which sealing does not touch.
    size_t n =
        _udpSessions.seal(c->getId(), ProtocolUtils::SKU_OP_KEEPALIVE_RESPONSE, content, contentSize, _udpOutput);
    c->setLastTxUdpPacketCtr(_udpSessions.getLastTxCtr(c->getId()));
    // When nothing was sealed, sendto() is not called at all. A send of fewer than n bytes counts
    // as a failure, as does -1. The failure is only logged and the session stays as it is.
    if (n == 0 ||
        sendto(sock, _udpOutput.getBuffer(), n, 0, reinterpret_cast<const sockaddr*>(&to), toSize) !=
            static_cast<ssize_t>(n))
    {
        LOG_W(TAG, "[2] sendto() failed for keepalive response to ci=%llu", ci);
    }
}

// Content from the engine: one whole stream message, op, transaction and payload size little-endian,
// the token big-endian. Anything else is dropped, as a TLS link would drop it.
void UdpMedia::handleUdpMediaData(IConnection* c, const uint8_t* content, size_t contentSize)
{
    ProtocolUtils::ProtocolHeader_t h;
    if (!UdpMediaSessions::readStreamMessageFromEngine(content, contentSize, h))
    {
        _udpMediaDrops++;
        return;
    }
    // The content sits in the session table's work area, so forwarding gets a pooled copy of its
    // own that can outlive this call.
    RefPtr<ReferencedBuffer> msg = RefPtr<ReferencedBuffer>::adopt(_kx.getBufferPool()->allocate(content, contentSize));
    if (!msg)
    {
        _udpMediaDrops++;
        return;
    }
    // The copy's first bytes are replaced by the header as it was parsed, so forwarding does not
    // see the mixed byte order the engine sent.
    memcpy(msg->getBuffer(), &h, sizeof(h));
    _kx.forwarding().internal_onForwardStreamMessage(StreamForwarding::fsClient, c->getId(), std::move(msg),
                                                     c->isAPeer(), c->isPeerDomainLeaf(), 0);
}

void UdpMedia::sendServerMediaStreamingInfo(uint64_t connectionId)
{
    if (!_enabled)
        return;
    // The task carries the id, not the link, because the link may close before it runs;
    // announceUdpMedia() then finds nothing and returns. Availability is also left for the task to
    // check.
    if (!_kx.getMainQueue().submit(
            "sendServerMediaStreamingInfo",
            [this, connectionId]() {
                _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
                announceUdpMedia(connectionId, false);
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_CONNECTIONS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for sendServerMediaStreamingInfo()");
    }
}

void UdpMedia::announceUdpMedia(uint64_t connectionId, bool evenIfNotMarked)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    IConnection* c = _kx.connections().find(connectionId);
    if (c == nullptr)
        return;
    if (!evenIfNotMarked && !c->isUdpStreamingSupported())
    {
        LOG_D(TAG, "sendServerMediaStreamingInfo(%llu) not sent as far-end does not support UDP streaming",
              static_cast<unsigned long long>(connectionId));
        return;
    }
    // A marked link that asks while the socket is down gets nothing now, but
    // reopenAndAnnounceAgain() includes it once the socket is back.
    if (!_enabled || !_isAvailable)
        return;
    pruneUdpMediaSessions();

    UdpMediaSessions::Announcement_t a;
    if (!_udpSessions.announce(connectionId, a))
    {
        LOG_E(TAG, "sendServerMediaStreamingInfo(%llu) - no key material could be made; the link stays on TLS",
              static_cast<unsigned long long>(connectionId));
        return;
    }
    // A new key starts a new counter space on both ends.
    c->setLastRxUdpPacketCtr(0);
    c->setLastTxUdpPacketCtr(0);
    // Zero also makes the first datagram under the new key count as the first one, so the enable
    // message is sent again.
    c->setUdpStreamingLastPacketReceived(0);

    const ConfigurationObjects::KestrixUdpStreaming& us = _kx.getConfiguration().udpStreaming;
    ProtocolUtils::OutboundMessage msg(_kx.getBufferPool(), c, ProtocolUtils::serverMediaStreamingInfo);
    msg.put("cryptoType", static_cast<uint32_t>(_udpSessions.getCryptoType()));
    msg.put("sessionId", static_cast<uint64_t>(connectionId));
    msg.put("lastCtr", static_cast<uint32_t>(0));
    msg.put("streamingPwd", a.streamingPwd.c_str());
    msg.put("bytesInIvField", static_cast<uint32_t>(a.bytesInIvField));
    const ConfigurationObjects::KestrixUdpStreamingIpvX* ipvx = nullptr;
    // The address announced matches the family the link itself uses. For any other family the
    // message goes out without address and port.
    if (c->getIpFamily() == AF_INET)
        ipvx = &us.ipv4;
    else if (c->getIpFamily() == AF_INET6)
        ipvx = &us.ipv6;
    if (ipvx != nullptr)
    {
        msg.put("address", ipvx->external.address.c_str());
        msg.put("port", static_cast<uint16_t>(ipvx->external.port));
    }
    msg.put("keepaliveIntervalSecs", static_cast<uint16_t>(_keepaliveIntervalSecs));
    // The password is overwritten only after put() has read it for the message.
    std::fill(a.streamingPwd.begin(), a.streamingPwd.end(), '\0');
    LOG_D(TAG, "sendServerMediaStreamingInfo(%llu)", static_cast<unsigned long long>(connectionId));
    size_t n = msg.send(0);
    if (n > 0)
    {
        _kx.counters().sent(n);
    }
}

void UdpMedia::forgetUdpMediaSession(uint64_t connectionId)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    _udpSessions.forget(connectionId);
    // A link that closes between the two recovery tasks must not stay on the list of links to
    // announce again.
    _udpReannounce.erase(connectionId);
}

void UdpMedia::pruneUdpMediaSessions()
{
    // The size comparison avoids a scan on most announcements. With 3 sessions and 5 connections
    // it returns, even if one session is stale; with 6 and 5 at least one session has no
    // connection, so all are checked. Leftovers therefore stay bounded by the number of
    // connections.
    const ConnectionTable& connections = _kx.connections();
    if (_udpSessions.size() <= connections.size())
        return;
    for (uint64_t id : _udpSessions.ids())
        if (connections.find(id) == nullptr)
            _udpSessions.forget(id);
}

// The message has no fields, so the op alone tells the client what to do. A send that returns 0 is
// not counted.
void UdpMedia::sendHeaderOnlyMessage(IConnection* c, ProtocolUtils::OpCode_t op)
{
    ProtocolUtils::OutboundMessage msg(_kx.getBufferPool(), c, op);
    size_t n = msg.send(0);
    if (n > 0)
    {
        _kx.counters().sent(n);
    }
}

// Every client has its own key, so nothing is shared between the datagrams of one message.
void UdpMedia::prepareUdpForwarding(ReferencedBuffer* /*rb*/)
{
}

// A bound session stands for the announcement: a link announced again after a socket failure has
// lost its hello's mark but takes media over UDP all the same once it enables it.
bool UdpMedia::isClientServedByUdp(IConnection* c)
{
    return isUdpMediaPathAvailable() && c->isUdpStreamingEnabled() && c->hasRemoteAddress() &&
           _udpSessions.isBound(c->getId());
}

// Seals rb under this client's key into _udpOutput, leaving rb unchanged for the next client. That
// buffer is shared by all clients, so each datagram must be sent before the next is sealed. False
// means that this client's copy did not go out as a datagram.
bool UdpMedia::forwardToUdpClient(IConnection* c, ReferencedBuffer* rb)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    sockaddr_storage to;
    socklen_t toSize = _udpSessions.getAddress(c->getId(), to);
    // Without an address nothing is sealed, and n stays 0, so the check below fails without
    // calling sendto().
    size_t n = (toSize == 0) ? 0
                             : _udpSessions.seal(c->getId(), ProtocolUtils::SKU_OP_NONE, rb->getBuffer(), rb->getSize(),
                                                 _udpOutput);
    c->setLastTxUdpPacketCtr(_udpSessions.getLastTxCtr(c->getId()));
    if (n == 0 ||
        sendto(_socket, _udpOutput.getBuffer(), n, 0, reinterpret_cast<const sockaddr*>(&to), toSize) !=
            static_cast<ssize_t>(n))
    {
        LOG_E(TAG, "[1] sendto() failed for streamed udp packet to ci=%llu",
              static_cast<unsigned long long>(c->getId()));
        return false;
    }
    _kx.counters().sent(n);
    return true;
}
