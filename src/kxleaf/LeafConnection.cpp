/*
 * Runs the link's connection on one thread, as a loop of attempts that lasts until the link is
 * stopped. One cycle clears the old state, picks a relay, waits for the network and any pause,
 * builds a TLS context, connects, shakes hands, upgrades to WebSocket where the relay entry asks
 * for it, and then reads frames until the link ends. A step that fails returns early and leaves
 * the length of the next pause in _reconnectAttemptSleepMs, which the next cycle sleeps off.
 * Stream and transaction state is touched only in tasks handed to _te, and frames are posted there
 * too. The TLS session is shared with _tcpSslWriter, so reads and writes on it go through that
 * writer's lock.
 */
#include "Leaf.h"

#include "AsyncAddressResolver.h"
#include "Crypto.h"
#include "CryptoCertificates.h"
#include "CryptoTls.h"
#include "Log.h"
#include "Platform.h"
#include "ProtocolUtils.h"
#include "RefPtr.h"
#include "RelayFrameReader.h"
#include "TlsSessionIo.h"
#include "TlsSocketBio.h"
#include "UtilsClock.h"
#include "UtilsHttp.h"
#include "UtilsNet.h"
#include "WebSocketUpgradeReader.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{
    constexpr const char* TAG = "Leaf";

    // Holds one whole frame in readTlsLoop, header and payload together, so a frame's payload must
    // not exceed this size less HEADER_SIZE.
    constexpr size_t RECEIVE_BUFFER_SIZE = 32768;
    // Longest single wait before the stop flag and the network are looked at again, so a stop is
    // noticed within about a tenth of a second even where nothing wakes the wait.
    constexpr int WAIT_SLICE_MS = 100;
    // The count is raised before it is compared, so three redirects are followed and the fourth
    // fails the upgrade. runLink sets the count back to 0.
    constexpr int MAX_REDIRECTS_IN_A_ROW = 3;
    constexpr const char* LINK_SUBPROTOCOL = "qmx-kestrix-v1";

    void sleepMs(int ms)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    // URL schemes are case-insensitive, so "WSS" and "wss" must compare equal in the redirect
    // check. The lambda takes unsigned char because tolower is undefined for a negative char.
    std::string lowerCaseScheme(std::string s)
    {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    }

    bool isIpLiteral(const std::string& s)
    {
        in6_addr a6;
        in_addr a4;
        return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
    }

    // The text of the alert the far end sent, when the last TLS error of this thread is one
    // ("tlsv1 alert unknown ca"); empty otherwise. Leaves the error queue as it is.
    std::string receivedAlert()
    {
        // OpenSSL reports a received alert as a reason code of SSL_AD_REASON_OFFSET (1000) plus
        // the alert number, so alert 48, unknown CA, shows up as 1048. Lower reasons are errors
        // found on this side. The queue belongs to the thread, so this must run on the thread
        // whose TLS call failed, before anything empties the queue.
        const unsigned long e = ERR_peek_last_error();
        if (e == 0 || ERR_GET_LIB(e) != ERR_LIB_SSL || ERR_GET_REASON(e) < SSL_AD_REASON_OFFSET)
            return std::string();
        const char* text = ERR_reason_error_string(e);
        return (text != nullptr) ? text : std::string();
    }
}

// Body of the connection thread. _currentTracker must be set before it starts, as it is used
// without a check. _sigReaderThreadDone is notified last, after writer, session and socket are
// gone, so whoever waits for it finds nothing of the connection in use by this thread.
void Leaf::readerThread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("leafReader");
    _reconnectAttemptSleepMs = 0;
    _sigReaderThreadRunning.notify();
    _securityErrorEncountered = false;

    // A rollover time of 0 or less falls back to 10 seconds; 15 gives 15000 ms. The cast comes
    // before the multiplication so that a large value cannot overflow an int.
    const uint64_t rolloverMs = (_cluster.rolloverSecs > 0) ? static_cast<uint64_t>(_cluster.rolloverSecs) * 1000 : 10000;
    size_t index = 0;
    // Opens the first relay's window. Left at its initial 0, the window would count as expired and
    // chooseTracker would leave the first relay of several before dialing it once.
    _currentTracker->_connectionAttemptsValidUntil = Utils::getTickMs() + rolloverMs;

    while (_readerRunning)
        attemptCycle(index, rolloverMs);

    disconnectUdpStreamer();
    _transportEstablished = false;
    _isConnectionToKx = false;
    // The writer was given the raw pointer of _ssl, so it has to stop before the session is freed.
    _tcpSslWriter.stop();
    _ssl.reset();
    closeSocket();
    _sigReaderThreadDone.notify();
}

// One pass of the loop in readerThread. Returning early is the normal way to give up: the next
// pass starts with resetForAttempt and honours whatever pause the failed step left behind.
void Leaf::attemptCycle(size_t& index, uint64_t rolloverMs)
{
    resetForAttempt();
    chooseTracker(index, rolloverMs);
    if (!waitForNetwork() || !pauseBeforeAttempt())
        return;

    void* self = static_cast<void*>(this);
    KxTracker* tracker = _currentTracker;
    // Copied, not referenced: a redirect during the upgrade rewrites the tracker's secondary
    // entry, and a reference would then change under the steps that still use it.
    const KxTracker::HostInfo_t hi = tracker->hostInfoInUse();
    const bool usingSecondary = tracker->_secondaryHostInfo._isValid;
    const std::string proto = protocolText();
    LOG_D(TAG, "{%p} setting up for connection attempt to %s://%s:%d (%s:%d), SNI='%s'", self, proto.c_str(),
          hi._host.c_str(), hi._port, tracker->_kx.host.address.c_str(), tracker->_kx.host.port,
          tracker->_kx.sni.c_str());

    if (!makeTlsContext())
    {
        // Makes chooseTracker put a long pause before the next attempt, unless it moves on to
        // another relay first. A context that cannot be built would fail the same way at once.
        _securityErrorEncountered = true;
        return;
    }

    // Raised only once a context exists, so a cycle that ends in makeTlsContext never announces a
    // connection attempt.
    raise(leConnecting);
    LOG_D(TAG, "{%p} trying kx connection to %s://%s:%d, SNI='%s'", self, proto.c_str(), hi._host.c_str(), hi._port,
          tracker->_kx.sni.c_str());

    uint64_t connectMs = 0;
    // Bytes the relay sent right behind its upgrade answer. They are already WebSocket data and
    // travel from the upgrade through runLink to readWebSocketLoop; on a plain TLS link the vector
    // stays empty.
    std::vector<uint8_t> trailing;
    if (!connectToHost(tracker, hi, usingSecondary, connectMs) ||
        !upgradeToWebSocket(tracker, hi, usingSecondary, trailing))
        return;
    runLink(tracker, hi, proto, connectMs, trailing, rolloverMs);
}

// Comes first in each cycle, so a step that returned early need not have undone everything.
// Nothing of the last attempt may remain when a relay is chosen, as that can be a different one.
void Leaf::resetForAttempt()
{
    _transportEstablished = false;
    _isConnectionToKx = false;
    cleanupCrypto();
    closeSocket();
    memset(&_resolvedAddrInfoToUse, 0, sizeof(_resolvedAddrInfoToUse));
    disconnectUdpStreamer();
}

