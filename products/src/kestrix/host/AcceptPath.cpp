/*
 * Carries an accepted socket from the listener to a running, listed link. The listener's callback
 * only queues a task; on the main queue that task checks the limits, then creates, sets up, starts
 * and lists the Connection, in that order. Whoever holds the descriptor when a step refuses must
 * close it, since nothing else knows of it yet. The same path also takes a negative descriptor,
 * for a link without a socket, and authentication material handed in by the host.
 */
#include "AcceptPath.h"

#include "Kestrix.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "QueueAssert.h"
#include "UtilsClock.h"
#include "UtilsNet.h"
#include "UtilsText.h"
#include "links/Connection.h"

#include <event2/listener.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{
    const char* const TAG = "Kestrix";
}

AcceptPath::~AcceptPath()
{
    close();
}

bool AcceptPath::listen(event_base* base, const sockaddr* address, socklen_t addressLen, int backlog)
{
    // The listener keeps this as its callback context, so it must not outlive the object; the
    // destructor sees to that. LEV_OPT_CLOSE_ON_FREE ties the listening descriptor to the
    // listener, so close() needs no separate close of it, and LEV_OPT_THREADSAFE allows freeing it
    // from a thread other than the loop's.
    _listener = evconnlistener_new_bind(base, cb_OnAccept, this,
                                        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_THREADSAFE, backlog,
                                        address, static_cast<int>(addressLen));
    if (_listener == nullptr)
    {
        // Saved first, because strerror and the logging may change errno.
        int e = errno;
        const char* text = strerror(e);
        LOG_F(TAG, "evconnlistener_new_bind() for port %d failed err=%d (%s)", _kx.getConfiguration().listenPort, e,
              text ? text : "unknown error");
        return false;
    }
    return true;
}

void AcceptPath::close()
{
    if (_listener != nullptr)
    {
        // Resetting the pointer lets the destructor call close() again after an explicit one.
        evconnlistener_free(_listener);
        _listener = nullptr;
    }
}

void AcceptPath::cb_OnAccept(evconnlistener* /*listener*/, int fd, sockaddr* /*address*/, int /*socklen*/, void* ctx)
{
    static_cast<AcceptPath*>(ctx)->processIncomingConnection(fd);
}

void AcceptPath::processIncomingConnection(int sd)
{
    // The task carries the bare descriptor. If the queue does not take it, nobody else will close
    // the socket, so it is closed here; the :: picks the system call over the member close().
    if (!_kx.getMainQueue().submit(
            "processIncomingConnection", [this, sd]() { internal_processIncomingConnection(sd, nullptr, 0); },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_CONNECTIONS))
    {
        ::close(sd);
    }
}

// The tests run from CPU to queue depths to link count, and the first that fails decides. Every
// threshold is inclusive: with a CPU threshold of 80, a reading of 80.0 refuses and 79.9 goes on.
// A depth threshold of 0 refuses everything, since an empty queue already meets it, whereas a link
// limit of 0 means no limit.
bool AcceptPath::canNewClientConnectionBeAcceptedDueToLimits(IConnection* beingJudged)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    const auto& lim = _kx.getConfiguration().limits;
    double cpu = _kx.processMonitor().getSystemCpuPercentageUse();
    if (cpu >= static_cast<double>(lim.denyNewConnectionCpuThreshold))
    {
        // Every refused client would log; while the refusal lasts, once per interval says enough.
        uint64_t heldBack = 0;
        // Only the log line is throttled; the link is refused whether or not the warning is
        // admitted.
        if (_cpuRefusalWarnings.admit(Utils::getTickMs(), heldBack))
        {
            char since[96] = "";
            if (heldBack > 0)
            {
                snprintf(since, sizeof(since), " (%llu more held back since the last one)",
                         static_cast<unsigned long long>(heldBack));
            }
            LOG_W(TAG,
                  "refusing new connections: machine cpu use of %.2f%% is at or above "
                  "limits.denyNewConnectionCpuThreshold (%.2f%%); raise that setting on a shared machine%s",
                  cpu, static_cast<double>(lim.denyNewConnectionCpuThreshold), since);
        }
        return false;
    }
    TaskExecutor::Stats_t st;
    _kx.getMainQueue().getStats(&st);
    if (st.lowPriorityDepth >= lim.lowPriorityQueueThreshold)
    {
        LOG_W(TAG, "cannot accept incoming connection: queue low priority depth of %llu exceeds threshold of %llu",
              (unsigned long long)st.lowPriorityDepth, (unsigned long long)lim.lowPriorityQueueThreshold);
        return false;
    }
    if (st.normalPriorityDepth >= lim.normalPriorityQueueThreshold)
    {
        LOG_W(TAG, "cannot accept incoming connection: queue normal priority depth of %llu exceeds threshold of %llu",
              (unsigned long long)st.normalPriorityDepth, (unsigned long long)lim.normalPriorityQueueThreshold);
        return false;
    }
    // Clients and peers share one cap: maxClients 100 and maxPeers 20 admit 120 links of whatever
    // kind. Each value is widened before adding, so the sum is made in size_t.
    size_t maxConnections = static_cast<size_t>(lim.maxClients) + static_cast<size_t>(lim.maxPeers);
    if (maxConnections != 0)
    {
        // The connection being judged is not one of those it competes with.
        const ConnectionTable& connections = _kx.connections();
        size_t count = connections.size();
        // Subtracted only if the table really lists the link. With a cap of 120 and 120 listed, a
        // listed link is judged against 119 and passes, while a new one meets 120 and is refused.
        // The count > 0 test keeps the unsigned count from wrapping.
        if (beingJudged != nullptr && connections.find(beingJudged->getId()) != nullptr && count > 0)
        {
            count--;
        }
        if (count >= maxConnections)
        {
            LOG_W(TAG, "cannot accept incoming connection: maximum connections of %zu meets or exceeds threshold of %zu",
                  count, maxConnections);
            return false;
        }
    }
    return true;
}

