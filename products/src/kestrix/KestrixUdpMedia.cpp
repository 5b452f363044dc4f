// The relay's encrypted UDP media path: the media socket, the datagrams read from it, keep-alive
// replies, the announcement of each connection's keys (op 16), the UDP step of forwarding and the
// recovery from a broken socket.
#include "Kestrix.h"

#include "Log.h"
#include "ProtocolUtils.h"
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

#include <cstring>

// This is tested only after a datagram has been read, so while it is set the socket is still
// drained and the data thrown away. Left unread, waiting datagrams would keep the read event
// firing. Read errors and empty datagrams are handled before the test and so are not affected by
// it.
std::atomic<bool> g_ignoreUdpTraffic{false};

namespace
{
    const char* const TAG = "Kestrix";

    // Takes the descriptor by reference and leaves it at -1, so a second call on the same variable
    // does nothing. Closing the same number twice could close a descriptor the system has since
    // handed out for something else.
    void closeQuietly(int& sd)
    {
        if (sd >= 0)
            ::close(sd);
        sd = -1;
    }
}

// ---- the media socket -------------------------------------------------------------------------------

bool Kestrix::openUdpStreamingSocket()
{
    // Each setup step that fails leaves the do/while(false) below by break, and the one block
    // after it undoes whatever was made. That block also clears enabled, so as long as it stays
    // false a later call returns here without trying again.
    UdpStreamingInfo_t& u = _udpStreamingInfo;
    if (!u.enabled)
        return false;
    const ConfigurationObjects::KestrixUdpStreaming& us = _configuration.udpStreaming;

    int family;
    // IPv6 streaming wins over the server's own ipFamily: with us.ipv6.enabled the socket is
    // AF_INET6 even when ipFamily is ifIp4. Any other pairing than IPv6 enabled or ifIp4 gives -1,
    // and the open fails before a socket is made.
    if (us.ipv6.enabled)
        family = AF_INET6;
    else if (_configuration.ipFamily == ConfigurationObjects::KestrixServer::ifIp4)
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
        // A failure here ends the open for an IPv6 socket, while an IPv4 socket carries on with
        // the warning alone.
        if (setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        {
            LOG_W(TAG, "setsockopt() SO_REUSEADDR for Sonvek client UDP streaming socket, errno=%d", errno);
            if (family == AF_INET6)
                break;
        }
        if (family == AF_INET6)
        {
            int zero = 0;
            // With IPV6_V6ONLY off the one socket serves both families, and IPv4 senders show up
            // as mapped addresses of the form ::ffff:a.b.c.d.
            if (setsockopt(sd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0)
                LOG_W(TAG, "setsockopt(*OFF*) IPV6_V6ONLY for Sonvek client UDP streaming socket, errno=%d", errno);
        }
        Utils::setSocketTransmitTtl(sd, us.ttl);
        Utils::setSocketTransmitPriority(sd, us.priority, 0, 0, 0);
        // The I/O thread must never block on it; a read with nothing waiting returns EAGAIN.
        int fl = fcntl(sd, F_GETFL, 0);
        // The new flag is added to those just read, because F_SETFL replaces the whole set.
        if (fl >= 0)
            fcntl(sd, F_SETFL, fl | O_NONBLOCK);

        // The storage fits either family, but bind() has to be given the size of the one filled
        // in, which is why addrLen is set in each branch.
        sockaddr_storage addr;
        memset(&addr, 0, sizeof(addr));
        socklen_t addrLen;
        if (family == AF_INET6)
        {
            sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(us.listenPort));
            a->sin6_addr = in6addr_any;
            // if_nametoindex() returns 0 for an empty or unknown name, which stands for no
            // particular scope.
            a->sin6_scope_id = if_nametoindex(_configuration.interfaceName.c_str());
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
        // The base is asked for once and then kept, so a socket reopened after a failure is served
        // by the same event base as the one before it.
        if (_udpMediaBase == nullptr)
            _udpMediaBase = assignBase();
        if (_udpMediaBase == nullptr)
            break;
        // EV_PERSIST keeps the event armed after each callback. One callback reads one datagram,
        // and the loop calls again while more are waiting. The event is made after bind(), so no
        // callback runs for an unbound socket.
        u.evEvent = event_new(_udpMediaBase, sd, EV_READ | EV_PERSIST, cb_onUdpMediaSocketEvent, this);
        if (u.evEvent == nullptr || event_add(u.evEvent, nullptr) != 0)
            break;
        ok = true;
    } while (false);

    if (!ok)
    {
        // The event goes before the descriptor, so that libevent is not left watching a number
        // that has been closed and may be reused.
        if (u.evEvent != nullptr)
        {
            event_free(u.evEvent);
            u.evEvent = nullptr;
        }
        closeQuietly(sd);
        u.socket = -1;
        u.enabled = false;
        u.isAvailable = false;
        return false;
    }

    // The descriptor is stored before isAvailable is raised at the end, because forwarding uses
    // u.socket as soon as isUdpMediaPathAvailable() says yes.
    u.socket = sd;
    if (family == AF_INET6)
    {
        LOG_I(TAG, "Sonvek client UDP streaming listening locally on %d, external on %s:%d / %s.%d",
              us.listenPort, us.ipv4.external.address.c_str(), us.ipv4.external.port,
              us.ipv6.external.address.c_str(), us.ipv6.external.port);
    }
    else
    {
        LOG_I(TAG, "Sonvek UDP streaming listening locally on %d, external on %s:%d", us.listenPort,
              us.ipv4.external.address.c_str(), us.ipv4.external.port);
    }
    u.isAvailable = true;
    return true;
}

// Takes the path down in the order of its users: first the flag that lets forwarding in, then the
// read event, then the descriptor. It leaves enabled alone, so openUdpStreamingSocket() can follow
// directly, and calling it on a closed socket changes nothing.
void Kestrix::closeUdpStreamingSocket()
{
    UdpStreamingInfo_t& u = _udpStreamingInfo;
    u.isAvailable = false;
    if (u.evEvent != nullptr)
    {
        event_del(u.evEvent);
        event_free(u.evEvent);
        u.evEvent = nullptr;
    }
    closeQuietly(u.socket);
}

// Sends the media path through its real recovery without a real fault. The flag is raised before
// the event is activated, because the read callback looks for it as soon as it runs. If the task
// cannot be queued the flag is taken back, so that a later genuine datagram is not turned into a
// failure.
void Kestrix::injectUdpMediaReadFailure()
{
    _udpInjectReadFailure = true;
    // The read callback runs once now, as for a datagram, and finds the socket broken.
    if (!_te.submit(
            "injectUdpMediaReadFailure",
            [this]() {
                // The socket may have been closed between the submit and this run, and then there
                // is no event to activate.
                if (_udpStreamingInfo.evEvent != nullptr)
                    event_active(_udpStreamingInfo.evEvent, EV_READ, 0);
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, -1))
    {
        _udpInjectReadFailure = false;
    }
}

// Does not close the socket directly: the faked read error makes the clients hear of it and the
// socket reopen, as after a real failure.
void Kestrix::closeUdpStreamingSocketForTest()
{
    injectUdpMediaReadFailure();
}

// libevent calls a plain function, so the object travels as arg, the this pointer given to
// event_new(). The object therefore has to outlive the event.
void Kestrix::cb_onUdpMediaSocketEvent(int sock, short which, void* arg)
{
    static_cast<Kestrix*>(arg)->onUdpMediaSocketEvent(sock, which);
}

// On the socket's I/O thread: read, copy into a pooled buffer with the sender's address, queue. All
// decisions are made on "kxMainQ", where the sessions and their keys live.
void Kestrix::onUdpMediaSocketEvent(int sock, short which)
{
    if ((which & EV_READ) == 0)
    {
        LOG_D(TAG, "cb_udpMediaSocket, which=%d not processed", static_cast<int>(which));
        return;
    }
    UdpStreamingInfo_t& u = _udpStreamingInfo;
    sockaddr_storage src;
    memset(&src, 0, sizeof(src));
    ssize_t n;
    int err;
    // exchange() reads and clears the flag in one step, so one injection fails exactly one read. A
    // datagram that is waiting at that moment stays in the socket.
    if (_udpInjectReadFailure.exchange(false))
    {
        n = -1;
        err = EIO;
    }
    else
    {
        n = Utils::recvfromex(sock, u.readBuffer, sizeof(u.readBuffer), 0, &src, nullptr);
        // errno is copied at once, before a log call or another system call can overwrite it. It
        // means something only when n is negative.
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
        // These say that nothing could be read this time, not that the socket is broken. The event
        // stays armed for the next datagram.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return;
        LOG_E(TAG, "cb_udpMediaSocket: bytesRead=%zd", n);
        // No more reads here; the routing queue tells the clients, then closes and reopens.
        u.isAvailable = false;
        // The event is only disarmed here, since this is its own callback;
        // closeUdpStreamingSocket() frees it later on the queue. Still armed, it could fire again
        // for the same broken socket and queue the recovery over and over.
        if (u.evEvent != nullptr)
            event_del(u.evEvent);
        // Recovery is two tasks, submitted in this order because the second uses up the
        // _udpReannounce set that the first one fills. Both touch _connections and the sessions,
        // so they run on the queue and not on this I/O thread.
        if (!_te.submit(
                "onUdpMediaSocketEvent",
                [this]() {
                    _udpStreamingInfo.isAvailable = false;
                    LOG_I(TAG, "notifiying everyone that we're not accepting UDP streaming at this time");
                    for (auto& kv : _connections)
                    {
                        IConnection* c = kv.second;
                        if (!c->isUdpStreamingEnabled())
                            continue;
                        sendHeaderOnlyMessage(c, ProtocolUtils::disableUdpStreaming);
                        c->clearUdpStreamingRemote();
                        _udpSessions.forget(kv.first);
                        // The id is kept and not the pointer, as the connection may close before
                        // the reopening task runs. forgetUdpMediaSession() then takes the id out
                        // of the set again.
                        _udpReannounce.insert(kv.first);
                    }
                },
                TaskExecutor::QF_NORMAL_PRIORITY, 0, -1))
        {
            LOG_F(TAG, "TaskExecutor enqueue failure for onUdpMediaSocketEvent()");
        }
        if (!_te.submit(
                "onUdpMediaSocketEvent",
                [this]() {
                    LOG_I(TAG, "reopening udp streaming socket");
                    closeUdpStreamingSocket();
                    // If the reopening fails, openUdpStreamingSocket() has already cleared
                    // enabled. The set is emptied because nobody will be announced.
                    if (!openUdpStreamingSocket())
                    {
                        _udpReannounce.clear();
                        return;
                    }
                    std::set<uint64_t> again;
                    // The swap leaves the member empty before the announcements begin, so the ids
                    // noted for this failure are not used again for a later one.
                    again.swap(_udpReannounce);
                    for (auto& kv : _connections)
                    {
                        // A connection that was on UDP is announced even without its support mark.
                        // If 7 was on UDP and has no mark it is announced with true; 8, neither on
                        // UDP nor marked, is skipped; 9, marked but not yet on UDP, is announced
                        // with false.
                        bool wasOnUdp = again.count(kv.first) != 0;
                        if (wasOnUdp || kv.second->isUdpStreamingSupported())
                            announceUdpMedia(kv.first, wasOnUdp);
                    }
                },
                TaskExecutor::QF_NORMAL_PRIORITY, 0, -1))
        {
            LOG_F(TAG, "TaskExecutor enqueue failure for onUdpMediaSocketEvent()");
        }
        return;
    }

    if (g_ignoreUdpTraffic)
    {
        LOG_D(TAG, "cb_udpMediaSocket: bytesRead=%zd but ignoring traffic", n);
        return;
    }
    // readBuffer is overwritten by the next read, so the n bytes are copied before they cross to
    // the queue.
    ReferencedBuffer* rb = _inboundPacketBufferPool.allocate(u.readBuffer, static_cast<size_t>(n));
    if (rb == nullptr)
    {
        LOG_E(TAG, "cb_udpMediaSocket: bytesRead=%zd but failed to allocate a refbuf of %zu bytes [1]", n,
              static_cast<size_t>(n));
        return;
    }
    rb->attach(reinterpret_cast<const uint8_t*>(&src), sizeof(src));
    // The task takes over the buffer's reference, and processUdpMediaDatagram() releases it on
    // each of its ways out. When the submit is refused the lambda never runs, so the reference has
    // to be released here or the buffer would leak.
    if (!_te.submit(
            "onUdpMediaSocketEvent", [this, rb, sock]() { processUdpMediaDatagram(rb, sock); },
            TaskExecutor::QF_ALLOW_DROP, 0, OPS_BUCKET_STREAMS_AND_MEDIA))
    {
        rb->__release_a_reference();
    }
}

// ---- the datagram task ("kxMainQ") ------------------------------------------------------------------

void Kestrix::processUdpMediaDatagram(ReferencedBuffer* rb, int sock)
{
    // The caller's reference to rb ends here, so a new early return needs its own release. The
    // checks run from the outside in: first the datagram must open under a session, then that
    // session must still have a connection, and only then do counters and state change.
    const size_t bytesRead = rb->getSize();
    sockaddr_storage src;
    memset(&src, 0, sizeof(src));
    // A missing or shorter attachment leaves src all zero, which is an address of no family,
    // instead of reading past the attachment.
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
        rb->__release_a_reference();
        return;
    }

    auto it = _connections.find(d.sessionId);
    if (it == _connections.end())
    {
        LOG_W(TAG, "cb_udpMediaSocket: bytesRead=%zd but session/connection ID %llu not found", bytesRead,
              static_cast<unsigned long long>(d.sessionId));
        // The session has outlived its connection, so it is dropped from the table here.
        _udpSessions.forget(d.sessionId);
        rb->__release_a_reference();
        return;
    }
    IConnection* c = it->second;

    _rxPackets++;
    // Received bytes count the opened content, while forwardToUdpClient() counts the sealed size
    // it sends, so the two totals do not measure the same thing.
    _rxBytes += d.contentSize;
    c->setLastRxUdpPacketCtr(d.ctr);
    if (d.bound)
        c->setUdpStreamingRemote(&src);
    // Zero means that nothing has arrived since the last announcement, as announceUdpMedia() sets
    // it back. The enabling message thus goes out with the first accepted datagram of each key,
    // and the test has to come before the time is stored below.
    if (c->getUdpStreamingLastPacketReceived() == 0)
        sendHeaderOnlyMessage(c, ProtocolUtils::enableUdpStreaming);
    c->setUdpStreamingLastPacketReceived(Utils::getTickMs());

    sockaddr_storage to;
    // The reply goes to the address held for the session, not to the one this datagram happened to
    // come from.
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
    rb->__release_a_reference();
}

// Sends the keep-alive's content back unchanged, sealed under the response op, on the socket the
// request came in on. A failure is logged and goes no further: the caller gets no result and the
// session stays as it is.
void Kestrix::sendUdpKeepaliveReply(IConnection* c, int sock, const uint8_t* content, size_t contentSize,
                                    const sockaddr_storage& to, socklen_t toSize)
{
    const unsigned long long ci = static_cast<unsigned long long>(c->getId());
    if (toSize == 0 || (to.ss_family != AF_INET && to.ss_family != AF_INET6))
    {
        LOG_W(TAG, "invalid destination address family for keepalive from ci=%llu", ci);
        return;
    }
    // The content lives in the session table's work area, which sealing does not touch.
    size_t n = _udpSessions.seal(c->getId(), ProtocolUtils::SKU_OP_KEEPALIVE_RESPONSE, content, contentSize, _udpOutput);
    c->setLastTxUdpPacketCtr(_udpSessions.getLastTxCtr(c->getId()));
    // A seal result of 0 means there is nothing to send, and the short circuit then keeps sendto()
    // from being called. A partly sent datagram counts as a failure too.
    if (n == 0 ||
        sendto(sock, _udpOutput.getBuffer(), n, 0, reinterpret_cast<const sockaddr*>(&to), toSize) !=
            static_cast<ssize_t>(n))
    {
        LOG_W(TAG, "[2] sendto() failed for keepalive response to ci=%llu", ci);
    }
}

// Content from the engine: one whole stream message, op, transaction and payload size little-endian,
// the token big-endian. Anything else is dropped, as a TLS link would drop it.
void Kestrix::handleUdpMediaData(IConnection* c, const uint8_t* content, size_t contentSize)
{
    // The header is decoded into h and later written over the wire form at the start of the copy,
    // so forwarding sees its fields in host order. That copy relies on the reader having refused
    // content shorter than a header.
    ProtocolUtils::ProtocolHeader_t h;
    if (!UdpMediaSessions::readStreamMessageFromEngine(content, contentSize, h))
    {
        _udpMediaDrops++;
        return;
    }
    ReferencedBuffer* msg = _bufferPool->allocate(content, contentSize);
    if (msg == nullptr)
    {
        _udpMediaDrops++;
        return;
    }
    memcpy(msg->getBuffer(), &h, sizeof(h));
    // Forwarding takes the buffer's reference.
    internal_onForwardStreamMessage(fsClient, c->getId(), msg, c->isAPeer(), c->isPeerDomainLeaf(), 0);
}

// ---- announcements ----------------------------------------------------------------------------------

void Kestrix::sendServerMediaStreamingInfo(uint64_t connectionId)
{
    // Only enabled is tested here. Whether the socket is open is left to announceUdpMedia(), since
    // it can close or reopen before the task runs.
    if (!_udpStreamingInfo.enabled)
        return;
    // The task carries the id and looks the connection up again, because the connection may be
    // gone by then.
    if (!_te.submit(
            "sendServerMediaStreamingInfo",
            [this, connectionId]() {
                _te.addToCounter(qocConnection, 1);
                announceUdpMedia(connectionId, false);
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, OPS_BUCKET_CONNECTIONS))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for sendServerMediaStreamingInfo()");
    }
}

// Gives a connection a new session and tells the client its key, the address to send to and the
// keep-alive interval. It uses _connections and the session table and so belongs on the queue.
// evenIfNotMarked skips only the support test; a closed media path still stops the announcement.
void Kestrix::announceUdpMedia(uint64_t connectionId, bool evenIfNotMarked)
{
    auto it = _connections.find(connectionId);
    if (it == _connections.end())
        return;
    IConnection* c = it->second;
    if (!evenIfNotMarked && !c->isUdpStreamingSupported())
    {
        LOG_D(TAG, "sendServerMediaStreamingInfo(%llu) not sent as far-end does not support UDP streaming",
              static_cast<unsigned long long>(connectionId));
        return;
    }
    if (!_udpStreamingInfo.enabled || !_udpStreamingInfo.isAvailable)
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
    // Besides clearing an old time, this arms processUdpMediaDatagram() to send the enabling
    // message again on the first datagram under the new key.
    c->setUdpStreamingLastPacketReceived(0);

    const ConfigurationObjects::KestrixUdpStreaming& us = _configuration.udpStreaming;
    ProtocolUtils::OutboundMessage msg(_bufferPool, c, ProtocolUtils::serverMediaStreamingInfo);
    msg.put("cryptoType", static_cast<uint32_t>(_udpSessions.getCryptoType()));
    msg.put("sessionId", static_cast<uint64_t>(connectionId));
    msg.put("lastCtr", static_cast<uint32_t>(0));
    msg.put("streamingPwd", a.streamingPwd.c_str());
    msg.put("bytesInIvField", static_cast<uint32_t>(a.bytesInIvField));
    // The client is told the external address of the family it connected with: one connected over
    // IPv4 gets us.ipv4.external. For any other family the message goes out without address and
    // port.
    const ConfigurationObjects::KestrixUdpStreamingIpvX* ipvx = nullptr;
    if (c->getIpFamily() == AF_INET)
        ipvx = &us.ipv4;
    else if (c->getIpFamily() == AF_INET6)
        ipvx = &us.ipv6;
    if (ipvx != nullptr)
    {
        msg.put("address", ipvx->external.address.c_str());
        msg.put("port", static_cast<uint16_t>(ipvx->external.port));
    }
    msg.put("keepaliveIntervalSecs", static_cast<uint16_t>(_udpStreamingInfo.keepaliveIntervalSecs));
    // The password is wiped before send(), so put() must have taken over its text by now; a
    // message that only kept the pointer would send zeros.
    std::fill(a.streamingPwd.begin(), a.streamingPwd.end(), '\0');
    LOG_D(TAG, "sendServerMediaStreamingInfo(%llu)", static_cast<unsigned long long>(connectionId));
    size_t n = msg.send(0);
    if (n > 0)
    {
        _txPackets++;
        _txBytes += n;
    }
}

// The id is removed from both places, so a later connection under the same id is not treated as
// one that was on UDP before a failure.
void Kestrix::forgetUdpMediaSession(uint64_t connectionId)
{
    _udpSessions.forget(connectionId);
    _udpReannounce.erase(connectionId);
}

// Keeps the session table from outgrowing the connections. With 5 connections and 4 sessions
// nothing is searched, while with 6 sessions at least one has no connection and the ids are
// checked. The loop removes entries as it goes, so ids() has to yield a list of its own.
void Kestrix::pruneUdpMediaSessions()
{
    if (_udpSessions.size() <= _connections.size())
        return;
    for (uint64_t id : _udpSessions.ids())
        if (_connections.find(id) == _connections.end())
            _udpSessions.forget(id);
}

// Serves messages whose op code says everything, such as switching UDP streaming on or off. They
// are counted as sent only when the link took some bytes.
void Kestrix::sendHeaderOnlyMessage(IConnection* c, ProtocolUtils::OpCode_t op)
{
    ProtocolUtils::OutboundMessage msg(_bufferPool, c, op);
    size_t n = msg.send(0);
    if (n > 0)
    {
        _txPackets++;
        _txBytes += n;
    }
}

// ---- the UDP step of forwarding ("kxMainQ") -----------------------------------------------------------

bool Kestrix::isUdpMediaPathAvailable()
{
    // The two flags fail for different reasons: enabled is cleared when an open fails, while
    // isAvailable also drops during the time between a read failure and the reopening.
    return _udpStreamingInfo.enabled && _udpStreamingInfo.isAvailable;
}

// Every client has its own key, so nothing is shared between the datagrams of one message.
void Kestrix::prepareUdpForwarding(ReferencedBuffer* /*rb*/)
{
}

// A bound session stands for the announcement: a link announced again after a socket failure has
// lost its hello's mark but takes media over UDP all the same once it enables it.
bool Kestrix::isClientServedByUdp(IConnection* c)
{
    // The plain flags come first, so the session table is consulted only for a link that has
    // passed them.
    return isUdpMediaPathAvailable() && c->isUdpStreamingEnabled() && c->hasRemoteAddress() &&
           _udpSessions.isBound(c->getId());
}

// Sends one message to one client and returns true only if the whole datagram was taken. It does
// not release rb, so the caller can pass the same buffer for the next client. The sealed form is
// written to _udpOutput, which keep-alive replies use as well, so the two must not run at the same
// time.
bool Kestrix::forwardToUdpClient(IConnection* c, ReferencedBuffer* rb)
{
    sockaddr_storage to;
    socklen_t toSize = _udpSessions.getAddress(c->getId(), to);
    // Without a known address nothing is sealed, and n stays 0, which the test below treats like a
    // failed send.
    size_t n = (toSize == 0) ? 0
                             : _udpSessions.seal(c->getId(), ProtocolUtils::SKU_OP_NONE, rb->getBuffer(), rb->getSize(),
                                                 _udpOutput);
    // Stored before the send, so the connection shows the counter of the last sealed datagram even
    // if sendto() then fails.
    c->setLastTxUdpPacketCtr(_udpSessions.getLastTxCtr(c->getId()));
    if (n == 0 || sendto(_udpStreamingInfo.socket, _udpOutput.getBuffer(), n, 0, reinterpret_cast<const sockaddr*>(&to),
                         toSize) != static_cast<ssize_t>(n))
    {
        LOG_E(TAG, "[1] sendto() failed for streamed udp packet to ci=%llu",
              static_cast<unsigned long long>(c->getId()));
        return false;
    }
    _txPackets++;
    _txBytes += n;
    return true;
}