// Settles which relay and which of its two targets this cycle dials. A redirect target that was
// already tried is dropped first, which brings back the configured target; a fresh one blocks the
// rollover, so it gets its attempt even when the relay's window has run out.
void Leaf::chooseTracker(size_t& index, uint64_t rolloverMs)
{
    uint64_t now = Utils::getTickMs();
    KxTracker* tracker = _currentTracker;
    if (tracker->_secondaryHostInfo._isValid && tracker->_secondaryWasUsed)
    {
        tracker->clearSecondaryHostInfo();
        tracker->_redirectsInARow = 0;
    }

    bool rolledOver = false;
    if (_trackers.size() >= 2 && !tracker->_secondaryHostInfo._isValid &&
        now >= tracker->_connectionAttemptsValidUntil)
    {
        // With three relays the index runs 0, 1, 2 and back to 0, since (2 + 1) % 3 is 0.
        if (_cluster.connectionStrategy == ConfigurationObjects::KestrixCluster::csRoundRobin)
            index = (index + 1) % _trackers.size();
        const size_t newIndex = index;
        // The switch happens on the queue so that no task there sees the relay change halfway
        // through. The wait matters as well: the next line already works on the new tracker.
        _te.submitAndWait("readerThread", [this, newIndex] { _currentTracker = _trackers[newIndex]; });
        _currentTracker->_connectionAttemptsValidUntil = now + rolloverMs;
        // The error and the pause belonged to the relay just left, so the new one is dialed
        // without delay.
        _securityErrorEncountered = false;
        _reconnectAttemptSleepMs = 0;
        rolledOver = true;
    }

    // The flag stays set after this, so each cycle takes the long pause again until a link comes
    // up in runLink or the rollover above picks another relay.
    if (!rolledOver && _securityErrorEncountered)
    {
        _reconnectAttemptSleepMs = longPause();
        LOG_E(TAG, "{%p} security error detected - pausing for %ld milliseconds ", static_cast<void*>(this),
              _reconnectAttemptSleepMs.load());
    }
}

// Returns false only when the link was stopped during the wait. The pause event carries 0 as its
// time because nobody knows when the network returns. A stop that came before the call is left to
// pauseBeforeAttempt.
bool Leaf::waitForNetwork()
{
    if (_readerRunning && !networkAvailable())
    {
        LOG_D(TAG, "{%p} no network is available - waiting", static_cast<void*>(this));
        raise(lePausing, 1, 0);
        while (_readerRunning && !networkAvailable())
            sleepMs(WAIT_SLICE_MS);
        if (!_readerRunning)
        {
            raise(leDisconnected, 3, 0);
            return false;
        }
    }
    return true;
}

// Sleeps off the pause the last cycle left, in slices. Returns false, with the event raised, when
// the link was stopped or the network went away. A wake-up through _breakOutOfReconnectSleep ends
// the pause early but lets the attempt go ahead.
bool Leaf::pauseBeforeAttempt()
{
    if (_reconnectAttemptSleepMs > 0)
    {
        void* self = static_cast<void*>(this);
        const long pause = _reconnectAttemptSleepMs.load();
        // Cleared before the wait begins, so a wake-up asked for before this pause does not cut it
        // short.
        _breakOutOfReconnectSleep = false;
        LOG_D(TAG, "{%p} pause for %ld before next connection attempt", self, pause);
        raise(lePausing, 2, pause);

        long remaining = pause;
        bool lost = !networkAvailable();
        bool cut = false;
        // The pause is rounded up to whole slices: 250 ms leaves 150, 50 and then -50, so it lasts
        // about 300 ms.
        while (!lost)
        {
            if (_breakOutOfReconnectSleep)
            {
                cut = true;
                break;
            }
            if (remaining <= 0 || !_readerRunning)
                break;
            sleepMs(WAIT_SLICE_MS);
            remaining -= WAIT_SLICE_MS;
            if (!networkAvailable())
                lost = true;
        }
        if (lost || !_readerRunning)
        {
            raise(leDisconnected, _readerRunning ? 1 : 3);
            return false;
        }
        if (cut && remaining > 0)
            LOG_I(TAG, "{%p} reconnect pause was short-circuited likely because network was restablished, saved %ld "
                       "milliseconds",
                  self, remaining);
    }

    // Also covers the cycle that had no pause to sleep off, where the stop flag and the network
    // were not looked at above.
    if (!_readerRunning || !networkAvailable())
    {
        raise(leDisconnected, _readerRunning ? 1 : 3);
        return false;
    }
    return true;
}

// Goes through the resolved addresses in order until one passes both the TCP connect and the TLS
// handshake, so a failed handshake on one address still lets the next be tried. On success the
// socket and _ssl are left ready for use, and connectMs is the time of the address that worked.
bool Leaf::connectToHost(KxTracker* tracker, const KxTracker::HostInfo_t& hi, bool usingSecondary,
                         uint64_t& connectMs)
{
    std::vector<sockaddr_storage> addrs;
    if (!resolveHost(addrs))
    {
        _reconnectAttemptSleepMs = additivePause();
        if (_readerRunning)
            LOG_W(TAG, "{%p} cannot find a suitable address for '%s' for ip resolution policy %d, pausing for %ld "
                       "milliseconds ",
                  static_cast<void*>(this), hi._host.c_str(), static_cast<int>(_ipAddressResolutionPolicy),
                  _reconnectAttemptSleepMs.load());
        // Marks the redirect target as spent, so the next chooseTracker goes back to the
        // configured one.
        if (usingSecondary)
            tracker->_secondaryWasUsed = true;
        raise(leDisconnected, _readerRunning ? 4 : 3);
        return false;
    }

    _transportEstablished = false;
    _isConnectionToKx = false;
    // One failed cycle grows the pause once, however many of its addresses failed.
    const long pauseBefore = _reconnectAttemptSleepMs.load();
    for (const sockaddr_storage& addr : addrs)
    {
        if (!_readerRunning)
            break;
        int reason = 0;
        if (!connectTcp(addr, connectMs, reason))
        {
            // connectTcp leaves its socket open when it fails and only names the reason, so
            // closing and raising the event fall to this loop. setupTlsSession, by contrast,
            // cleans up and raises its own event.
            closeSocket();
            raise(leDisconnected, reason);
            continue;
        }
        if (setupTlsSession())
            return true;
    }

    closeSocket();
    // Each failed handshake in the loop has already grown the pause. With two such addresses it
    // would grow three times, counting the next line, so it is put back to its old value first.
    _reconnectAttemptSleepMs = pauseBefore;
    _reconnectAttemptSleepMs = additivePause();
    if (usingSecondary)
        tracker->_secondaryWasUsed = true;
    return false;
}

