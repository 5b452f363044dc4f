/*
 * Keeps one client link to a relay picked from a configured list: it turns the configuration into
 * relay entries, starts and stops the threads that serve the link, and tells the owner what
 * happens to it. configure() must succeed before start(), which launches the reader thread and the
 * registration monitor from the link's own task queue. Stream tables and housekeeping are handled
 * on that queue, while the socket is shared between threads under its own lock. stop() undoes
 * start() in a fixed order, and the destructor runs it again before freeing anything.
 */
#include "Leaf.h"

#include "Crypto.h"
#include "CryptoCertificates.h"
#include "GlobalVars.h"
#include "Log.h"
#include "SharedKeyUdpStreamer.h"
#include "UtilsFiles.h"
#include "UtilsHttp.h"
#include "UtilsText.h"

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace
{
    constexpr const char* TAG = "Leaf";

    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can become.
    std::string lowerCase(std::string s)
    {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    }
}

Leaf::Leaf(ILeafNotifications* notificationHandler, void* notificationCtx, const char* deviceId, const char* nodeId)
{
    _te.start(TaskExecutor::DT_HIGH);
    _leafNotificationHandler = notificationHandler;
    _leafNotificationCtx = notificationCtx;
    _id = Utils::makeUuidString();
    _deviceId = (deviceId != nullptr) ? deviceId : "";
    _nodeId = (nodeId != nullptr) ? nodeId : "";
    _bufferPool = new BufferPool();

    // Each link draws its own back-off so that links cut by one relay restart do not return in step.
    _backoffRandom.seed(Crypto::random32());
}

Leaf::~Leaf()
{
    // Comes first because it joins the reader thread, which must be gone before the streams and
    // relay entries are deleted.
    stop();
    // A streamer set up by an offer on a link that was never started is still running.
    disconnectUdpStreamer();
    cleanupCrypto();
    for (StreamTracker_t* st : _streams)
        delete st;
    // The trackers are deleted through _streams alone; the two token maps are only emptied.
    _streams.clear();
    _clientToken2TrackerMap.clear();
    _serverToken2TrackerMap.clear();
    clearTrackers();
    // The queue has to end before the pool is deleted, since a queued housekeeping task still
    // dereferences _bufferPool.
    _te.stop();
    delete _bufferPool;
    _bufferPool = nullptr;
}

void Leaf::setIpAddressResolutionPolicy(ConfigurationObjects::AddressResolutionPolicy_t policy)
{
    _ipAddressResolutionPolicy = policy;
}

void Leaf::setMaxBufferPoolSize(size_t n)
{
    _bufferPool->setMaxPooledObjects(n);
    _inboundPacketBufferPool.setMaxPooledObjects(n);
}

void Leaf::setMaxActiveBuffers(size_t n)
{
    _bufferPool->setMaxActiveObjects(n);
    _inboundPacketBufferPool.setMaxActiveObjects(n);
}

void Leaf::setUdpStreamingParams(const ConfigurationObjects::EngineNetworkingKxUdpStreaming& params)
{
    _udpStreamingParams = params;
}

