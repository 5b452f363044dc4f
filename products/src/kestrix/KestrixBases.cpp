/*
 * Runs the libevent loops that carry the server's sockets and admits new client connections onto
 * them. start_bases makes one base and one thread per I/O pool, plus a separate handshake loop
 * when its base can be made, and stop_bases ends and frees them in the reverse sense: signal,
 * join, then free. An accepted descriptor travels from the listener callback to a task on the main
 * queue, where the limits are checked, a base is assigned, and the connection is started and
 * entered in the table. The base array, its count and the handshake base are shared between
 * threads under bases_lock.
 */
#include "Connection.h"
#include "Kestrix.h"

#include "Log.h"
#include "Platform.h"
#include "ProtocolUtils.h"
#include "UtilsNet.h"

#include <event2/event.h>
#include <event2/listener.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace
{
    const char* const TAG = "Kestrix";
    constexpr int HANDSHAKE_THREAD_NICE = 10;
}

// A second call while the bases exist changes nothing and returns true. A failed call leaves no
// bases published, so it can be tried again.
bool Kestrix::start_bases()
{
    std::lock_guard<std::mutex> g(bases_lock);
    if (bases != nullptr)
    {
        return true;
    }
    // A pool count of zero or less still gives one I/O loop.
    int count = _configuration.ioPools > 0 ? _configuration.ioPools : 1;
    BaseTracker* made = new BaseTracker[count];
    for (int i = 0; i < count; i++)
    {
        made[i].index = i;
        made[i].num_fds = 0;
        made[i].base = event_base_new();
        if (made[i].base == nullptr)
        {
            // A base that cannot be made fails the start; the process (or its Java host) lives on.
            printf("Couldn't open event base\n");
            // Only the bases before the failed one exist: a failure at index 2 frees 0 and 1. No
            // events or threads have been made yet, so nothing else needs undoing.
            for (int j = 0; j < i; j++)
            {
                event_base_free(made[j].base);
            }
            delete[] made;
            return false;
        }
    }
    // SIGHUP is ignored by the process; the loops end only when the server stops them. The stop
    // is an event made active on each base: a loop break asked for before the thread has entered
    // its loop would be forgotten when the loop starts, and the stop would wait for ever.
    for (int i = 0; i < count; i++)
    {
        // The event has no descriptor and is never added, so it fires only when stop_bases
        // activates it by hand.
        made[i].evstop = event_new(made[i].base, -1, 0, &Kestrix::stop_cb, made[i].base);
    }
    bases = made;
    _basesCount = count;
    for (int i = 0; i < count; i++)
    {
        event_base* eb = bases[i].base;
        // The thread gets its own copy of the base pointer, so it never reads the shared array or
        // needs the lock.
        bases[i].threadHandle = std::thread([eb]() { theThread(eb); });
    }
    // Without a handshake thread the links make their handshakes on their own I/O threads.
    _handshakeBase.base = event_base_new();
    if (_handshakeBase.base != nullptr)
    {
        _handshakeBase.evstop = event_new(_handshakeBase.base, -1, 0, &Kestrix::stop_cb, _handshakeBase.base);
        event_base* eb = _handshakeBase.base;
        _handshakeBase.threadHandle = std::thread([eb]() { handshakeThread(eb); });
    }
    return true;
}

// Must not be called from one of the loop threads, since it joins them. Without bases it returns
// at once.
void Kestrix::stop_bases()
{
    BaseTracker* gone = nullptr;
    int count = 0;
    {
        std::lock_guard<std::mutex> g(bases_lock);
        if (bases == nullptr)
        {
            return;
        }
        for (int i = 0; i < _basesCount; i++)
        {
            if (bases[i].evstop != nullptr)
            {
                event_active(bases[i].evstop, 0, 0);
            }
            else
            {
                event_base_loopbreak(bases[i].base);
            }
        }
        // The lock is let go before the joins. A callback still running in a loop may be waiting
        // for it in assignBase or getHandshakeBase, and holding it here would keep that thread
        // from ever ending.
        gone = bases;
        count = _basesCount;
        if (_handshakeBase.evstop != nullptr)
        {
            event_active(_handshakeBase.evstop, 0, 0);
        }
    }
    if (_handshakeBase.threadHandle.joinable())
    {
        _handshakeBase.threadHandle.join();
    }
    for (int i = 0; i < count; i++)
    {
        if (gone[i].threadHandle.joinable())
        {
            gone[i].threadHandle.join();
        }
    }
    // An event has to be freed before the base it belongs to, and with the I/O threads joined its
    // callback can no longer be running.
    if (_udpStreamingInfo.evEvent != nullptr)
    {
        event_free(_udpStreamingInfo.evEvent);
        _udpStreamingInfo.evEvent = nullptr;
    }
    std::lock_guard<std::mutex> g(bases_lock);
    for (int i = 0; i < count; i++)
    {
        if (gone[i].evstop != nullptr)
        {
            event_free(gone[i].evstop);
        }
        event_base_free(gone[i].base);
    }
    delete[] gone;
    bases = nullptr;
    _basesCount = 0;
    if (_handshakeBase.evstop != nullptr)
    {
        event_free(_handshakeBase.evstop);
        _handshakeBase.evstop = nullptr;
    }
    if (_handshakeBase.base != nullptr)
    {
        event_base_free(_handshakeBase.base);
        _handshakeBase.base = nullptr;
    }
}