// Returns true when frames can flow. On a plain TLS link that is already so and only the flag is
// set; on WebSocket the request and its answer decide. On false the connection is closed, and on
// all but a stop the next pause is set.
bool Leaf::upgradeToWebSocket(KxTracker* tracker, const KxTracker::HostInfo_t& hi, bool usingSecondary,
                              std::vector<uint8_t>& trailing)
{
    if (hi._protocol != ConfigurationObjects::Kestrix::kxpTlsWs)
    {
        _isConnectionToKx = true;
        return true;
    }

    std::string refusal;
    WebSocketResult_t wr = performWebSocketUpgrade(trailing, refusal);
    if (wr == wsAccepted)
        return true;
    if (wr == wsRefused)
    {
        if (usingSecondary && tracker->_secondaryHostInfo._isValid)
            tracker->_secondaryWasUsed = true;
        // Closes the connection, sets the pause and raises the event itself, so nothing more is
        // done here.
        relayRefusedLink(refusal);
        return false;
    }

    _transportEstablished = false;
    _isConnectionToKx = false;
    _ssl.reset();
    closeSocket();
    if (!_readerRunning)
    {
        // The stop shut the socket under the upgrade: the link ends as a stopped one.
        raise(leDisconnected, 3);
        return false;
    }
    // A redirect takes this pause too: its new target is dialed in the next cycle, not in this
    // one.
    _reconnectAttemptSleepMs = additivePause();
    // After wsRedirected the secondary entry is the new target, and marking that as used would
    // drop it before its first attempt. _isValid is tested because an upgrade that failed on a bad
    // redirect has cleared the entry.
    if (wr == wsFailed && usingSecondary && tracker->_secondaryHostInfo._isValid)
        tracker->_secondaryWasUsed = true;
    return false;
}

// Takes over with a finished handshake, and on WebSocket a finished upgrade, and returns when the
// link is over and torn down. The owner hears leConnected only after the relay's verdict, so a
// refused link is never reported as connected.
void Leaf::runLink(KxTracker* tracker, const KxTracker::HostInfo_t& hi, const std::string& proto, uint64_t connectMs,
                   const std::vector<uint8_t>& trailing, uint64_t rolloverMs)
{
    const bool webSocket = hi._protocol == ConfigurationObjects::Kestrix::kxpTlsWs;
    _tcpSslWriter.setIsWebSocket(webSocket);
    _securityErrorEncountered = false;
    tracker->_redirectsInARow = 0;
    // One task does the whole change, so other work on the queue sees either no link or one whose
    // hello has been sent. The writer starts first, as the hello needs it, and old transactions
    // are cancelled before the hello rather than after, so nothing begun for the new link is
    // cancelled with them.
    _te.submitAndWait("readerThread", [this] {
        _tcpSslWriter.start(_ssl.get());
        resetStreams();
        _txnManager.cancelAllTracking();
        _transportEstablished = true;
        _isConnectionToKx = true;
        sendHello();
        _registrationRequired.notify();
    });
    // The hello and the registrations are on their way: a relay that issues no session tickets
    // answers them, or the alert of its refusal comes first. (On WebSocket the upgrade's answer
    // was the verdict.)
    std::string refusal;
    const RelayVerdict_t verdict = webSocket ? rvAccepted : awaitRelayVerdict(refusal);
    if (verdict == rvRefused)
    {
        relayRefusedLink(refusal);
        return;
    }
    // Stopped before the link counted as connected: it ends as a stopped link, never as a connected one.
    if (verdict == rvStopped || !_readerRunning)
    {
        // The writer is running and the hello is out by now, so returning alone would leave both
        // behind.
        abandonLinkSetUp();
        raise(leDisconnected, 3);
        return;
    }
    LOG_D(TAG, "{%p} connected to %s://%s:%d, SNI='%s'", static_cast<void*>(this), proto.c_str(), hi._host.c_str(),
          hi._port, tracker->_kx.sni.c_str());
    raise(leConnected, 0, -1, static_cast<int64_t>(connectMs));

    ReadEnd_t end = webSocket ? readWebSocketLoop(trailing) : readTlsLoop();

    // A failure gives the same relay a full new window, so it is retried before the link moves on.
    // A normal end leaves the old window: with a rollover of 10 seconds and a link that lasted an
    // hour, that window has long run out, and with several relays the next cycle may move on at
    // once.
    if (end == rlFailure)
        _currentTracker->_connectionAttemptsValidUntil = Utils::getTickMs() + rolloverMs;
    linkEnded();
}

// Tears down a link that was reported as connected. Compare abandonLinkSetUp, which does the same
// for one that never was and therefore tells no stream.
void Leaf::linkEnded()
{
    // Waiting for the task keeps the session alive until the queue has finished with the link.
    // Within the task the streams are told while their trackers still hold the state of the ended
    // link; resetStreams comes last for that reason.
    _te.submitAndWait("readerThread", [this] {
        _txnManager.cancelAllTracking();
        _transportEstablished = false;
        _isConnectionToKx = false;
        for (StreamTracker_t* st : _streams)
        {
            if (st->_pSN != nullptr)
                st->_pSN->onStreamDisconnected(this, st->_token, IStreamNotifications::drNoLink);
        }
        // Reason 3 stands here both for a stop and for a link that ended while the network was
        // there; 1 means the network is gone.
        raise(leDisconnected, networkAvailable() ? 3 : 1);
        resetStreams();
    });
    _tcpSslWriter.stop();
    _ssl.reset();
    closeSocket();
}

// Looks up the host in use, with the address families in the order of the policy. Returns true
// only with at least one address and the link still running. The lookup runs apart from this
// thread and is polled in slices, so a slow name server cannot hold up a stop.
bool Leaf::resolveHost(std::vector<sockaddr_storage>& addrs)
{
    std::vector<int> order;
    switch (_ipAddressResolutionPolicy)
    {
    case ConfigurationObjects::arpIpv4Only:
        order = {AF_INET};
        break;
    case ConfigurationObjects::arpIpv6Only:
        order = {AF_INET6};
        break;
    case ConfigurationObjects::arpIpv4ThenIpv6:
        order = {AF_INET, AF_INET6};
        break;
    case ConfigurationObjects::arpIpv6ThenIpv4:
        order = {AF_INET6, AF_INET};
        break;
    default:
        break;
    }

    const std::string host = _currentTracker->getHost();
    AsyncAddressResolver* r = AsyncAddressResolver::resolve(host.c_str(), &order);
    bool ok = false;
    if (_readerRunning)
    {
        for (;;)
        {
            AsyncAddressResolver::State_t st = r->getResult(&addrs);
            if (st == AsyncAddressResolver::rsSuccess)
            {
                ok = !addrs.empty();
                break;
            }
            if (st == AsyncAddressResolver::rsFail)
                break;
            sleepMs(WAIT_SLICE_MS);
            if (!_readerRunning)
                break;
        }
    }
    // Reached on each way out, also when a stop leaves the lookup unfinished, so this thread's
    // hold on the resolver is given up exactly once.
    r->release();
    return ok && _readerRunning;
}