IConnection* AcceptPath::internal_processIncomingConnection(int sd, const uint8_t* clientAuthMaterial, size_t caumSz)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
    RelayCounters& counters = _kx.counters();
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();

    // No link exists yet, so nothing is passed to be left out of the count.
    if (!canNewClientConnectionBeAcceptedDueToLimits())
    {
        counters.deniedConnections++;
        LOG_W(TAG, "client connection request denied due to limits");
        if (sd >= 0) ::close(sd);
        return nullptr;
    }

    _kx.reportsNeedRedrawing();
    // Counted after the limits, so a link refused by them appears only in deniedConnections.
    counters.totalConnections++;
    uint64_t id = _kx.connections().nextId();

    // Descriptor 0 is a socket like any other.
    bool haveSocket = (sd >= 0);
    if (haveSocket)
    {
        Utils::setSocketTransmitPriority(sd, cfg.tcpTxOptions.priority, 0, 0, 0);
        LOG_D(TAG, "new connection from %s", Utils::getSocketPeerAddressAndPort(sd).c_str());
    }

    // Without a socket the link gets no TLS context, descriptor -1 and no loop. assignBase() is
    // called only for a real socket because each call raises the chosen loop's load count, which
    // is never lowered.
    RefPtr<Connection> c = Connection::create(haveSocket ? _kx.tls().getSslCtxForForName("*") : nullptr, id,
                                              haveSocket ? sd : -1, &_kx,
                                              haveSocket ? _kx.bases().assignBase() : nullptr);
    // Material given by the host is challenged from here. A link asked to prove itself after its
    // handshake challenges with its session's own material, from its I/O thread, which may already
    // have done so before start returns.
    const bool challengeHere = clientAuthMaterial != nullptr && caumSz != 0 && !cfg.requireClientAuthentication;
    if (clientAuthMaterial != nullptr && caumSz != 0)
    {
        c->setClientAuthMaterial(clientAuthMaterial, caumSz);
    }
    c->setType(IConnection::ctClient);
    // Known from the accept on: a link graph written before the handshake ends names the client.
    if (haveSocket)
    {
        c->updateRemoteConnectedAddress(sd);
    }
    // These settings have to precede start(), after which the I/O thread may already be using
    // them.
    c->setChallengeAfterHandshake(cfg.requireClientAuthentication);
    c->setVerifyPeer(cfg.tls.verifyPeers);
    c->setAllowTraffic(true);
    // The attempt is already in totalConnections, so a failed start shows in both counters. The
    // link was not listed yet, so there is no table entry to take back.
    if (!c->start())
    {
        counters.deniedConnections++;
        LOG_W(TAG, "client connection request denied due to connection start failure");
        c->stop();
        if (haveSocket) ::close(sd);
        return nullptr;
    }

    // The local reference ends with this method; the raw pointer returned relies on the table's
    // entry to keep the link alive.
    _kx.connections().put(id, RefPtr<IConnection>(c.get()));
    if (challengeHere)
    {
        sendChallenge(c.get());
    }
    return c.get();
}

void AcceptPath::sendChallenge(IConnection* c)
{
    // The message field holds text, so the raw bytes go out as hex, two digits each: 32 bytes
    // become 64 characters.
    std::string material = Utils::bytesToHexString(c->getClientAuthMaterialBuffer(), c->getClientAuthMaterialSize());
    ProtocolUtils::OutboundMessage msg(_kx.getBufferPool(), c, ProtocolUtils::peerAuth_Request);
    msg.put("material", material.c_str());
    size_t sent = msg.send(0);
    if (sent > 0)
    {
        _kx.counters().sent(sent);
    }
}