// Picks the base with the lowest num_fds and counts the new user at once, under the same lock, so
// that simultaneous callers spread out. Ties go to the lowest index: counts of 3, 1, 1 choose
// index 1 and become 3, 2, 1, and the next call chooses index 2. Returns null when no bases are
// running.
event_base* Kestrix::assignBase()
{
    std::lock_guard<std::mutex> g(bases_lock);
    if (bases == nullptr || _basesCount < 1)
    {
        return nullptr;
    }
    int best = 0;
    for (int i = 1; i < _basesCount; i++)
    {
        if (bases[i].num_fds < bases[best].num_fds)
        {
            best = i;
        }
    }
    bases[best].num_fds++;
    return bases[best].base;
}

// Null before the start, after the stop, and when the handshake base could not be made.
event_base* Kestrix::getHandshakeBase()
{
    std::lock_guard<std::mutex> g(bases_lock);
    return _handshakeBase.base;
}

int Kestrix::getBaseCount()
{
    std::lock_guard<std::mutex> g(bases_lock);
    return _basesCount;
}

void Kestrix::theThread(event_base* eb)
{
    char name[64];
    snprintf(name, sizeof(name), "iod-%p", (void*)eb);
    PlatformSetThreadName(name);
    LOG_D(TAG, "starting i/o event loop for %p", (void*)eb);
    // Without this flag the loop would return as soon as no event was pending, which is the case
    // for a new base that has no sockets yet.
    event_base_loop(eb, EVLOOP_NO_EXIT_ON_EMPTY);
    LOG_D(TAG, "ended i/o event loop for %p", (void*)eb);
}

// On Linux, setpriority with a thread id changes that thread alone, so the I/O threads keep their
// own priority.
void Kestrix::handshakeThread(event_base* eb)
{
    PlatformSetThreadName("kxHandshake");
    // Handshakes yield the CPU to forwarding; a failure leaves the thread at the I/O threads' priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), HANDSHAKE_THREAD_NICE);
    event_base_loop(eb, EVLOOP_NO_EXIT_ON_EMPTY);
}

void Kestrix::stop_cb(int /*fd*/, short /*what*/, void* arg)
{
    event_base_loopbreak(static_cast<event_base*>(arg));
}

// Unlike the break in stop_cb, which ends the loop after the current callback, this exit lets the
// callbacks already active run first.
void Kestrix::signal_cb(int /*fd*/, short /*what*/, void* arg)
{
    LOG_D(TAG, "signal_cb");
    event_base_loopexit(static_cast<event_base*>(arg), nullptr);
}

void Kestrix::cb_OnAccept(evconnlistener* /*listener*/, int fd, sockaddr* /*address*/, int /*socklen*/, void* ctx)
{
    static_cast<Kestrix*>(ctx)->processIncomingConnection(fd);
}

void Kestrix::processIncomingConnection(int sd)
{
    // The task owns the descriptor once it is queued. When the queue refuses it, nobody else will
    // close it, so it is closed here.
    if (!_te.submit(
            "processIncomingConnection", [this, sd]() { internal_processIncomingConnection(sd, nullptr, 0); },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, OPS_BUCKET_CONNECTIONS))
    {
        ::close(sd);
    }
}