// Connects to one address without blocking. On success the socket is held by _tcpSocket and
// _transportEstablished is true. On failure failReason says why and the socket is left for the
// caller to close; connectMs covers the TCP connect alone, not the TLS handshake.
bool Leaf::connectTcp(const sockaddr_storage& addr, uint64_t& connectMs, int& failReason)
{
    void* self = static_cast<void*>(this);
    const KxTracker::HostInfo_t& hi = _currentTracker->hostInfoInUse();
    const std::string proto = protocolText();

    closeSocket();
    _resolvedAddrInfoToUse = addr;

    // The relay's port is put into this copy only; _resolvedAddrInfoToUse keeps the address as the
    // resolver gave it.
    sockaddr_storage target = addr;
    socklen_t len;
    char txt[INET6_ADDRSTRLEN] = {};
    const bool v6 = (addr.ss_family == AF_INET6);
    if (v6)
    {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&target);
        s6->sin6_port = htons(static_cast<uint16_t>(hi._port));
        inet_ntop(AF_INET6, &s6->sin6_addr, txt, sizeof(txt));
        len = sizeof(sockaddr_in6);
    }
    else
    {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&target);
        s4->sin_port = htons(static_cast<uint16_t>(hi._port));
        inet_ntop(AF_INET, &s4->sin_addr, txt, sizeof(txt));
        len = sizeof(sockaddr_in);
    }
    LOG_D(TAG, "{%p} trying kx %s connection to %s://%s:%d", self, v6 ? "ipv6" : "ipv4", proto.c_str(), txt, hi._port);

    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Descriptor 0 can turn up when the process has closed its standard input. It is treated as a
    // failure here, and closed so that it does not leak.
    if (fd <= 0)
    {
        if (fd == 0)
            ::close(fd);
        LOG_E(TAG, "{%p} socket() failed for %s://%s:%d", self, proto.c_str(), hi._host.c_str(), hi._port);
        failReason = 6;
        return false;
    }
    // Handed over before the connect starts, so that a stop can shut the socket while this thread
    // waits on it. From here on it is closed through closeSocket, not through fd.
    setSocket(fd);

    const auto& tx = _currentTracker->_kx.tcpTxOptions;
    Utils::setSocketTransmitTtl(fd, tx.ttl);
    Utils::setSocketTransmitPriority(fd, tx.priority, 0, 0, 0);
    Utils::setSocketReuseAddr(fd, true);
    Utils::setSigNoPipe(fd);

    const uint64_t start = Utils::getTickMs();
    // Stays non-blocking: the TLS calls of the link wait in slices so that a stop is seen at once.
    Utils::setSocketBlockingEnabled(fd, false);
    bool timedOut = false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&target), len);
    // A non-blocking connect may finish at once, for example to a local address; otherwise
    // EINPROGRESS means it goes on and the loop below waits for it. Any other error falls through
    // to reason 6.
    if (rc == 0)
    {
        _transportEstablished = true;
    }
    else if (errno == EINPROGRESS)
    {
        // A timeout of 5 seconds gives 5000 ms, measured from just before the connect and for each
        // address anew.
        const uint64_t limit = static_cast<uint64_t>(_currentTracker->_kx.connectionTimeoutSecs) * 1000;
        while (_readerRunning && !_transportEstablished && networkAvailable())
        {
            if (Utils::getTickMs() - start >= limit)
            {
                LOG_E(TAG, "{%p} connection timeout to %s://%s:%d - abandoning", self, proto.c_str(), hi._host.c_str(),
                      hi._port);
                timedOut = true;
                break;
            }
            pollfd pfd{fd, POLLOUT, 0};
            int pr = ::poll(&pfd, 1, WAIT_SLICE_MS);
            if (pr == 1 && networkAvailable())
            {
                // Looked at before POLLOUT, because a refused connect reports the socket as
                // writable and failed at the same time.
                if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                {
                    // A stop shuts the socket under this wait: no exception, the end of the attempt.
                    if (_readerRunning)
                        LOG_E(TAG, "{%p} socket exception to %s://%s:%d", self, proto.c_str(), hi._host.c_str(),
                              hi._port);
                    break;
                }
                if ((pfd.revents & POLLOUT) != 0)
                    _transportEstablished = true;
            }
            else if (pr < 0 && errno != EINTR)
            {
                LOG_E(TAG, "{%p} socket exception to %s://%s:%d", self, proto.c_str(), hi._host.c_str(), hi._port);
                break;
            }
        }
    }
    connectMs = Utils::getTickMs() - start;

    if (_transportEstablished && networkAvailable())
    {
        sockaddr_storage peer;
        socklen_t plen = sizeof(peer);
        // A socket without a peer is not connected, whatever the poll said, so this confirms the
        // connect before TLS starts on it.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
        {
            LOG_E(TAG, "{%p} getpeername() failed (errno=%d) for %s://%s:%d", self, errno, proto.c_str(),
                  hi._host.c_str(), hi._port);
            _transportEstablished = false;
        }
    }

    if (_readerRunning && _transportEstablished && networkAvailable())
    {
        LOG_D(TAG, "{%p} connected kx %s connection to %s://%s:%d", self, v6 ? "ipv6" : "ipv4", proto.c_str(),
              hi._host.c_str(), hi._port);
        return true;
    }

    _transportEstablished = false;
    // Several causes can hold at once, and the first that applies is reported: 3 for a stop, 1 for
    // no network, 5 for the timeout, 6 for any other socket error.
    if (!_readerRunning)
        failReason = 3;
    else if (!networkAvailable())
        failReason = 1;
    else if (timedOut)
        failReason = 5;
    else
        failReason = 6;
    return false;
}

// Gives the cycle a context with no certificate of its own. makeTlsContext calls it a second time
// when loading the link's certificate has failed, so settings every context needs belong here and
// not in the caller.
bool Leaf::newTlsContext()
{
    _tlsCtx.reset(Crypto::createSslCtx(_tlsMethod));
    if (!_tlsCtx)
    {
        const KxTracker::HostInfo_t& hi = _currentTracker->hostInfoInUse();
        cleanupCrypto();
        LOG_E(TAG, "{%p} createSslCtx() failed for %s:%d", static_cast<void*>(this), hi._host.c_str(), hi._port);
        return false;
    }
    if (_tls12Only)
        SSL_CTX_set_max_proto_version(_tlsCtx.get(), TLS1_2_VERSION);
    // Keeps OpenSSL from completing the link's own certificate chain out of the trust store, which
    // makeTlsContext fills with the relay's CAs. The link presents just what was loaded for it.
    SSL_CTX_set_mode(_tlsCtx.get(), SSL_MODE_NO_AUTO_CHAIN);
    return true;
}

// Builds the context that all addresses of this cycle share. An unusable certificate of the link's
// own is no failure, and its reason is kept for later log lines; false comes back only when a
// context or its trust store cannot be had.
bool Leaf::makeTlsContext()
{
    void* self = static_cast<void*>(this);
    const KxTracker::HostInfo_t& hi = _currentTracker->hostInfoInUse();
    const ConfigurationObjects::Kestrix& kx = _currentTracker->_kx;

    if (!newTlsContext())
        return false;

    // An own certificate or key that cannot be used (missing, unreadable, protected by a pass
    // phrase, not the key of the certificate) leaves the relay's CA in use: the link dials without
    // one, so a relay that asks for none takes it and one that demands one refuses it with its
    // alert. Every dial says so, with the setting and the cause.
    _ownCertificateWithheld = missingOwnCertificateReason();
    std::string err;
    if (_ownCertificateWithheld.empty() &&
        !Crypto::loadTlsCtxCertificateFromBuffers(_tlsCtx.get(), kx.certificate.c_str(), kx.certificateKey.c_str(), err))
    {
        // The failed load leaves its errors in this thread's queue, where a later TLS call would
        // find them and take them for its own.
        ERR_clear_error();
        _ownCertificateWithheld = unusableOwnCertificateReason(err);
        // The refused load may have left the certificate in the context without its key.
        if (!newTlsContext())
            return false;
    }
    if (!_ownCertificateWithheld.empty())
    {
        LOG_W(TAG, "{%p} dialing %s://%s:%d without a certificate: %s", self, protocolText().c_str(), hi._host.c_str(),
              hi._port, _ownCertificateWithheld.c_str());
    }

    if (kx.verifyPeer)
    {
        X509_STORE* store = SSL_CTX_get_cert_store(_tlsCtx.get());
        if (store == nullptr)
        {
            LOG_E(TAG, "{%p} SSL_CTX_get_cert_store() failed for %s:%d", self, hi._host.c_str(), hi._port);
            return false;
        }
        // The store takes its own reference to each certificate, so the tracker still owns its
        // copies and can free them independently.
        for (X509* ca : _currentTracker->_caCertificates)
            X509_STORE_add_cert(store, ca);
        Crypto::appendCachedCaCertificates(store);
        // On the client side only SSL_VERIFY_PEER has an effect: the handshake fails when the
        // relay's certificate does not verify. The other two flags matter to servers alone.
        SSL_CTX_set_verify(_tlsCtx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           nullptr);
    }
    return true;
}