// Builds one relay entry per cluster entry, in the same order. A bad protocol or a conflicting URL
// scheme returns false at once and leaves _currentTracker null, so start() then refuses to run
// even if earlier entries were accepted. Missing certificates or CAs are only logged, and the
// relay stays in the list.
bool Leaf::configure(const ConfigurationObjects::KestrixCluster* cluster)
{
    using ConfigurationObjects::Kestrix;

    if (cluster == nullptr || cluster->kestrixs.empty())
    {
        LOG_E(TAG, "no kestrixs in cluster - connectivity will not be possible");
        return false;
    }

    // A new configuration replaces the relays of an earlier one.
    clearTrackers();
    // The old entries have just been deleted, so the pointer must not outlive them; it is set
    // again only when every entry was accepted.
    _currentTracker = nullptr;
    _cluster = *cluster;

    for (const Kestrix& entry : _cluster.kestrixs)
    {
        KxTracker* t = new KxTracker();
        t->_kx = entry;

        if (entry.protocol != Kestrix::kxpTlsTcp && entry.protocol != Kestrix::kxpTlsWs)
        {
            LOG_E(TAG, "invalid protocol '%d'", static_cast<int>(entry.protocol));
            delete t;
            return false;
        }

        KxTracker::HostInfo_t& hi = t->_primaryHostInfo;
        hi._protocol = entry.protocol;
        hi._additionalProtocols = entry.additionalProtocols;
        std::string scheme;
        // Whatever the URL spells out wins; the separate port and path fields below only fill what
        // it leaves open.
        Utils::parseUrl(entry.host.address, scheme, hi._host, hi._port, hi._path);
        if (!scheme.empty())
        {
            scheme = lowerCase(scheme);
            if (scheme == "https")
                scheme = "wss";
            const char* expected = (entry.protocol == Kestrix::kxpTlsWs) ? "wss" : "tcp";
            if (scheme != expected)
            {
                LOG_E(TAG, "conflicting protocol '%s' in URL '%s'", scheme.c_str(), entry.host.address.c_str());
                delete t;
                return false;
            }
        }

        // The port is taken from the URL, then from the entry, then from the protocol's default.
        // With no port in either place, a WebSocket relay gets 8443 and a plain TLS one 7443.
        if (hi._port <= 0)
        {
            hi._port = entry.host.port;
            if (hi._port <= 0)
                hi._port = (entry.protocol == Kestrix::kxpTlsWs) ? 8443 : 7443;
        }
        if (hi._path.empty())
        {
            hi._path = entry.path;
            if (hi._path.empty())
                hi._path = "/";
        }

        // Zero and negative time-outs count as unset. An entry with -1 in a cluster set to 5000
        // gets 5000; if the cluster has 0 as well, it gets 10000. The connection time-out below
        // follows the same steps, in seconds.
        if (t->_kx.transactionTimeoutMs <= 0)
        {
            LOG_W(TAG, "invalid transactionTimeoutMs of %d, using cluster default of %d", t->_kx.transactionTimeoutMs,
                  _cluster.transactionTimeoutMs);
            t->_kx.transactionTimeoutMs = _cluster.transactionTimeoutMs;
            if (t->_kx.transactionTimeoutMs <= 0)
            {
                LOG_W(TAG, "invalid transactionTimeoutMs cluster default is invalid - using hardcoded value of 10000");
                t->_kx.transactionTimeoutMs = 10000;
            }
        }
        if (t->_kx.connectionTimeoutSecs <= 0)
        {
            LOG_W(TAG, "invalid connectionTimeoutSecs of %d, using cluster default of %d", t->_kx.connectionTimeoutSecs,
                  _cluster.connectionTimeoutSecs);
            t->_kx.connectionTimeoutSecs = _cluster.connectionTimeoutSecs;
            if (t->_kx.connectionTimeoutSecs <= 0)
            {
                LOG_W(TAG, "invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of 10");
                t->_kx.connectionTimeoutSecs = 10;
            }
        }

        // A certificate without its key, or a key without its certificate, counts as having none.
        const bool ownCertificate = !entry.certificate.empty() && !entry.certificateKey.empty();
        if (!ownCertificate)
        {
            LOG_E(TAG, "invalid or null kestrix leaf certificate data - connectivity may not be possible");
        }
        // The relay is checked against its CAs whatever the link has of its own to present.
        if (!entry.verifyPeer)
        {
            LOG_W(TAG, "peer verification has been disabled - this is a major security threat!");
        }
        else
        {
            if (entry.allowSelfSignedCertificate)
                LOG_W(TAG, "allowing self-signed server certificates is a major security threat!");
            t->loadCaCertificates();
            if (t->_caCertificates.empty())
            {
                if (entry.allowSelfSignedCertificate)
                    LOG_E(TAG, "no CA certificates provided - verification will fail on non self-signed certificates");
                else
                    LOG_E(TAG, "no CA certificates provided - verification will always fail");
            }
            else if (ownCertificate)
            {
                LOG_D(TAG, "leaf certificate:\n%s", Crypto::getCertificateDescriptor(entry.certificate.c_str()).c_str());
            }
        }

        _trackers.push_back(t);
    }

    // The first relay of the list is the one the link begins with.
    _currentTracker = _trackers.front();
    return true;
}