// Checks CPU, then the two queue depths, then the number of connections; the first limit reached
// denies. Reaching a threshold is enough, it need not be exceeded.
bool Kestrix::canNewClientConnectionBeAcceptedDueToLimits(IConnection* beingJudged)
{
    const auto& lim = _configuration.limits;
    double cpu = _processMonitor.getSystemCpuPercentageUse();
    if (cpu >= static_cast<double>(lim.denyNewConnectionCpuThreshold))
    {
        LOG_W(TAG, "cannot accept incoming connection: cpu of %.2f%% exceeds threshold of %.2f%%", cpu,
              static_cast<double>(lim.denyNewConnectionCpuThreshold));
        return false;
    }
    TaskExecutor::Stats_t st;
    _te.getStats(&st);
    if (st.lowPriorityDepth >= lim.lowPriorityQueueThreshold)
    {
        LOG_W(TAG, "cannot accept incoming connection: queue low priority depth of %llu exceeds threshold of %llu",
              (unsigned long long)st.lowPriorityDepth, (unsigned long long)lim.lowPriorityQueueThreshold);
        return false;
    }
    if (st.normalPriorityDepth >= lim.normalPriorityQueueThreshold)
    {
        LOG_W(TAG,
              "cannot accept incoming connection: queue normal priority depth of %llu exceeds threshold of %llu",
              (unsigned long long)st.normalPriorityDepth, (unsigned long long)lim.normalPriorityQueueThreshold);
        return false;
    }
    // Clients and peers share one total, and only a sum of zero turns the check off. With 100
    // clients and 20 peers allowed, a table of 120 denies a newcomer, while a connection already
    // in that table is weighed against the other 119 and passes.
    size_t maxConnections = static_cast<size_t>(lim.maxClients) + static_cast<size_t>(lim.maxPeers);
    if (maxConnections != 0)
    {
        // The connection being judged is not one of those it competes with.
        size_t count = _connections.size();
        if (beingJudged != nullptr && _connections.count(beingJudged->getId()) != 0 && count > 0)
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

// Returns the started connection, or null when it was denied, in which case the descriptor has
// been closed. A negative sd makes a connection without a socket: it gets no TLS context and takes
// no place on an I/O base.
IConnection* Kestrix::internal_processIncomingConnection(int sd, const uint8_t* clientAuthMaterial, size_t caumSz)
{
    _te.addToCounter(qocConnection, 1);

    if (!canNewClientConnectionBeAcceptedDueToLimits())
    {
        _deniedConnections++;
        LOG_W(TAG, "client connection request denied due to limits");
        if (sd >= 0) ::close(sd);
        return nullptr;
    }

    _linkGraphNeedsUpdating = true;
    _routeMapNeedsUpdating = true;
    // Counted before the start is tried, so a connection whose start fails appears in both the
    // total and the denied count.
    _totalConnections++;
    uint64_t id = ++_nextConnectionId;

    // Descriptor 0 is a socket like any other.
    bool haveSocket = (sd >= 0);
    if (haveSocket)
    {
        Utils::setSocketTransmitPriority(sd, _configuration.tcpTxOptions.priority, 0, 0, 0);
        LOG_D(TAG, "new connection from %s", Utils::getSocketPeerAddressAndPort(sd).c_str());
    }

    Connection* c = new Connection(haveSocket ? getSslCtxForForName("*") : nullptr, id, haveSocket ? sd : -1, this,
                                   haveSocket ? assignBase() : nullptr);
    // Material given by the host is challenged from here. A link asked to prove itself after its
    // handshake challenges with its session's own material, from its I/O thread, which may already
    // have done so before start returns.
    const bool challengeHere =
        clientAuthMaterial != nullptr && caumSz != 0 && !_configuration.requireClientAuthentication;
    if (clientAuthMaterial != nullptr && caumSz != 0)
    {
        c->setClientAuthMaterial(clientAuthMaterial, caumSz);
    }
    c->setType(IConnection::ctClient);
    c->setChallengeAfterHandshake(_configuration.requireClientAuthentication);
    c->setVerifyPeer(_configuration.tls.verifyPeers);
    c->setAllowTraffic(true);
    // Everything above is set before this call because the I/O thread may use the connection as
    // soon as it starts.
    if (!c->start())
    {
        _deniedConnections++;
        LOG_W(TAG, "client connection request denied due to connection start failure");
        c->stop();
        c->__release_a_reference();
        if (haveSocket) ::close(sd);
        return nullptr;
    }

    // Only a started connection enters the table, so the failure path above has no entry to
    // remove.
    _connections[id] = c;

    if (challengeHere)
    {
        static const char* hex = "0123456789ABCDEF";
        std::string material;
        const uint8_t* m = c->getClientAuthMaterialBuffer();
        for (size_t i = 0; i < c->getClientAuthMaterialSize(); i++)
        {
            // Each byte becomes two uppercase digits, high half first: 0x3F gives "3F".
            material += hex[m[i] >> 4];
            material += hex[m[i] & 0x0F];
        }
        ProtocolUtils::OutboundMessage msg(_bufferPool, c, ProtocolUtils::peerAuth_Request);
        msg.put("material", material.c_str());
        size_t sent = msg.send(0);
        // A send that reports zero bytes leaves both transmit counters alone, and the connection
        // is still returned.
        if (sent > 0)
        {
            _txPackets++;
            _txBytes += sent;
        }
    }
    return c;
}