// Runs the handshake on the connected socket. The do-while block runs once, and each break leads
// to the shared clean-up at the end. On true, _ssl and _connectionKeyMaterial belong to the new
// session; on false, session and socket are gone, the event has been raised and, unless stopped,
// the pause has grown, which connectToHost evens out over its addresses.
bool Leaf::setupTlsSession()
{
    void* self = static_cast<void*>(this);
    const KxTracker::HostInfo_t& hi = _currentTracker->hostInfoInUse();
    const ConfigurationObjects::Kestrix& kx = _currentTracker->_kx;
    const std::string proto = protocolText();
    std::mutex& sslLock = _tcpSslWriter.getSslLock();
    bool ok = false;

    do
    {
        _ssl.reset(SSL_new(_tlsCtx.get()));
        if (!_ssl)
        {
            LOG_E(TAG, "{%p} SSL_new() failed for %s://%s:%d", self, proto.c_str(), hi._host.c_str(), hi._port);
            break;
        }

        if (!kx.sni.empty())
        {
            if (SSL_set_tlsext_host_name(_ssl.get(), kx.sni.c_str()) != 1)
            {
                LOG_E(TAG, "{%p} SSL_set_tlsext_host_name() failed for %s://%s:%d regarding sni of [%s]", self,
                      proto.c_str(), hi._host.c_str(), hi._port, kx.sni.c_str());
                break;
            }
            LOG_D(TAG, "{%p} SSL_set_tlsext_host_name() succeeded for %s://%s:%d regarding sni of [%s]", self,
                  proto.c_str(), hi._host.c_str(), hi._port, kx.sni.c_str());
        }

        // A chain from a trusted CA is not enough: the certificate must name the relay we meant.
        if (kx.verifyPeer)
        {
            const std::string name = kx.sni.empty() ? hi._host : kx.sni;
            int r = isIpLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl.get()), name.c_str())
                                      : SSL_set1_host(_ssl.get(), name.c_str());
            if (r != 1)
            {
                LOG_E(TAG, "{%p} cannot set the expected name '%s' for %s://%s:%d", self, name.c_str(), proto.c_str(),
                      hi._host.c_str(), hi._port);
                break;
            }
        }

        int fd = socketFd();
        if (TlsSocketBio::setSslFd(_ssl.get(), fd) != 1)
        {
            LOG_E(TAG, "{%p} SSL_set_fd() failed for %s://%s:%d, err=%d", self, proto.c_str(), hi._host.c_str(),
                  hi._port, SSL_get_error(_ssl.get(), 0));
            break;
        }
        SSL_set_connect_state(_ssl.get());

        // At least one second, so a configured 0 becomes 1000 ms.
        const int handshakeLimitMs = std::max(1, kx.connectionTimeoutSecs) * 1000;
        // Set as the handshake starts, so awaitRelayVerdict shares the same allowance: with 5
        // seconds and a handshake that took 1, it has 4 left.
        _relayVerdictDeadline = Utils::getTickMs() + static_cast<uint64_t>(handshakeLimitMs);
        TlsSessionIo::Result_t hr = TlsSessionIo::handshake(_ssl.get(), sslLock, handshakeLimitMs, _readerRunning);
        if (hr != TlsSessionIo::ioOk && !_readerRunning)
        {
            ERR_clear_error();
            break;
        }
        if (hr != TlsSessionIo::ioOk)
        {
            int err;
            {
                std::lock_guard<std::mutex> g(sslLock);
                // Read before logSslErrors, because SSL_get_error bases its answer partly on the
                // thread's error queue.
                err = SSL_get_error(_ssl.get(), -1);
            }
            logSslErrors(1);
            // The verification result names the trouble with the relay's certificate, such as an
            // expired date, which the bare error code would not tell.
            long vr = SSL_get_verify_result(_ssl.get());
            const std::string& missing = _ownCertificateWithheld;
            LOG_E(TAG, "{%p} SSL_connect() failed for %s://%s:%d, err=%d (verification: %s)%s%s%s", self, proto.c_str(),
                  hi._host.c_str(), hi._port, err, X509_verify_cert_error_string(vr),
                  missing.empty() ? "" : "; this link had no certificate to present (", missing.c_str(),
                  missing.empty() ? "" : ")");
            break;
        }

        int er;
        {
            std::lock_guard<std::mutex> g(sslLock);
            // Derives 32 bytes from the session's secrets without sending them. The relay gets the
            // same bytes only with the same label, the same length and likewise no context, so
            // changing any of these on one side breaks the match.
            er = SSL_export_keying_material(_ssl.get(), _connectionKeyMaterial, sizeof(_connectionKeyMaterial),
                                            ProtocolUtils::KEYING_MATERIAL_EXPORTER_LABEL,
                                            ProtocolUtils::KEYING_MATERIAL_EXPORTER_LABEL_LENGTH, nullptr, 0, 0);
        }
        if (er != 1)
        {
            _securityErrorEncountered = true;
            LOG_E(TAG, "{%p} SSL_export_keying_material() failed for %s://%s:%d, err=%d", self, proto.c_str(),
                  hi._host.c_str(), hi._port, er);
            break;
        }

        // Borrowed from the session: it must not be freed here, nor used once _ssl is reset.
        X509* peer = SSL_get0_peer_certificate(_ssl.get());
        if (peer != nullptr)
            LOG_D(TAG, "far-end certificate:\n%s", Crypto::getCertificateDescriptor(peer).c_str());
        else
            LOG_E(TAG, "{%p} SSL_get0_peer_certificate() failed for %s://%s:%d", self, proto.c_str(), hi._host.c_str(),
                  hi._port);
        ok = true;
    } while (false);

    if (ok)
        return true;

    closeSocket();
    _transportEstablished = false;
    _isConnectionToKx = false;
    _ssl.reset();
    // Stream state is changed only on the queue, and the wait ensures it is settled before the
    // event goes out and the next address is tried.
    _te.submitAndWait("readerThread", [this] { resetStreams(); });
    // A handshake cut short by a stop is no failed set-up: the link ends as a stopped one.
    if (!_readerRunning)
    {
        raise(leDisconnected, 3);
        return false;
    }
    _reconnectAttemptSleepMs = additivePause();
    raise(leDisconnected, 7);
    return false;
}