// The index is the relay's position in the cluster given to configure(). It must be called after
// configure(), which rebuilds the entries and so drops earlier reasons; an index past the end is
// ignored.
void Leaf::setUnusableOwnCertificateReason(size_t relay, const std::string& reason)
{
    if (relay < _trackers.size())
        _trackers[relay]->_unusableOwnCertificateReason = reason;
}

// The order of the relays does not matter, but the connection strategy and the number of relays
// must be equal.
bool Leaf::matchesConfiguration(const ConfigurationObjects::KestrixCluster* cluster)
{
    if (cluster == nullptr)
        return false;
    if (cluster->connectionStrategy != _cluster.connectionStrategy ||
        cluster->kestrixs.size() != _cluster.kestrixs.size())
        return false;
    for (const auto& own : _cluster.kestrixs)
    {
        bool found = false;
        for (const auto& other : cluster->kestrixs)
        {
            if (own.matches(other))
            {
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

bool Leaf::start()
{
    // Runs on the link's queue and waits for it, so a second start sees _started already set and
    // does nothing.
    _te.submitAndWait("start", [this] {
        if (_started)
            return;
        if (_trackers.empty() || _currentTracker == nullptr)
        {
            LOG_E(TAG, "{%p} no relay configured - not starting", static_cast<void*>(this));
            return;
        }

        std::string ver = Utils::getEnvString("SONVEK_TLS_VERSION", "1.3");
        // Always the version-flexible method: contexts never go below TLS 1.2, and "1.2" caps the
        // version instead of picking the deprecated fixed-version method.
        _tls12Only = (ver == "1.2");
        if (_tls12Only)
            LOG_I(TAG, "{%p} using TLSv1.2", static_cast<void*>(this));
        else
            LOG_I(TAG, "{%p} using TLSv1.3", static_cast<void*>(this));
        _tlsMethod = TLS_client_method();
        if (_tlsMethod == nullptr)
        {
            cleanupCrypto();
            LOG_E(TAG, "{%p} TLS_client_method() failed", static_cast<void*>(this));
            return;
        }

        LOG_D(TAG, "{%p} starting", static_cast<void*>(this));
        // Cleared before the reader thread exists, so that nothing the new thread reports can be
        // overwritten.
        _transportEstablished = false;
        _isConnectionToKx = false;
        startReader();
        startRegistrationMonitor();
        _started = true;
    });
    return true;
}

// Runs on the caller's thread and joins the reader, so it must not be called from the reader
// thread. Without a prior start it does nothing but log.
void Leaf::stop()
{
    LOG_D(TAG, "{%p} stopping...", static_cast<void*>(this));
    if (_started)
    {
        // Cleared first so that housekeeping tasks running during the shutdown leave the
        // transactions alone.
        _started = false;
        stopRegistrationMonitor();
        stopReader();
        disconnectUdpStreamer();
        // The TLS objects go only after the reader has been joined.
        cleanupCrypto();
    }
    LOG_D(TAG, "{%p} stopped", static_cast<void*>(this));
}

// Posted without waiting. The buffer pools are tended even while the link is stopped; on a started
// link that is not fully up, pending transactions are cancelled instead of being aged.
void Leaf::performHouseKeeping()
{
    _te.submit("performHouseKeeping", [this] {
        _bufferPool->performHousekeeping();
        _inboundPacketBufferPool.performHousekeeping();
        if (_started)
        {
            if (_transportEstablished && _isConnectionToKx)
            {
                _txnManager.performHousekeeping();
                if (_skus != nullptr)
                    _skus->performHouseKeeping();
            }
            else
                _txnManager.cancelAllTracking();
        }
    });
}

// A returning network clears the accumulated back-off and ends a pause in progress. The loss of
// the network is only logged.
void Leaf::networkConnected(bool connected)
{
    LOG_D(TAG, "networkConnected: %s", connected ? "connected" : "disconnected");
    if (connected)
    {
        _reconnectAttemptSleepMs = 0;
        _breakOutOfReconnectSleep = true;
    }
}

// Unlike networkConnected(), this keeps the accumulated back-off, so later pauses go on from the
// same length.
void Leaf::breakOutOfReconnectSleep()
{
    _breakOutOfReconnectSleep = true;
}

void Leaf::showStats()
{
}

void Leaf::resetStats()
{
}

// The pointer leads into the current relay entry and dies with it when configure() replaces the
// relays.
const Leaf::KxTracker::HostInfo_t* Leaf::hostInUse() const
{
    return (_currentTracker != nullptr) ? &_currentTracker->hostInfoInUse() : nullptr;
}

std::string Leaf::getHost()
{
    return (_currentTracker != nullptr) ? _currentTracker->getHost() : std::string();
}

std::string Leaf::getPath()
{
    return (_currentTracker != nullptr) ? _currentTracker->getPath() : std::string();
}

std::string Leaf::getAdditionalProtocols()
{
    return (_currentTracker != nullptr) ? _currentTracker->getAdditionalProtocols() : std::string();
}

int Leaf::getPort()
{
    const KxTracker::HostInfo_t* hi = hostInUse();
    return (hi != nullptr) ? hi->_port : 0;
}

std::string Leaf::protocolText() const
{
    const KxTracker::HostInfo_t* hi = hostInUse();
    if (hi == nullptr)
        return "(unknown)";
    switch (hi->_protocol)
    {
    case ConfigurationObjects::Kestrix::kxpTlsTcp:
        return "tcp";
    case ConfigurationObjects::Kestrix::kxpTlsWs:
        return "wss";
    default:
        return "(unknown)";
    }
}

std::string Leaf::getProtocol()
{
    return protocolText();
}

// Gives the address and port as configured, so the port can differ from getPort(), which returns
// the one worked out by configure().
std::string Leaf::getDescriptor()
{
    if (_currentTracker == nullptr)
        return std::string();
    return _currentTracker->_kx.host.address + ":" + std::to_string(_currentTracker->_kx.host.port);
}

bool Leaf::isOutboundQueueEmpty()
{
    return _tcpSslWriter.isQueueEmpty();
}

void Leaf::setIncomingFrameObserver(IncomingFrameObserver_t observer)
{
    _incomingFrameObserver = std::move(observer);
}

void Leaf::startReader()
{
    // Both signals are reset before the thread is created; a done signal left from an earlier run
    // would let stopReader() stop waiting too soon.
    _sigReaderThreadRunning.reset();
    _sigReaderThreadDone.reset();
    _readerRunning = true;
    _readerThreadHandle = std::thread(&Leaf::readerThread, this);
}

void Leaf::stopReader()
{
    // Must be false before the socket is shut down, so that the woken thread finds it is to end;
    // raise() also uses it to silence late events.
    _readerRunning = false;
    // Wakes a thread blocked on the socket; the thread itself closes it.
    shutdownSocket();
    resetStreamsOnQueue(true);
    if (_readerThreadHandle.joinable())
    {
        _sigReaderThreadDone.wait();
        _readerThreadHandle.join();
    }
    _tcpSslWriter.stop();
    // Closed only after the reader and writer have stopped, since a closed descriptor number can
    // be reused by another socket while a thread still holds it.
    closeSocket();
}

// Ends the live connection without stopping the reader, whose running flag stays true. It does not
// wait for the stream reset.
void Leaf::terminateConnection()
{
    shutdownSocket();
    resetStreamsOnQueue(false);
}

void Leaf::cleanupCrypto()
{
    _ssl.reset();
    _tlsCtx.reset();
}

// Leaves _currentTracker untouched, so a caller that goes on using the link must reassign it.
void Leaf::clearTrackers()
{
    for (KxTracker* t : _trackers)
        delete t;
    _trackers.clear();
}

void Leaf::resetStreamsOnQueue(bool wait)
{
    // The stream tables belong to "leafQ".
    if (wait)
        _te.submitAndWait("resetStreams", [this] { resetStreams(); });
    else
        _te.submit("resetStreams", [this] { resetStreams(); });
}

// The old socket is closed and the new one stored under one lock, so shutdownSocket() on another
// thread acts on one or the other.
void Leaf::setSocket(int fd)
{
    std::lock_guard<std::mutex> g(_socketLock);
    _tcpSocket.closeIt();
    _tcpSocket.setSocket(fd);
}

int Leaf::socketFd()
{
    std::lock_guard<std::mutex> g(_socketLock);
    return _tcpSocket.getSocket();
}

void Leaf::closeSocket()
{
    std::lock_guard<std::mutex> g(_socketLock);
    if (_tcpSocket.isValid())
        _tcpSocket.closeTcp();
}

// Shutting down makes blocked reads and writes return but keeps the descriptor open; closeSocket()
// releases it.
void Leaf::shutdownSocket()
{
    std::lock_guard<std::mutex> g(_socketLock);
    if (_tcpSocket.isValid())
        ::shutdown(_tcpSocket.getSocket(), SHUT_RDWR);
}

bool Leaf::networkAvailable()
{
    // Without the global variables the network is taken as available, so the link is not held
    // back.
    return g_globalVars == nullptr || g_globalVars->networkAvailable.load();
}

// Gives 15000 to 44999 ms.
long Leaf::longPause()
{
    return static_cast<long>(_backoffRandom() % 30000) + 15000;
}

// Adds 0 to 1499 ms to the accumulated pause and caps the sum: 4000 gives 4000 to 5499, while
// 29000 plus 1200 gives 30000. The new value is returned, not stored here.
long Leaf::additivePause()
{
    long v = _reconnectAttemptSleepMs.load() + static_cast<long>(_backoffRandom() % 1500);
    return std::min(v, 30000L);
}

void Leaf::raise(LeafEvent_t ev, int reason, long msToNext, int64_t connectMs)
{
    if (_leafNotificationHandler == nullptr)
        return;
    // Once stopped, the link tells its owner nothing more but its ordinary disconnection: whatever
    // the stop cut short (a connect, a handshake, the relay's verdict) neither connects nor fails.
    if (!_readerRunning)
    {
        if (ev != leDisconnected)
            return;
        // After a stop, reason 1 is passed on as it is and all others become 3.
        if (reason != 1)
            reason = 3;
    }

    nlohmann::json d;
    const KxTracker::HostInfo_t* hi = hostInUse();
    d["internalId"] = _id;
    d["host"] = (hi != nullptr) ? hi->_host : std::string();
    d["port"] = (hi != nullptr) ? hi->_port : 0;
    d["protocol"] = protocolText();
    d["path"] = (hi != nullptr) ? hi->_path : std::string();
    // A negative time means not given and leaves the member out; 0 is reported.
    if (msToNext >= 0)
        d["msToNextConnectionAttempt"] = msToNext;
    if (connectMs >= 0)
        d["connectMs"] = static_cast<uint64_t>(connectMs);
    if (ev == lePausing || ev == leDisconnected)
        d["reason"] = reason;
    nlohmann::json doc;
    doc["kestrixConnectionDetail"] = d;

    switch (ev)
    {
    case leConnecting:
        _leafNotificationHandler->onLeafConnecting(this, _leafNotificationCtx, &doc);
        break;
    case leConnected:
        _leafNotificationHandler->onLeafConnected(this, _leafNotificationCtx, &doc);
        break;
    case lePausing:
        _leafNotificationHandler->onLeafPausingConnectionAttempt(this, _leafNotificationCtx, &doc);
        break;
    case leDisconnected:
        _leafNotificationHandler->onLeafDisconnected(this, _leafNotificationCtx, &doc);
        break;
    }
}

// OpenSSL keeps its error queue per thread, so this must run on the thread whose call failed. The
// site number tells the calling places apart in the log.
void Leaf::logSslErrors(int site)
{
    for (const std::string& e : Crypto::getOpenSslErrorStack())
        LOG_E(TAG, "{%p:%d} ssl error - %s", static_cast<void*>(this), site, e.c_str());
}