// Takes the session lock itself. The mutex is not recursive, so a caller that already holds it
// would deadlock.
bool Leaf::isTls13()
{
    std::lock_guard<std::mutex> g(_tcpSslWriter.getSslLock());
    return SSL_version(_ssl.get()) == TLS1_3_VERSION;
}

// Watches the new session without consuming anything from it. The lock is held only for each quick
// look and not while polling, so the writer can send the link's first frames meanwhile.
Leaf::RelayVerdict_t Leaf::awaitRelayVerdict(std::string& refusal)
{
    std::mutex& sslLock = _tcpSslWriter.getSslLock();
    if (!isTls13())
        return rvAccepted;  // earlier versions end the handshake only after the relay's verdict
    // The relay sends its session tickets once it has accepted the client's certificate, and an
    // alert instead when it refuses it; a relay without tickets answers the link's first frames
    // after accepting it. One that sends nothing before the deadline is taken at its handshake's word.
    const uint64_t deadline = std::max(_relayVerdictDeadline, Utils::getTickMs() + WAIT_SLICE_MS);
    // The deadline is at least one slice ahead, so even a handshake that used up its whole time
    // leaves about 100 ms for an alert to arrive.
    while (_readerRunning && Utils::getTickMs() < deadline)
    {
        int r, err, fd;
        bool ticket;
        std::string alert;
        std::vector<std::string> errors;
        {
            std::lock_guard<std::mutex> g(sslLock);
            // Leaves only what the next call adds, so that neither SSL_get_error nor receivedAlert
            // reads an older error.
            ERR_clear_error();
            uint8_t b;
            // A peek makes OpenSSL process tickets and alerts that have come in, while application
            // data stays for readTlsLoop. A plain read would take the first byte of the first
            // frame's header.
            r = SSL_peek(_ssl.get(), &b, 1);
            err = (r > 0) ? SSL_ERROR_NONE : SSL_get_error(_ssl.get(), r);
            ticket = SSL_SESSION_has_ticket(SSL_get0_session(_ssl.get())) == 1;
            fd = SSL_get_fd(_ssl.get());
            // Must come before the stack is collected on the next line, which takes the errors out
            // of the queue.
            alert = receivedAlert();
            errors = Crypto::getOpenSslErrorStack();
        }
        if (r > 0 || ticket)
            return rvAccepted;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        {
            pollfd pfd{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (::poll(&pfd, 1, WAIT_SLICE_MS) < 0 && errno != EINTR)
                break;
            continue;
        }
        // The stop shut the socket under the wait.
        if (!_readerRunning)
            break;
        for (const std::string& e : errors)
            LOG_E(TAG, "{%p:%d} ssl error - %s", static_cast<void*>(this), 6, e.c_str());
        // An alert from the relay names its reason ("tlsv13 alert certificate required", "tlsv1
        // alert unknown ca", "sslv3 alert certificate expired" and the like). A connection that
        // ends without one (a front end dropping it, a close) says nothing of the certificate: the
        // receive loop meets the same end and treats it as any failed link, with its pause, as it
        // does when the relay's tickets came first.
        if (alert.empty())
            return rvAccepted;
        refusal = alert;
        return rvRefused;
    }
    // Reached at the deadline, after a failed poll or on a stop. Silence counts as acceptance.
    return _readerRunning ? rvAccepted : rvStopped;
}

// Waits up to one slice for whatever the relay sent before it closed. A byte of data read here is
// lost, which does no harm because the caller gives up the connection in either case.
std::string Leaf::readPendingAlert(int site)
{
    uint8_t b;
    size_t got = 0;
    TlsSessionIo::Result_t rr = TlsSessionIo::readSome(_ssl.get(), _tcpSslWriter.getSslLock(), &b, 1, got,
                                                       WAIT_SLICE_MS, _readerRunning);
    // Only a failed read can carry an alert; data, a timeout or a stop cannot. The queue is
    // cleared so that nothing stale reaches the next TLS call.
    if (rr != TlsSessionIo::ioFailed || !_readerRunning)
    {
        ERR_clear_error();
        return std::string();
    }
    // Taken before logSslErrors works through the queue.
    std::string alert = receivedAlert();
    logSslErrors(site);
    return alert;
}

void Leaf::relayRefusedLink(const std::string& refusal)
{
    void* self = static_cast<void*>(this);
    const KxTracker::HostInfo_t& hi = _currentTracker->hostInfoInUse();
    const std::string proto = protocolText();
    const std::string& missing = _ownCertificateWithheld;
    if (missing.empty())
        LOG_E(TAG, "{%p} the relay refused this link's certificate for %s://%s:%d: %s", self, proto.c_str(),
              hi._host.c_str(), hi._port, refusal.c_str());
    else
        LOG_E(TAG, "{%p} the relay refused this link for %s://%s:%d: %s; this link had no certificate to present (%s)",
              self, proto.c_str(), hi._host.c_str(), hi._port, refusal.c_str(), missing.c_str());

    // The link is undone before the event is raised, so whoever handles the event already finds it
    // down. Reason 7 is the one a failed handshake gives.
    abandonLinkSetUp();
    _reconnectAttemptSleepMs = additivePause();
    raise(leDisconnected, 7);
}

// Unlike linkEnded it raises no event and tells no stream; the caller picks the reason. It is also
// called from the upgrade step, where the writer has not been started in this cycle, so stopping
// the writer must work then too.
void Leaf::abandonLinkSetUp()
{
    // Whatever the link sent meanwhile is gone with the connection: nothing was registered.
    _te.submitAndWait("readerThread", [this] {
        // Otherwise a time-out of something the hello started could still fire after the
        // connection is gone.
        _txnManager.cancelAllTracking();
        _transportEstablished = false;
        _isConnectionToKx = false;
        resetStreams();
    });
    _tcpSslWriter.stop();
    _ssl.reset();
    closeSocket();
}

// The owner's reason goes before the general texts because it can name the setting. With both
// texts empty, the certificate is the one reported.
std::string Leaf::missingOwnCertificateReason() const
{
    const KxTracker* t = _currentTracker;
    if (!t->_kx.certificate.empty() && !t->_kx.certificateKey.empty())
        return std::string();
    if (!t->_unusableOwnCertificateReason.empty())
        return t->_unusableOwnCertificateReason;
    return t->_kx.certificate.empty() ? "the relay entry's certificate is empty"
                                      : "the relay entry's certificateKey is empty";
}

// Called after the load has failed, to find the cause by elimination: first the owner's word, then
// the certificate alone, then the key alone. When both are fine by themselves, only the pair can
// be wrong, and only then is the loader's message used.
std::string Leaf::unusableOwnCertificateReason(const std::string& loaderError) const
{
    const KxTracker* t = _currentTracker;
    // The owner knows which setting the material came from and has said why it cannot be used.
    if (!t->_unusableOwnCertificateReason.empty())
        return t->_unusableOwnCertificateReason;
    std::string why = Crypto::whyLocalCertificateUnusable(t->_kx.certificate.c_str());
    if (!why.empty())
        return "the relay entry's certificate cannot be used: " + why;
    why = Crypto::whyLocalPrivateKeyUnusable(t->_kx.certificateKey.c_str());
    if (!why.empty())
        return "the relay entry's certificateKey cannot be used: " + why;
    return "the relay entry's certificateKey does not go with the relay entry's certificate: " +
           (loaderError.empty() ? std::string("the TLS library refused the pair") : loaderError);
}

// Sends the upgrade request and sorts the answer. A redirect is only noted in the tracker's
// secondary entry, for the next cycle to dial. On wsAccepted, trailing holds any bytes behind the
// answer; on wsRefused, refusal holds the alert's text. Closing the connection is left to
// upgradeToWebSocket.
Leaf::WebSocketResult_t Leaf::performWebSocketUpgrade(std::vector<uint8_t>& trailing, std::string& refusal)
{
    void* self = static_cast<void*>(this);
    KxTracker* tracker = _currentTracker;
    const KxTracker::HostInfo_t hi = tracker->hostInfoInUse();
    const std::string proto = protocolText();
    std::mutex& sslLock = _tcpSslWriter.getSslLock();

    LOG_D(TAG, "{%p} waiting for websocket handshake", self);

    // A new key for each request: the relay must answer with a value derived from it, which
    // isWebSocketUpgradeResponse checks, so an answer to another request does not pass.
    uint8_t keyBytes[16];
    Crypto::randomBytes(keyBytes, sizeof(keyBytes));
    const std::string key = Utils::base64Encode(keyBytes, sizeof(keyBytes));

    std::string req = "GET " + hi._path + " HTTP/1.1\r\n";
    req += "Host: " + hi._host + ":" + std::to_string(hi._port) + "\r\n";
    req += "Upgrade: websocket\r\n";
    req += "Connection: Upgrade\r\n";
    req += "Sec-WebSocket-Key: " + key + "\r\n";
    req += "Sec-WebSocket-Version: 13\r\n";
    // The link's own subprotocol is offered first. With additional protocols of "a,b" the header
    // reads "qmx-kestrix-v1,a,b".
    req += std::string("Sec-WebSocket-Protocol: ") + LINK_SUBPROTOCOL;
    if (!hi._additionalProtocols.empty())
        req += "," + hi._additionalProtocols;
    req += "\r\n\r\n";

    // A stop ends the upgrade by shutting its socket: that is no failure worth a line.
    auto failed = [&]() {
        if (_readerRunning)
            LOG_E(TAG, "{%p} error during websocket handshake", self);
        return wsFailed;
    };

    TlsSessionIo::Result_t wr = TlsSessionIo::writeAll(_ssl.get(), sslLock, reinterpret_cast<const uint8_t*>(req.data()),
                                                       req.size(), _readerRunning);
    if (wr != TlsSessionIo::ioOk)
    {
        if (!_readerRunning)
        {
            ERR_clear_error();
            return failed();
        }
        // Saved now because readPendingAlert empties the queue, and these errors are still needed
        // for the log when no alert is found.
        const std::vector<std::string> writeErrors = Crypto::getOpenSslErrorStack();
        // Under TLS 1.3 the relay judges the link's certificate after the handshake: its alert, and
        // the end of its connection, may come before the request is written. The failed write left
        // the alert to be read, and it is the verdict, as when a read meets it.
        if (isTls13())
        {
            refusal = readPendingAlert(2);
            if (!refusal.empty())
                return wsRefused;
        }
        LOG_E(TAG, "{%p} SSL_write() failed for %s://%s:%d, err=%d", self, proto.c_str(), hi._host.c_str(), hi._port,
              static_cast<int>(wr));
        for (const std::string& e : writeErrors)
            LOG_E(TAG, "{%p:%d} ssl error - %s", self, 2, e.c_str());
        return failed();
    }

    // The answer ends at its blank line, however the relay cuts it into records; what follows it is
    // already WebSocket data.
    WebSocketUpgradeReader reader;
    // A read may run past the blank line into the first WebSocket frames; the reader keeps the two
    // apart.
    uint8_t buf[4096];
    bool answered = false;
    while (reader.result() == WebSocketUpgradeReader::urNeedMore)
    {
        if (!_readerRunning || !networkAvailable())
        {
            if (_readerRunning)
                LOG_E(TAG, "{%p} websocket handshake abandoned for %s://%s:%d", self, proto.c_str(), hi._host.c_str(),
                      hi._port);
            return failed();
        }
        size_t got = 0;
        TlsSessionIo::Result_t rr = TlsSessionIo::readSome(_ssl.get(), sslLock, buf, sizeof(buf), got, WAIT_SLICE_MS,
                                                           _readerRunning);
        if (rr == TlsSessionIo::ioTimeout)
            continue;
        if (!_readerRunning)
        {
            ERR_clear_error();
            return failed();
        }
        if (rr != TlsSessionIo::ioOk)
        {
            // Under TLS 1.3 the relay judges the link's certificate after the handshake: an alert
            // in place of its answer is its verdict.
            refusal = receivedAlert();
            // Logged only after the alert has been taken from the queue on the line above.
            logSslErrors(3);
            // An alert counts as refusal only while no byte of the answer has come. A relay that
            // has begun to answer has already accepted the link's certificate, so a later alert is
            // a plain failure.
            if (!answered && isTls13() && !refusal.empty())
                return wsRefused;
            return failed();
        }
        answered = true;
        reader.append(buf, got);
    }
    if (reader.result() != WebSocketUpgradeReader::urComplete)
    {
        LOG_E(TAG, "{%p} not a valid WebSocket upgrade response: %s", self, "headers too long");
        return failed();
    }

    Utils::HttpResponse resp = Utils::HttpResponse::parseHttpResponse(reader.headerText());
    const int status = resp.statusCode();
    if (status >= 300 && status <= 399)
    {
        // Dropped before the new location is looked at, so each bad redirect below leads back to
        // the configured relay.
        tracker->clearSecondaryHostInfo();
        std::string location = resp.headerValue("location");
        if (location.empty())
        {
            LOG_E(TAG, "{%p} no location header in redirect", self);
            tracker->_redirectsInARow = 0;
            // With no secondary entry left, the next cycle dials the configured target again.
            return wsRedirected;
        }
        LOG_D(TAG, "{%p} redirecting to %s", self, location.c_str());
        if (++tracker->_redirectsInARow > MAX_REDIRECTS_IN_A_ROW)
        {
            LOG_E(TAG, "{%p} too many redirects in a row - back to the configured relay", self);
            tracker->_redirectsInARow = 0;
            return failed();
        }

        KxTracker::HostInfo_t next;
        std::string scheme;
        Utils::parseUrl(location, scheme, next._host, next._port, next._path);
        scheme = lowerCaseScheme(scheme);
        if (scheme == "https")
            scheme = "wss";
        // Only to another WebSocket relay: the link's client certificate goes wherever it is sent.
        if (scheme != "wss" || next._host.empty())
        {
            LOG_E(TAG, "{%p} refusing redirect to '%s'", self, location.c_str());
            tracker->_redirectsInARow = 0;
            return failed();
        }
        next._protocol = Utils::getProtocolFromString(scheme);
        if (next._port <= 0)
            next._port = 8443;
        if (next._path.empty())
            next._path = "/";
        // This flag makes hostInfoInUse return the secondary entry, so it is set on the finished
        // local copy and takes effect with the one assignment that follows.
        next._isValid = true;
        tracker->_secondaryHostInfo = next;
        return wsRedirected;
    }

    std::string err;
    if (!resp.isWebSocketUpgradeResponse(key.c_str(), err))
    {
        LOG_E(TAG, "{%p} not a valid WebSocket upgrade response: %s", self, err.c_str());
        return failed();
    }

    // These bytes will not arrive again; without them readWebSocketLoop would start in the middle
    // of a frame.
    trailing = reader.trailingBytes();
    _isConnectionToKx = true;
    return wsAccepted;
}

// Passes one complete frame from either read loop to the queue without waiting for it to be
// handled. When no buffer can be had the frame is dropped and the link goes on.
void Leaf::deliverMessage(const uint8_t* frame, size_t size)
{
    // A frame from the relay shows that the link works, so the next failure starts again from no
    // pause.
    _reconnectAttemptSleepMs = 0;
    // The frame needs its own buffer because both loops reuse theirs as soon as this returns.
    // adopt takes over the reference that allocate hands out instead of adding one.
    RefPtr<ReferencedBuffer> rb = RefPtr<ReferencedBuffer>::adopt(_bufferPool->allocate(frame, size));
    if (!rb)
    {
        LOG_E(TAG, "{%p} failed to allocate buffer for incoming message", static_cast<void*>(this));
        return;
    }
    // The holder releases the frame when the task has run or was dropped (a full or stopped queue).
    _te.submit("readerThread", [this, rb = std::move(rb)] {
        if (_incomingFrameObserver)
            _incomingFrameObserver(rb->getBuffer(), rb->getSize());
        dispatchIncoming(rb.get());
    });
}

// Sets the long pause and logs, but does not end the link. The caller must return rlFailure, since
// after a bad frame the start of the next one is unknown.
void Leaf::protocolError(const char* why)
{
    const KxTracker::HostInfo_t& hi = _currentTracker->hostInfoInUse();
    _reconnectAttemptSleepMs = longPause();
    LOG_E(TAG, "{%p} %s - pausing for %ld milliseconds for %s://%s:%d", static_cast<void*>(this), why,
          _reconnectAttemptSleepMs.load(), protocolText().c_str(), hi._host.c_str(), hi._port);
}

// Collects one frame at a time in rx: first the header, then as many bytes as it claims. missing
// counts what is still to come and pos what is there. With a payload of 100 arriving as 60 and 40,
// missing goes 100, 40, 0 and the frame is delivered with HEADER_SIZE + 100 bytes.
Leaf::ReadEnd_t Leaf::readTlsLoop()
{
    std::vector<uint8_t> rx(RECEIVE_BUFFER_SIZE);
    std::mutex& sslLock = _tcpSslWriter.getSslLock();
    size_t missing = ProtocolUtils::HEADER_SIZE;
    size_t pos = 0;
    bool readingHeader = true;
    bool headerSeen = false;

    while (_readerRunning && networkAvailable())
    {
        // Checked before the read, which also covers a frame without payload: its header sets
        // missing to 0 and it is delivered without asking the relay for more.
        if (missing == 0)
        {
            deliverMessage(rx.data(), pos);
            missing = ProtocolUtils::HEADER_SIZE;
            pos = 0;
            readingHeader = true;
            continue;
        }

        size_t got = 0;
        TlsSessionIo::Result_t rr =
            TlsSessionIo::readSome(_ssl.get(), sslLock, rx.data() + pos, missing, got, WAIT_SLICE_MS, _readerRunning);
        if (rr == TlsSessionIo::ioTimeout)
            continue;
        // A stop shuts the socket under this read: that ends the loop, it is no TLS failure.
        if (!_readerRunning)
        {
            ERR_clear_error();
            return rlNormal;
        }
        // A TLS failure before the first good header suggests that the relay does not want this
        // link, so it earns the long pause. Once a header has been seen, the same failure sets no
        // pause here.
        if (rr == TlsSessionIo::ioFailed && !headerSeen)
        {
            logSslErrors(4);
            const KxTracker::HostInfo_t& hi = _currentTracker->hostInfoInUse();
            _reconnectAttemptSleepMs = longPause();
            LOG_E(TAG, "{%p} ssl error - pausing for %ld milliseconds for %s://%s:%d", static_cast<void*>(this),
                  _reconnectAttemptSleepMs.load(), protocolText().c_str(), hi._host.c_str(), hi._port);
            return rlFailure;
        }
        if (rr != TlsSessionIo::ioOk)
            return rlFailure;

        // A read asks for no more than missing, so it never runs into the next frame and nothing
        // has to be carried over.
        pos += got;
        missing -= got;
        if (missing == 0 && readingHeader)
        {
            // The check works on the header as it came from the network, so it must run before the
            // conversion, and before payloadSize is used to size the next reads.
            ProtocolUtils::HeaderCheck_t hc = ProtocolUtils::checkNetworkHeader(rx.data());
            if (hc != ProtocolUtils::hcOk)
            {
                protocolError(ProtocolUtils::headerCheckReason(hc));
                return rlFailure;
            }
            // Converts in place, so the frame goes to the queue with its header in host order, as
            // processIncomingMessage expects.
            ProtocolUtils::headerToHostOrder(rx.data());
            const auto* h = reinterpret_cast<const ProtocolUtils::ProtocolHeader_t*>(rx.data());
            missing = h->payloadSize;
            readingHeader = false;
            headerSeen = true;
        }
    }
    // Reached when the link was stopped or the network went away; neither is held against the
    // relay.
    return rlNormal;
}

// The WebSocket counterpart of readTlsLoop, with RelayFrameReader cutting the stream into frames.
// Only a bad frame returns rlFailure; a TLS error or a closed connection returns rlNormal, so it
// does not renew the relay's window.
Leaf::ReadEnd_t Leaf::readWebSocketLoop(const std::vector<uint8_t>& initial)
{
    std::mutex& sslLock = _tcpSslWriter.getSslLock();
    RelayFrameReader reader(true);
    uint8_t buf[1024];
    // Skips the first read when bytes came with the upgrade answer. Otherwise a frame already
    // complete in them would wait until the relay sent something more.
    bool pending = !initial.empty();
    if (pending)
        reader.append(initial.data(), initial.size());

    while (_readerRunning && networkAvailable())
    {
        if (!pending)
        {
            size_t got = 0;
            TlsSessionIo::Result_t rr =
                TlsSessionIo::readSome(_ssl.get(), sslLock, buf, sizeof(buf), got, WAIT_SLICE_MS, _readerRunning);
            if (rr == TlsSessionIo::ioTimeout)
                continue;
            if (!_readerRunning)
            {
                ERR_clear_error();
                return rlNormal;
            }
            if (rr == TlsSessionIo::ioFailed)
            {
                logSslErrors(5);
                return rlNormal;
            }
            if (rr != TlsSessionIo::ioOk)
                return rlNormal;
            if (!_readerRunning || !networkAvailable())
                return rlNormal;
            reader.append(buf, got);
        }
        pending = false;

        // One read can hold several frames or only part of one, so the reader is drained until it
        // asks for more; an unfinished frame stays in it for the next append.
        for (;;)
        {
            uint8_t* frame = nullptr;
            size_t size = 0;
            RelayFrameReader::Result_t r = reader.next(&frame, &size);
            if (r == RelayFrameReader::rrNeedMore)
                break;
            if (r != RelayFrameReader::rrFrame)
            {
                protocolError(RelayFrameReader::reason(r));
                return rlFailure;
            }
            deliverMessage(frame, size);
        }
    }
    return rlNormal;
}
