/*
 * Carries one relay link, of a client or a peer, from its TLS handshake to its end. When the
 * server supplies a handshake base, an inbound link shakes hands there, and cb_HandshakeDone then
 * moves the session into a bufferevent on the link's I/O base. Received bytes pass the WebSocket
 * upgrade check and _reader, which cuts them into frames for the request handler. Outgoing frames
 * pass deliverFrame(), which applies the output limit and picks direct or queued writing. start()
 * must precede traffic, and stop() waits for writers and callbacks before freeing what they use.
 */
#include "Connection.h"

#include "BufferPool.h"
#include "Crypto.h"
#include "HttpRequest.h"
#include "Log.h"
#include "Kestrix.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"
#include "TlsSocketBio.h"
#include "UtilsHttp.h"
#include "UtilsNet.h"
#include "host/TlsIdentities.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

namespace
{
    int64_t steadyNowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    const char* const TAG = "Connection";

    const char* const WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const char UPGRADE_PREFIX[] = "GET /";
    // sizeof counts the terminating zero as well, so the length compared is 5.
    constexpr size_t UPGRADE_PREFIX_LEN = sizeof(UPGRADE_PREFIX) - 1;

    constexpr int DEFAULT_OUTBOUND_CONNECT_SECS = 30;

    // The events that end a link. Plain READING belongs here because cb_OnRead() reports a failed
    // read with that flag alone.
    constexpr short EV_END_MASK = BEV_EVENT_READING | BEV_EVENT_WRITING | BEV_EVENT_EOF | BEV_EVENT_ERROR |
                                  BEV_EVENT_TIMEOUT;

    // Returns the position just past the blank line, which is the length of the request: "GET /
    // HTTP/1.1" followed by the blank line gives 14 + 4 = 18. Writing the bound as i + 4 keeps it
    // right for buffers shorter than four bytes, where a subtraction would wrap.
    size_t findBlankLine(const std::vector<uint8_t>& b)
    {
        static const uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
        for (size_t i = 0; i + 4 <= b.size(); i++)
        {
            if (memcmp(b.data() + i, kEnd, 4) == 0)
            {
                return i + 4;
            }
        }
        return std::string::npos;
    }
}

Connection::Connection(SSL_CTX* sslCtx, uint64_t id, int sd, Kestrix* kx, event_base* evbase)
    : _id(id), _kx(kx), _sd(sd), _evbase(evbase)
{
    // The caller keeps its own reference to the context; the link takes one more, which its holder
    // gives back. If that fails the link is left without a context, and start() then opens no TLS
    // session.
    if (sslCtx != nullptr && SSL_CTX_up_ref(sslCtx) == 1)
    {
        _sslCtx.reset(sslCtx);
    }
    memset(&_udpStreamingRemote, 0, sizeof(_udpStreamingRemote));
    _remoteCertificateDescriptor.clear();
    _ipFamily = (sd >= 0) ? Utils::getSocketFamily(sd) : 0;
    if (_ipFamily < 0)
    {
        _ipFamily = 0;
    }
    setAllowTraffic(false);
    resetCaps();
    if (_kx != nullptr)
    {
        // The limits are copied once, so a link keeps the values that held when it was created.
        const auto& limits = _kx->getConfiguration().limits;
        _maxPendingOutputBytes = limits.maxPendingOutputBytes;
        _outputFullTimeoutMs = static_cast<int64_t>(limits.pendingOutputFullTimeoutSecs) * 1000;
    }
}

Connection::~Connection()
{
    // The handshake events carry this object as their context, so they are freed first, before the
    // other members go away.
    releaseHandshake();
    if (_bev != nullptr)
    {
        unwatchOutput();
        bufferevent_free(_bev);
        _bev = nullptr;
    }
    delete[] _heldTokenBits.load(std::memory_order_acquire);
}

bool Connection::isAPeerThatIsPartOfMyDomain(uint64_t myDomainId)
{
    return isAPeer() && _peerDomainId == myDomainId && !isPeerDomainLeaf();
}

// Tokens are kept twice: in a locked set for listing and counting, and in a bitmap that
// holdsStreamToken() reads without the lock. Both are changed under the lock so that they stay in
// step.
void Connection::addStreamToken(uint16_t token)
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    _clientTokenSet.insert(token);
    std::atomic<uint64_t>* bits = _heldTokenBits.load(std::memory_order_acquire);
    if (bits == nullptr)
    {
        // The bitmap is created with the first token, so a link that never holds one spends no
        // memory on it. The words are cleared before the release store publishes the pointer, so a
        // reader without the lock never sees them uninitialised.
        bits = new std::atomic<uint64_t>[HELD_TOKEN_WORDS];
        for (size_t i = 0; i < HELD_TOKEN_WORDS; i++) bits[i].store(0, std::memory_order_relaxed);
        _heldTokenBits.store(bits, std::memory_order_release);
    }
    // The token picks a word and a bit in it: token 130 is word 130 / 64 = 2, bit 130 % 64 = 2.
    bits[token / 64].fetch_or(uint64_t(1) << (token % 64), std::memory_order_release);
}

void Connection::removeStreamToken(uint16_t token)
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    _clientTokenSet.erase(token);
    std::atomic<uint64_t>* bits = _heldTokenBits.load(std::memory_order_acquire);
    if (bits != nullptr)
    {
        // The array itself stays, even when its last bit is cleared, because a reader without the
        // lock may be using it; the destructor frees it.
        bits[token / 64].fetch_and(~(uint64_t(1) << (token % 64)), std::memory_order_release);
    }
}

// Takes no lock, so it can be asked for each message without contending with changes of the token
// set. A link that never had a token has no bitmap and holds nothing.
bool Connection::holdsStreamToken(uint16_t token) const
{
    const std::atomic<uint64_t>* bits = _heldTokenBits.load(std::memory_order_acquire);
    return bits != nullptr && (bits[token / 64].load(std::memory_order_acquire) & (uint64_t(1) << (token % 64))) != 0;
}

uint16_t Connection::getFirstStreamToken()
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    // The set is ordered, so this is the lowest token held. The answer 0 also stands for an empty
    // set.
    return _clientTokenSet.empty() ? 0 : *_clientTokenSet.begin();
}

void Connection::addPeerKey(const char* key)
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    // A null key is stored as the empty string; removal and lookup map it the same way, so the
    // pairs match.
    _peerKeySet.insert(key ? key : "");
}

void Connection::removePeerKey(const char* key)
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    _peerKeySet.erase(key ? key : "");
}

bool Connection::getFirstPeerKey(std::string& key)
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    // The caller's string is left as it was when there is no key, so the return value has to be
    // checked.
    if (_peerKeySet.empty())
    {
        return false;
    }
    key = *_peerKeySet.begin();
    return true;
}

void Connection::addPeerSubscription(const char* key)
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    _subscribedToPeerKeySet.insert(key ? key : "");
}

void Connection::removePeerSubscription(const char* key)
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    _subscribedToPeerKeySet.erase(key ? key : "");
}

bool Connection::hasPeerSubscription(const char* key)
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    return _subscribedToPeerKeySet.count(key ? key : "") != 0;
}

void Connection::clearPeerSubscriptions()
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    _subscribedToPeerKeySet.clear();
}

std::set<uint16_t> Connection::getClientTokenSet()
{
    // Returns a copy, which the caller can walk through without the lock while other threads
    // change the set.
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    return _clientTokenSet;
}

std::set<std::string> Connection::getPeerKeySet()
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    return _peerKeySet;
}

std::set<std::string> Connection::getSubscribedToPeerKeySet()
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    return _subscribedToPeerKeySet;
}

std::set<std::string> Connection::getAllCaps()
{
    std::lock_guard<std::mutex> g(_capsLock);
    return _allCaps;
}

// A link without restrictions allows any group that has a name. A blacklist refuses what it
// contains, a whitelist refuses what it does not contain, so an empty whitelist refuses
// everything. A null or empty group is refused before the type is looked at.
bool Connection::isRemoteGroupAllowed(const char* groupId)
{
    if (groupId == nullptr || groupId[0] == 0)
    {
        return false;
    }
    if (_groupRestrictionsType == ConfigurationObjects::rtBlacklist)
    {
        return _groupRestrictionsSet.count(groupId) == 0;
    }
    if (_groupRestrictionsType == ConfigurationObjects::rtWhitelist)
    {
        return _groupRestrictionsSet.count(groupId) != 0;
    }
    return true;
}

void Connection::clearUdpStreamingRemote()
{
    _udpStreamingEnabled = false;
    _udpStreamingSupported = false;
    _udpStreamingCryptoTypesSupported.clear();
    _lastRxUdpPacketCtr = 0;
    _lastTxUdpPacketCtr = 0;
    _udpStreamingLastPacketReceived = 0;
    memset(&_udpStreamingRemote, 0, sizeof(_udpStreamingRemote));
    _udpRemoteAddressSize = 0;
}

void Connection::setUdpStreamingRemote(sockaddr_storage* addr)
{
    if (addr == nullptr)
    {
        return;
    }
    // The whole sockaddr_storage is copied whatever the family, so the caller must pass a full one
    // and not a shorter sockaddr_in. The size set below is the length that belongs to the family,
    // or 0 for an unknown one.
    memcpy(&_udpStreamingRemote, addr, sizeof(_udpStreamingRemote));
    if (addr->ss_family == AF_INET)
    {
        _udpRemoteAddressSize = sizeof(sockaddr_in);
    }
    else if (addr->ss_family == AF_INET6)
    {
        _udpRemoteAddressSize = sizeof(sockaddr_in6);
    }
    else
    {
        _udpRemoteAddressSize = 0;
    }
}

void Connection::setClientAuthMaterial(const uint8_t* data, size_t size)
{
    // Old material is cleared first, so null or empty input leaves none behind.
    _clientAuthMaterial.clear();
    if (data != nullptr && size != 0)
    {
        _clientAuthMaterial.assign(data, data + size);
    }
}

const char* Connection::getName()
{
    if (_type == ctClient)
    {
        return "Client";
    }
    // The pointer borrows the string in _peerId and is valid only while that is unchanged.
    return _peerId.empty() ? "Peer" : _peerId.c_str();
}

bool Connection::isUdpStreamingCryptoTypeSupported(ConfigurationObjects::KestrixUdpStreaming::CryptoType_t type)
{
    return _udpStreamingCryptoTypesSupported.count(type) != 0;
}

void Connection::resetCaps()
{
    _udpStreamingSupported = false;
    _peerSupportsRt = false;
    _peerSupportsApi = false;
    _peerSupportsInterDomainRouting1 = false;
    _peerSupportsTokenBlocking = false;
    _peerSupportsNoMessageSigning = false;
    _udpStreamingCryptoTypesSupported.clear();
    // The lock covers the set of names alone; the flags above are written without it.
    std::lock_guard<std::mutex> g(_capsLock);
    _allCaps.clear();
}

void Connection::resetRead()
{
    // The reader is told which framing to expect. start() sets the WebSocket flag to false
    // beforehand, so a fresh link begins with plain relay framing until an upgrade resets the
    // reader again.
    _reader.reset(_isWebSocketServer);
    _errMsgInbound.clear();
    _readFailed = false;
}

bool Connection::start()
{
    LOG_D(TAG, "{%p} starting", (void*)this);
    clearUdpStreamingRemote();

    _activeHostInfo = _primaryHostInfo;

    _peerSupportsRt = false;
    _peerSupportsApi = false;
    _peerLastRtMs = 0;
    _peerLastRtRating = 0;
    _peerLastServerProcessingMs = -1.0f;
    _webSocketFrameBuffer.clear();
    _wsFrameBuffer.clear();
    _upgradeBuffer.clear();
    _streamStarted = false;
    _challengePending = false;
    _helloDone = false;
    _isWebSocketServer = false;
    _isWebSocketClientHandshakeComplete = false;
    _closureIsExpected = false;

    // A client counts as authenticated from the start only when neither kind of authentication is
    // asked of it.
    _isClientAuthenticated = !getRequiresClientAuth() && !_challengeAfterHandshake;

    if (_type == ctPeerOutbound && _isWebSocketClient)
    {
        LOG_D(TAG, "{%p} creating WebSocket client connection to %s:%d%s", (void*)this,
              _primaryHostInfo._host.c_str(), _primaryHostInfo._port, _primaryHostInfo._path.c_str());
        resetRead();
        LOG_E(TAG, "{%p} WebSocket support not compiled in", (void*)this);
        _running = false;
        return false;
    }

    if (_sslCtx)
    {
        OpenSsl::Ssl ssl(SSL_new(_sslCtx.get()));
        if (!ssl)
        {
            stop();
            return false;
        }
        // Just accepted sockets are sent to the handshake base. An outbound link, or one whose
        // server supplies no such base, does its handshake inside the bufferevent on the I/O base.
        event_base* handshakeBase =
            (_type != ctPeerOutbound && _sd >= 0 && _kx != nullptr) ? _kx->getHandshakeBase() : nullptr;
        if (handshakeBase != nullptr)
        {
            return startAcceptHandshake(handshakeBase, std::move(ssl));
        }
        if (_type == ctPeerOutbound)
        {
            _bev = bufferevent_openssl_socket_new(_evbase, -1, ssl.get(), BUFFEREVENT_SSL_CONNECTING,
                                                  BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS);
        }
        else
        {
            // The socket is attached only once the callbacks are in place (below): the handshake
            // runs on the I/O thread as soon as the socket is armed, and a "connected" event it
            // raised before then would be lost, leaving the link without its certificate and
            // keying material while its first requests are served.
            _bev = bufferevent_openssl_socket_new(_evbase, -1, ssl.get(), BUFFEREVENT_SSL_ACCEPTING,
                                                  BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE);
        }
        if (_bev == nullptr)
        {
            // The session was not taken over by a bufferevent: the holder frees it. The socket
            // stays with the caller, which closes it.
            return false;
        }
        // The bufferevent was created with BEV_OPT_CLOSE_ON_FREE and frees the session from here
        // on, so the holder must let go of it or it would be freed twice.
        ssl.release();
        watchOutput(_bev);
        if (_type == ctPeerOutbound)
        {
            // Without a configured limit a connect or handshake that never ends would hold the
            // peer's tracker in progress for ever.
            timeval tv = {_connectionTimeoutSecs > 0 ? _connectionTimeoutSecs : DEFAULT_OUTBOUND_CONNECT_SECS, 0};
            bufferevent_set_timeouts(_bev, &tv, &tv);
        }
    }

    // Set before the callbacks are installed and the socket is armed, because deliverFrame() and
    // stop() do nothing on a link that is not running.
    _running = true;
    resetRead();

    // Without a TLS context no bufferevent was created, and the steps below all need one.
    if (!_sslCtx)
    {
        return true;
    }

    if (_sd >= 0)
    {
        int one = 1;
        setsockopt(_sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }

    bufferevent_setcb(_bev, cb_OnRead, cb_OnWrite, cb_OnEvent, this);
    if (_type != ctPeerOutbound && _sd >= 0 && bufferevent_setfd(_bev, _sd) != 0)
    {
        // The socket stays with the caller, which closes it: the session lets go of it first.
        LOG_E(TAG, "{%p} could not attach the accepted socket", (void*)this);
        SSL_set_bio(bufferevent_openssl_get_ssl(_bev), nullptr, nullptr);
        stop();
        return false;
    }
    bufferevent_enable(_bev, EV_READ | EV_WRITE);

    if (_type != ctPeerOutbound)
    {
        return true;
    }

    if (!connectOutbound())
    {
        LOG_E(TAG, "start() could not connect to '%s:%d'", _activeHostInfo._host.c_str(), _activeHostInfo._port);
        stop();
        return false;
    }
    return true;
}

void Connection::stop()
{
    if (!_running)
    {
        return;
    }
    LOG_D(TAG, "{%p} stopping...", (void*)this);
    // Cleared before the wait: a writer arriving later sees it and turns back, while one already
    // past the check is still counted. This must not be called from inside deliverFrame(), whose
    // own count would then never reach zero.
    _running = false;
    while (_writesInFlight.load() != 0)
    {
        std::this_thread::yield();
    }
    releaseHandshake();
    if (_bev != nullptr)
    {
        // Taking the bufferevent's lock waits for a callback that is running on the I/O thread;
        // afterwards none can start with this object as its context.
        bufferevent_lock(_bev);
        bufferevent_setcb(_bev, nullptr, nullptr, nullptr, nullptr);
        bufferevent_disable(_bev, EV_READ | EV_WRITE);
        // The output callback holds this object as its context, and libevent may finish freeing a
        // bufferevent later, so the callback is removed while the lock is still held.
        unwatchOutput();
        bufferevent_unlock(_bev);
        bufferevent_free(_bev);
        _bev = nullptr;
    }
    LOG_D(TAG, "{%p} stopped", (void*)this);
}

// Shuts the socket down but frees nothing. The end then arrives as an ordinary event on the thread
// that serves the link, which is why a writer in the middle of deliverFrame() can call this where
// stop() would wait for itself.
void Connection::close()
{
    if (_bev == nullptr)
    {
        // Still in its handshake: the step sees the end and reports the link closed.
        std::lock_guard<std::mutex> g(_handshakeLock);
        // Checked again under the lock, since the hand-over may have happened after the first
        // look. In that case the call does nothing here.
        if (_handshakeOwnsSocket && _bev == nullptr)
        {
            _closureIsExpected = true;
            shutdown(_sd, SHUT_RDWR);
        }
        return;
    }
    int fd = bufferevent_getfd(_bev);
    if (fd >= 0)
    {
        _closureIsExpected = true;
        shutdown(fd, SHUT_RDWR);
    }
}

bool Connection::startAcceptHandshake(event_base* handshakeBase, OpenSsl::Ssl ssl)
{
    // The event is not persistent, so one run handles one step and the step arms it again for the
    // direction it needs. The second event has no socket and no timer; it runs on the link's I/O
    // base when the step activates it.
    _handshakeEv = event_new(handshakeBase, _sd, EV_READ, cb_HandshakeStep, this);
    _handoffEv = event_new(_evbase, -1, 0, cb_HandshakeDone, this);
    if (_handshakeEv == nullptr || _handoffEv == nullptr || TlsSocketBio::setSslFd(ssl.get(), _sd) != 1)
    {
        // The socket stays with the caller, which closes it; the holder frees the session.
        if (_handshakeEv != nullptr) event_free(_handshakeEv);
        if (_handoffEv != nullptr) event_free(_handoffEv);
        _handshakeEv = nullptr;
        _handoffEv = nullptr;
        return false;
    }
    SSL_set_accept_state(ssl.get());
    int one = 1;
    setsockopt(_sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
        // close() and writeBytes() read the ownership flag from other threads, so the session and
        // the flag change together under the lock.
        std::lock_guard<std::mutex> g(_handshakeLock);
        _handshakeSsl = std::move(ssl);
        _handshakeOwnsSocket = true;
        _handshakeFailed = false;
    }
    // A far end that never finishes its handshake holds a descriptor and memory: it gets so long.
    const uint32_t limitSecs = (_kx != nullptr) ? _kx->getConfiguration().limits.handshakeTimeoutSecs : 0;
    // A fixed end time, not a time allowed per step, so a far end sending a byte now and then
    // cannot stretch it. A limit of 0 means no deadline.
    _handshakeDeadlineMs = (limitSecs > 0) ? steadyNowMs() + static_cast<int64_t>(limitSecs) * 1000 : 0;
    _running = true;
    resetRead();
    // The hello may already be waiting.
    event_active(_handshakeEv, EV_READ, 0);
    return true;
}

void Connection::releaseHandshake()
{
    // Freeing an event waits for its callback running on another thread: after these two no step
    // and no hand-over runs any more.
    if (_handshakeEv != nullptr)
    {
        event_free(_handshakeEv);
        _handshakeEv = nullptr;
    }
    if (_handoffEv != nullptr)
    {
        event_free(_handoffEv);
        _handoffEv = nullptr;
    }
    std::lock_guard<std::mutex> g(_handshakeLock);
    // The flag is still set only when the session was never handed over. After a hand-over the
    // bufferevent closes the socket, and closing it here too could hit a descriptor number already
    // reused.
    if (_handshakeOwnsSocket)
    {
        _handshakeSsl.reset();
        ::close(_sd);
        _handshakeOwnsSocket = false;
    }
    _writesBeforeHandoff.clear();
}

void Connection::cb_HandshakeStep(int fd, short what, void* ctx)
{
    Connection* c = static_cast<Connection*>(ctx);
    if (!c->_running)
    {
        return;
    }
    // INT64_MAX stands for no deadline, and is tested again below to arm the event without a
    // timeout.
    const int64_t leftMs = (c->_handshakeDeadlineMs != 0) ? c->_handshakeDeadlineMs - steadyNowMs() : INT64_MAX;
    if ((what & EV_TIMEOUT) != 0 || leftMs <= 0)
    {
        LOG_D(TAG, "{%p} inbound handshake not done in time - closing", ctx);
        c->_handshakeRefusal = "its handshake did not finish in time (limits.handshakeTimeoutSecs)";
        c->_handshakeFailed = true;
        // A failure travels through the hand-over event as well, so that onEvent() runs on the I/O
        // thread for failed and finished handshakes alike.
        event_active(c->_handoffEv, EV_WRITE, 0);
        return;
    }
    ERR_clear_error();
    int r = SSL_do_handshake(c->_handshakeSsl.get());
    if (r != 1)
    {
        int e = SSL_get_error(c->_handshakeSsl.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        {
            short wait = (e == SSL_ERROR_WANT_READ) ? EV_READ : EV_WRITE;
            // Reassigning is allowed only for an event that is not pending. That holds here,
            // because this one fired once and has not been added again.
            event_assign(c->_handshakeEv, event_get_base(c->_handshakeEv), fd, wait, cb_HandshakeStep, c);
            if (leftMs == INT64_MAX)
            {
                event_add(c->_handshakeEv, nullptr);
            }
            else
            {
                // The time left is split for libevent: 2500 ms becomes 2 s and 500000
                // microseconds.
                timeval tv = {static_cast<time_t>(leftMs / 1000), static_cast<suseconds_t>((leftMs % 1000) * 1000)};
                event_add(c->_handshakeEv, &tv);
            }
            return;
        }
        char text[256] = "";
        const unsigned long err = ERR_peek_last_error();
        ERR_error_string_n(err, text, sizeof(text));
        LOG_D(TAG, "{%p} inbound handshake failed: %s", ctx, text);
        // The verdict's own reason when it refused the certificate, else the TLS library's; a far
        // end that only went away (a probe, a client that gave up) was refused nothing.
        c->_handshakeRefusal = TlsIdentities::refusalOf(c->_handshakeSsl.get());
        const char* reason = ERR_reason_error_string(err);
        if (c->_handshakeRefusal.empty() && err != 0 && ERR_GET_REASON(err) != SSL_R_UNEXPECTED_EOF_WHILE_READING &&
            reason != nullptr)
        {
            c->_handshakeRefusal = reason;
        }
        ERR_clear_error();
        c->_handshakeFailed = true;
    }
    event_active(c->_handoffEv, EV_WRITE, 0);
}

void Connection::cb_HandshakeDone(int /*fd*/, short /*what*/, void* ctx)
{
    Connection* c = static_cast<Connection*>(ctx);
    if (!c->_running)
    {
        return;
    }
    if (c->_handshakeFailed)
    {
        // There is no bufferevent yet, so onEvent() gets null. That works because these flags lack
        // CONNECTED, and the branches for CONNECTED are the ones that use the pointer unchecked.
        c->onEvent(nullptr, BEV_EVENT_READING | BEV_EVENT_ERROR);
        return;
    }
    bufferevent* bev = bufferevent_openssl_socket_new(c->_evbase, c->_sd, c->_handshakeSsl.get(),
                                                      BUFFEREVENT_SSL_OPEN, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE);
    if (bev == nullptr)
    {
        LOG_E(TAG, "{%p} could not take over the established session", ctx);
        c->onEvent(nullptr, BEV_EVENT_READING | BEV_EVENT_ERROR);
        return;
    }
    // Held until the connected event has been handled, so that a write from another thread waits
    // for it once the pointer is published.
    bufferevent_lock(bev);
    bufferevent_setcb(bev, cb_OnRead, cb_OnWrite, cb_OnEvent, c);
    c->watchOutput(bev);
    {
        std::lock_guard<std::mutex> g(c->_handshakeLock);
        c->_handshakeOwnsSocket = false;
        (void)c->_handshakeSsl.release();       // the bufferevent's now
        if (!c->_writesBeforeHandoff.empty())
        {
            // The early writes enter the output before _bev is published. A writer that sees the
            // pointer afterwards therefore queues behind them, and the order of the bytes is kept.
            bufferevent_write(bev, c->_writesBeforeHandoff.data(), c->_writesBeforeHandoff.size());
            c->_writesBeforeHandoff.clear();
        }
        c->_bev = bev;
    }
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    // A bufferevent made from an already open session does not raise the connected event itself,
    // so it is raised by hand.
    c->onEvent(bev, BEV_EVENT_CONNECTED);
    bufferevent_unlock(bev);
}

void Connection::cb_OnRead(bufferevent* bev, void* ctx)
{
    Connection* c = static_cast<Connection*>(ctx);
    if (!c->processReadEvent(bev))
    {
        LOG_D(TAG, "cb_OnRead() processReadEvent returned an error - closing");
        // A protocol failure takes the same path as a lost socket, so owners are told about both
        // in one way.
        cb_OnEvent(bev, BEV_EVENT_READING, ctx);
    }
}

void Connection::cb_OnWrite(bufferevent* /*bev*/, void* /*ctx*/)
{
}

// Takes the bufferevent as an argument because cb_HandshakeDone() calls it before _bev is set.
// With no limit configured nothing is watched, and the pending count stays at 0.
void Connection::watchOutput(bufferevent* bev)
{
    if (_maxPendingOutputBytes != 0)
    {
        _outputWatch = evbuffer_add_cb(bufferevent_get_output(bev), cb_OutputChanged, this);
    }
}

void Connection::unwatchOutput()
{
    if (_outputWatch != nullptr)
    {
        evbuffer_remove_cb_entry(bufferevent_get_output(_bev), _outputWatch);
        _outputWatch = nullptr;
    }
}

void Connection::cb_OutputChanged(evbuffer* /*buffer*/, const evbuffer_cb_info* info, void* ctx)
{
    Connection* c = static_cast<Connection*>(ctx);
    // The size after the change: 1000 bytes before, 200 added and 700 taken away leave 500.
    const size_t now = info->orig_size + info->n_added - info->n_deleted;
    c->_pendingOutput.store(now, std::memory_order_relaxed);
    // A spell of full output ends when the far end takes something and there is room again; a write
    // only moves a handed-off message into the buffer.
    if (info->n_deleted > 0 && now + c->_handedOffOutput.load(std::memory_order_relaxed) < c->_maxPendingOutputBytes &&
        c->_outputFullSinceMs.load(std::memory_order_relaxed) != 0)
    {
        c->_outputFullSinceMs.store(0, std::memory_order_relaxed);
    }
}

// Tells whether this frame must be dropped because too much output is waiting. The amount is the
// bufferevent's output plus what was handed to an I/O thread but not written yet. The header is
// read here, so callers check for null and the minimum size first.
bool Connection::outputIsFull(ReferencedBuffer* rb)
{
    if (_maxPendingOutputBytes == 0 ||
        _pendingOutput.load(std::memory_order_relaxed) + _handedOffOutput.load(std::memory_order_relaxed) <
            _maxPendingOutputBytes)
    {
        return false;
    }
    const uint8_t* h = rb->getBuffer();
    // The header is in network order only when its producer said so.
    uint16_t op = 0;
    if ((rb->getFlags() & ReferencedBuffer::FLAG_DONT_CONVERT_TO_NET) != 0)
    {
        op = static_cast<uint16_t>((h[2] << 8) | h[3]);
    }
    else
    {
        memcpy(&op, h + offsetof(ProtocolUtils::ProtocolHeader_t, op), sizeof(op));
    }
    if (op != ProtocolUtils::forwardStreamMessage)
    {
        // Control frames keep their place behind what is queued: they are few, and losing one
        // would leave the far end out of step.
        return false;
    }
    _droppedForFullOutput.fetch_add(1, std::memory_order_relaxed);
    if (_kx != nullptr) _kx->countDroppedStreamMessage();
    const int64_t now = steadyNowMs();
    int64_t since = 0;
    // The first drop of a spell stores its start time and is done. If a start is already stored
    // the exchange fails and puts it into since. With a limit of 10 s, a spell begun at 5000 ms
    // ends the link at the first drop from 15000 ms on.
    if (_outputFullSinceMs.compare_exchange_strong(since, now, std::memory_order_relaxed))
    {
        return true;
    }
    // The exchange lets one caller close the link, even when several threads find the limit passed
    // at once.
    if (_outputFullTimeoutMs > 0 && now - since >= _outputFullTimeoutMs && !_closedForFullOutput.exchange(true))
    {
        LOG_W(TAG, "{%p} closing link %llu: it took nothing of %zu bytes for %lld ms (%llu stream messages dropped)",
              (void*)this, (unsigned long long)_id, _pendingOutput.load(std::memory_order_relaxed),
              (long long)(now - since), (unsigned long long)_droppedForFullOutput.load(std::memory_order_relaxed));
        close();
    }
    return true;
}

bool Connection::processReadEvent(bufferevent* bev)
{
    if (_isWebSocketClient)
    {
        LOG_E(TAG, "{%p} processReadEvent called for WebSocket client - this should not happen", (void*)this);
        return false;
    }
    uint8_t buf[8192];
    for (;;)
    {
        size_t n = bufferevent_read(bev, buf, sizeof(buf));
        // The input is emptied completely, because the read callback comes again only with new
        // bytes; a remainder would wait for the far end to send more.
        if (n == 0)
        {
            return true;
        }
        if (!processBytes(buf, n))
        {
            return false;
        }
    }
}

bool Connection::processBytes(const uint8_t* data, size_t size)
{
    // After a failure further bytes are swallowed and reported as handled, so the close is not
    // raised a second time for the same link.
    if (_readFailed)
    {
        return true;
    }
    // An outbound link never looks for an upgrade request, as it is the side that opened the
    // connection.
    if (!_streamStarted && !_helloDone && _type != ctPeerOutbound)
    {
        bool consumed = false;
        bool ok = handleUpgradeBytes(data, size, &consumed);
        if (consumed || !ok)
        {
            return ok;
        }
    }
    if (_isWebSocketServer)
    {
        _reader.append(data, size);
        return drainFrames();
    }
    return processInboundData(data, size);
}

// The first bytes of an inbound stream decide: "GET /" starts an upgrade request, kept until its
// blank line; anything else is relay data from then on.
bool Connection::handleUpgradeBytes(const uint8_t* data, size_t size, bool* consumed)
{
    // Bytes may arrive in any portions, so the comparison covers only what is there. "GE" matches
    // two characters and is held back; if "X" follows, "GEX" differs and all three bytes go to the
    // relay reader in order.
    size_t had = _upgradeBuffer.size();
    size_t cmp = std::min(UPGRADE_PREFIX_LEN, had + size);
    std::vector<uint8_t> head(_upgradeBuffer.begin(), _upgradeBuffer.begin() + std::min(had, cmp));
    for (size_t i = 0; head.size() < cmp; i++)
    {
        head.push_back(data[i]);
    }
    if (memcmp(head.data(), UPGRADE_PREFIX, cmp) != 0)
    {
        // Not a request: whatever was held back goes to the relay reader first.
        _streamStarted = true;
        *consumed = true;
        std::vector<uint8_t> held;
        held.swap(_upgradeBuffer);
        held.insert(held.end(), data, data + size);
        return processInboundData(held.data(), held.size());
    }

    *consumed = true;
    _upgradeBuffer.insert(_upgradeBuffer.end(), data, data + size);
    size_t end = findBlankLine(_upgradeBuffer);
    if (end == std::string::npos || end > MAX_UPGRADE_REQUEST_SIZE)
    {
        // The limit holds both for a request still without its blank line and for a complete one
        // that is too long. The held bytes are then treated as relay data.
        if (_upgradeBuffer.size() >= MAX_UPGRADE_REQUEST_SIZE || end != std::string::npos)
        {
            LOG_E(TAG, "{%p} not a valid WebSocket upgrade request: %s", (void*)this,
                  "request longer than 8192 bytes");
            _streamStarted = true;
            std::vector<uint8_t> held;
            held.swap(_upgradeBuffer);
            return processInboundData(held.data(), held.size());
        }
        return true;
    }
    return completeUpgrade(end);
}

bool Connection::completeUpgrade(size_t requestEnd)
{
    _streamStarted = true;
    std::string text(reinterpret_cast<const char*>(_upgradeBuffer.data()), requestEnd);
    // Frames may follow the request in the same read. They are set aside before the buffer is
    // cleared and given to the reader after the answer has gone out.
    std::vector<uint8_t> rest(_upgradeBuffer.begin() + requestEnd, _upgradeBuffer.end());

    Utils::HttpRequest request = Utils::HttpRequest::parseHttpRequest(text);
    std::string why;
    if (!request.isWebSocketUpgradeRequest(why))
    {
        LOG_E(TAG, "{%p} not a valid WebSocket upgrade request: %s", (void*)this, why.c_str());
        // A request that fails the check is passed on whole, including the bytes after its blank
        // line, because the buffer has not been cleared yet.
        std::vector<uint8_t> held;
        held.swap(_upgradeBuffer);
        return processInboundData(held.data(), held.size());
    }
    _upgradeBuffer.clear();
    _upgradeBuffer.shrink_to_fit();

    _isWebSocketServer = true;
    _wsFrameBuffer.clear();
    // The reader must switch to WebSocket framing before it gets the first byte that follows the
    // request.
    _reader.reset(true);

    // The accept value as the WebSocket standard defines it: the client's key with the fixed GUID
    // appended, hashed with SHA-1 and written in base64.
    std::string key = request.headerValue("sec-websocket-key") + WEBSOCKET_GUID;
    uint8_t digest[20];
    Crypto::generateSHA1(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         Utils::base64Encode(digest, sizeof(digest)) + "\r\n\r\n";
    // Written as raw bytes and not through deliverFrame(), which would wrap the answer in a
    // WebSocket frame now that the flag is set.
    if (!writeBytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()))
    {
        return false;
    }
    LOG_D(TAG, "{%p} : upgrading websocket connection", (void*)this);
    _helloDone = true;
    // A waiting challenge goes out here even if no frame followed the request; the client might
    // otherwise wait for it without sending anything.
    if (_challengePending && !sendPendingChallenge())
    {
        return false;
    }

    if (!rest.empty())
    {
        _reader.append(rest.data(), rest.size());
        return drainFrames();
    }
    return true;
}

bool Connection::processInboundData(const uint8_t* data, size_t size)
{
    if (size == 0 || _readFailed)
    {
        return true;
    }
    // On a WebSocket link the callers have already appended the bytes to the reader, so appending
    // them here would feed them in twice.
    if (!_isWebSocketServer)
    {
        _reader.append(data, size);
    }
    return drainFrames();
}

bool Connection::drainFrames()
{
    // On a plain link, arriving here means its first bytes were not an upgrade request, so a
    // waiting challenge can go out before any frame is handled.
    if (_challengePending && !sendPendingChallenge())
    {
        return false;
    }
    for (;;)
    {
        uint8_t* frame = nullptr;
        size_t frameSize = 0;
        RelayFrameReader::Result_t r = _reader.next(&frame, &frameSize);
        if (r == RelayFrameReader::rrNeedMore)
        {
            return true;
        }
        if (r != RelayFrameReader::rrFrame)
        {
            _errMsgInbound = RelayFrameReader::reason(r);
            _readFailed = true;
            LOG_E(TAG, "{%p} %s", (void*)this, _errMsgInbound.c_str());
            return false;
        }
        // The frame is copied out of the reader into a pool buffer, which the request handler can
        // take over while the reader goes on to the next frame.
        Frame_t rb = Frame_t::adopt((_kx != nullptr && _kx->getBufferPool() != nullptr)
                                        ? _kx->getBufferPool()->allocate(frame, frameSize)
                                        : nullptr);
        if (!rb)
        {
            // A lost stream message is counted; a lost request ends the link, so the far end
            // retries on a new one instead of waiting for an answer that never comes.
            if (ProtocolUtils::frameOp(frame, false) == ProtocolUtils::forwardStreamMessage)
            {
                if (_kx != nullptr) _kx->countDroppedStreamMessage();
                continue;
            }
            LOG_E(TAG, "{%p} no buffer for a request frame - closing", (void*)this);
            _readFailed = true;
            return false;
        }
        if (!processIncomingRequestBuffer(std::move(rb)))
        {
            _readFailed = true;
            return false;
        }
    }
}

void Connection::cb_OnEvent(bufferevent* bev, short events, void* ctx)
{
    static_cast<Connection*>(ctx)->onEvent(bev, events);
}

// Handles both the beginning and the end of a link. Common state is updated first, then the link
// type decides whom to tell. On a new connection the checks can replace the flags with an error,
// so the second half treats the link as lost and its owner never hears that it was established.
void Connection::onEvent(bufferevent* bev, short events)
{
    if (events & BEV_EVENT_CONNECTED)
    {
        SSL* ssl = bufferevent_openssl_get_ssl(bev);
        SSL_CTX* ctx = (ssl != nullptr) ? SSL_get_SSL_CTX(ssl) : nullptr;
        // The identity the far end's server name chose; the link keeps a reference of its own.
        if (ctx != nullptr && ctx != _sslCtx.get() && _type != ctPeerOutbound && SSL_CTX_up_ref(ctx) == 1)
        {
            // The server name sent by the far end may have switched the session to another
            // context. The holder drops its old reference and takes over the one just added.
            _sslCtx.reset(ctx);
        }
    }
    const std::string linkAddress = getRemoteConnectedAddress();   // the closing line still names it
    if (events & (BEV_EVENT_CONNECTED | EV_END_MASK))
    {
        clearPeerSubscriptions();
    }
    if (events & EV_END_MASK)
    {
        clearRemoteConnectedAddress();
    }

    if (events & BEV_EVENT_CONNECTED)
    {
        _remoteCertificateDescriptor.clear();
        _webSocketFrameBuffer.clear();
        int fd = bufferevent_getfd(bev);
        SSL* ssl = bufferevent_openssl_get_ssl(bev);
        if (fd < 0)
        {
            LOG_E(TAG, "bufferevent_getfd during connect notification failed");
            clearRemoteConnectedAddress();
        }
        else
        {
            // The call returns a reference of its own, which the holder gives back. A far end
            // without a certificate leaves the descriptor and the names empty.
            OpenSsl::X509Cert peer((ssl != nullptr) ? SSL_get1_peer_certificate(ssl) : nullptr);
            std::vector<std::string> names;
            if (peer)
            {
                if (!Crypto::getCertificateDescriptor(peer.get(), _remoteCertificateDescriptor))
                {
                    _remoteCertificateDescriptor.clear();
                }
                names = certificateNames(peer.get());
            }
            {
                std::lock_guard<std::mutex> g(_remoteNamesLock);
                // The list is built outside the lock and swapped in, so readers wait for the swap
                // only.
                _remoteCertificateNames.swap(names);
            }
            // Replaced in one step, never emptied first: the reports read it meanwhile, and a link
            // graph drawn in between would name the client "" until the next change of links.
            updateRemoteConnectedAddress(fd);
            int one = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0)
            {
                LOG_W(TAG, "setsockopt(SO_KEEPALIVE) failed at connect notification");
            }
            else
            {
                LOG_D(TAG, "setsockopt(SO_KEEPALIVE) succeeded at connect notification");
            }
            if (_kx != nullptr)
            {
                Utils::setSocketTransmitTtl(fd, _kx->getConfiguration().tcpTxOptions.ttl);
                Utils::setSocketTransmitPriority(fd, _kx->getConfiguration().tcpTxOptions.priority, 0, 0, 0);
            }
        }
        if (ssl == nullptr ||
            SSL_export_keying_material(ssl, _connectionKeyMaterial, sizeof(_connectionKeyMaterial),
                                       ProtocolUtils::KEYING_MATERIAL_EXPORTER_LABEL,
                                       ProtocolUtils::KEYING_MATERIAL_EXPORTER_LABEL_LENGTH, nullptr, 0, 0) != 1)
        {
            // Without the material no signature can be tied to this session: the link ends.
            LOG_E(TAG, "SSL_export_keying_material() failed");
            // Overwriting the flags removes CONNECTED, which sends the switch below into its
            // branch for ended links.
            events = BEV_EVENT_READING | BEV_EVENT_ERROR;
        }
        else if (_type == ctPeerOutbound && !isOutboundPeerIdentityConfirmed())
        {
            events = BEV_EVENT_READING | BEV_EVENT_ERROR;
        }
        else if (_challengeAfterHandshake && _type == ctClient)
        {
            // The challenge is this session's own material: the only text a client signs. It goes
            // out once the first bytes show whether the link carries WebSocket, so that it never
            // comes before the answer to an upgrade request.
            setClientAuthMaterial(_connectionKeyMaterial, sizeof(_connectionKeyMaterial));
            _challengePending = true;
        }
    }

    switch (_type)
    {
        case ctClient:
            LOG_D(TAG, "cb_OnEvent(ctClient): %p - %u", (void*)this, (unsigned)events);
            if (events & EV_END_MASK)
            {
                LOG_D(TAG, "cb_OnEvent: closing %p", (void*)this);
                SSL* ssl = (bev != nullptr) ? bufferevent_openssl_get_ssl(bev) : nullptr;
                // A failure on the handshake thread has no bufferevent, so its flag is tested
                // first. A refusal found on the session itself covers handshakes run inside a
                // bufferevent.
                if (_handshakeFailed || !TlsIdentities::refusalOf(ssl).empty()) logRefusedClientLink(ssl, linkAddress);
                else if (!linkAddress.empty()) logClientLink("closed", linkAddress);
                processCloseEvent(bev, events);
            }
            else if (events & BEV_EVENT_CONNECTED)
            {
                logClientLink("accepted", getRemoteConnectedAddress());
            }
            break;

        case ctPeerInbound:
            LOG_D(TAG, "cb_OnEvent(ctPeerInbound): %p - %u [%s @ %s:%d]", (void*)this, (unsigned)events,
                  _peerId.c_str(), _primaryHostInfo._host.c_str(), _primaryHostInfo._port);
            if (events & EV_END_MASK)
            {
                logPeerLoss(events, true);
                if (_kx) _kx->onInboundPeerConnectionLost(_id);
            }
            else if (events & BEV_EVENT_CONNECTED)
            {
                LOG_D(TAG, "%p inbound connection established to [%s @ %s:%d]", (void*)this, _peerId.c_str(),
                      _primaryHostInfo._host.c_str(), _primaryHostInfo._port);
                if (_kx) _kx->onInboundPeerConnectionEstablished(_id);
            }
            break;

        case ctPeerOutbound:
            LOG_D(TAG, "cb_OnEvent(ctPeerOutbound): %p - %u [%s @ %s:%d]", (void*)this, (unsigned)events,
                  _peerId.c_str(), _activeHostInfo._host.c_str(), _activeHostInfo._port);
            if (events & EV_END_MASK)
            {
                logPeerLoss(events, false);
                if (_kx) _kx->onOutboundPeerConnectionLost(_id);
            }
            else if (events & BEV_EVENT_CONNECTED)
            {
                LOG_D(TAG, "%p outbound connection established to [%s @ %s:%d]", (void*)this,
                      _peerId.c_str(), _activeHostInfo._host.c_str(), _activeHostInfo._port);
                if (_connectionTimeoutSecs <= 0)
                {
                    // The default limit was for the connect and the handshake only: an idle link stays.
                    bufferevent_set_timeouts(bev, nullptr, nullptr);
                }
                if (_kx) _kx->onOutboundPeerConnectionEstablished(_id);
            }
            break;

        default:
            LOG_F(TAG, "cb_OnEvent: dunno what this is %p", (void*)this);
            break;
    }
}

void Connection::logClientLink(const char* what, const std::string& address)
{
    std::string name;
    {
        std::lock_guard<std::mutex> g(_remoteNamesLock);
        name = _remoteCertificateNames.empty() ? std::string("no certificate name") : _remoteCertificateNames.front();
    }
    LOG_I(TAG, "{%p} client link %s: %s (%s)", (void*)this, what, address.empty() ? "unknown address" : address.c_str(),
          name.c_str());
}

void Connection::logRefusedClientLink(SSL* ssl, const std::string& address)
{
    const char* where = address.empty() ? "unknown address" : address.c_str();
    // The reason recorded by the handshake step comes first, since after such a failure the
    // session passed in is null.
    std::string why = !_handshakeRefusal.empty() ? _handshakeRefusal : TlsIdentities::refusalOf(ssl);
    if (why.empty())
    {
        LOG_I(TAG, "{%p} client link closed during its handshake: %s", (void*)this, where);
        return;
    }
    LOG_W(TAG, "{%p} client link refused: %s (%s)", (void*)this, where, why.c_str());
}

void Connection::logPeerLoss(short events, bool inbound)
{
    const char* id = _peerId.c_str();
    const char* host = inbound ? _primaryHostInfo._host.c_str() : _activeHostInfo._host.c_str();
    int port = inbound ? _primaryHostInfo._port : _activeHostInfo._port;
    bool quiet = _closureIsExpected;
    void* me = this;
    // libevent combines flags, for example READING with ERROR, so the more telling ones are tested
    // first and the bare direction last.
    if (events & BEV_EVENT_EOF)
    {
        if (quiet) return;
        if (inbound) LOG_D(TAG, "%p inbound connection lost to [%s @ %s:%d]", me, id, host, port);
        else LOG_W(TAG, "%p outbound connection lost to [%s @ %s:%d]", me, id, host, port);
    }
    else if (events & BEV_EVENT_ERROR)
    {
        if (inbound && !quiet) LOG_D(TAG, "%p inbound connection error to [%s @ %s:%d]", me, id, host, port);
    }
    else if (events & BEV_EVENT_TIMEOUT)
    {
        if (inbound) LOG_D(TAG, "%p inbound connection timeout to [%s @ %s:%d]", me, id, host, port);
        else LOG_W(TAG, "%p outbound connection timeout to [%s @ %s:%d]", me, id, host, port);
    }
    else if (events & BEV_EVENT_WRITING)
    {
        if (quiet) return;
        if (inbound) LOG_D(TAG, "%p inbound connection write error to [%s @ %s:%d]]", me, id, host, port);
        else LOG_W(TAG, "%p outbound connection write error to [%s @ %s:%d]]", me, id, host, port);
    }
    else if (events & BEV_EVENT_READING)
    {
        if (quiet) return;
        if (inbound) LOG_D(TAG, "%p inbound connection read error from [%s @ %s:%d]", me, id, host, port);
        else LOG_W(TAG, "%p outbound connection read error from [%s @ %s:%d]", me, id, host, port);
    }
    else
    {
        if (inbound) LOG_E(TAG, "%p inbound connection unknown error with [%s @ %s:%d]", me, id, host, port);
        else if (!quiet) LOG_E(TAG, "%p outbound connection unknown error with [%s @ %s:%d]", me, id, host, port);
    }
}

void Connection::processCloseEvent(bufferevent* /*bev*/, short /*events*/)
{
    LOG_D(TAG, "processCloseEvent: %p", (void*)this);
    if (_kx) _kx->onConnectionClosed(_id);
}

// Ends the link without an event from a bufferevent: it does the clean-up that onEvent() does for
// an end and then reports the closure under the link's id.
void Connection::external_processCloseEvent()
{
    clearPeerSubscriptions();
    clearRemoteConnectedAddress();
    LOG_D(TAG, "processCloseEvent: %p", (void*)this);
    if (_kx) _kx->onConnectionClosed(_id);
}

void Connection::updateRemoteConnectedAddress(int fd)
{
    // The system call is made before the lock is taken, and the finished string is swapped in, so
    // readers see either the old address or the new one.
    std::string address = Utils::getSocketPeerAddressAndPort(fd);
    std::lock_guard<std::mutex> g(_remoteAddressLock);
    _remoteConnectedAddress.swap(address);
}

void Connection::clearRemoteConnectedAddress()
{
    std::lock_guard<std::mutex> g(_remoteAddressLock);
    _remoteConnectedAddress.clear();
}

std::string Connection::getRemoteConnectedAddress()
{
    std::lock_guard<std::mutex> g(_remoteAddressLock);
    return _remoteConnectedAddress;
}

bool Connection::writeBytesNow(const uint8_t* data, size_t size)
{
    // On the link's own I/O thread, with nothing queued before it, a message goes straight into the
    // session: queueing it costs two epoll_ctl calls and a poll per delivered message. Whatever the
    // socket does not take is queued behind it, in order, and the bufferevent finishes it (a refused
    // record is offered again from the same bytes, as the session requires).
    bufferevent_lock(_bev);
    SSL* ssl = bufferevent_openssl_get_ssl(_bev);
    size_t done = 0;
    // Writing directly is allowed only when the output is empty, or these bytes would overtake the
    // ones queued earlier.
    if (ssl != nullptr && SSL_is_init_finished(ssl) && evbuffer_get_length(bufferevent_get_output(_bev)) == 0)
    {
        ERR_clear_error();
        int r = SSL_write(ssl, data, static_cast<int>(size));
        if (r > 0)
        {
            done = static_cast<size_t>(r);
        }
        // OpenSSL keeps errors per thread, and one left behind here could be taken for the failure
        // of another session served by the same thread.
        ERR_clear_error();
    }
    // Anything not accepted is queued from the point reached: of 1000 bytes with 400 taken, the
    // last 600. A refused write leaves done at 0, so the whole message is queued.
    bool ok = (done >= size) || bufferevent_write(_bev, data + done, size - done) == 0;
    bufferevent_unlock(_bev);
    if (!ok)
    {
        LOG_E(TAG, "{%p} bufferevent_write failed", (void*)this);
        close();
    }
    return ok;
}

bool Connection::writeBytes(const uint8_t* data, size_t size)
{
    // The first look takes no lock, which keeps the usual case cheap. The second, under the lock
    // that the hand-over also takes, makes sure bytes go either into the early buffer before it is
    // emptied or into the bufferevent.
    if (_bev == nullptr)
    {
        // Written before the handshake thread has handed the session over: kept, and written first.
        std::lock_guard<std::mutex> g(_handshakeLock);
        if (_bev == nullptr)
        {
            if (_handshakeOwnsSocket)
            {
                _writesBeforeHandoff.insert(_writesBeforeHandoff.end(), data, data + size);
            }
            // With no session left to write to, the bytes are discarded and success is returned;
            // the end of the link is reported by its event.
            return true;
        }
    }
    if (bufferevent_write(_bev, data, size) != 0)
    {
        // One refused write ends this link, not the server.
        LOG_E(TAG, "{%p} bufferevent_write failed", (void*)this);
        close();
        return false;
    }
    return true;
}

void Connection::enqueue(ReferencedBuffer* rb)
{
    deliver(rb);
}

bool Connection::deliver(ReferencedBuffer* rb)
{
    return deliverFrame(rb, false, false);
}

bool Connection::admitHandOff(ReferencedBuffer* rb)
{
    // A batch waits for its I/O thread, which a busy machine may hold up while the routing queue goes
    // on: what it holds is bounded here, not when the thread gets to it.
    if (!_running || rb == nullptr || rb->getSize() < ProtocolUtils::HEADER_SIZE || outputIsFull(rb))
    {
        return false;
    }
    // From here the bytes count towards the limit although no buffer holds them yet. An admitted
    // frame must be followed by exactly one deliverHandedOff() or forgetHandedOff(), or the count
    // stays wrong and the link may seem full for good.
    _handedOffOutput.fetch_add(rb->getSize(), std::memory_order_relaxed);
    return true;
}

bool Connection::deliverHandedOff(ReferencedBuffer* rb, bool writeNow)
{
    // Taken off the count before writing, since from then on the output buffer counts the same
    // bytes. The frame was checked on admission, so the limit is not applied to it again.
    forgetHandedOff(rb);
    return deliverFrame(rb, writeNow, true);
}

void Connection::forgetHandedOff(ReferencedBuffer* rb)
{
    // Subtracts the buffer's present size, so that size must not change between admission and this
    // call.
    _handedOffOutput.fetch_sub(rb->getSize(), std::memory_order_relaxed);
}

bool Connection::deliverFrame(ReferencedBuffer* rb, bool onOwnThread, bool admitted)
{
    // Writes may come from the link's own I/O thread while "kxMainQ" stops the link: stop() waits
    // for the writes in flight before it frees the bufferevent.
    struct InFlight
    {
        std::atomic<int>& n;
        // The count goes up before _running is read. In the opposite order stop() could see zero
        // writers and free the bufferevent just after this thread had passed the check.
        explicit InFlight(std::atomic<int>& c) : n(c) { n++; }
        ~InFlight() { n--; }
    } inFlight(_writesInFlight);
    if (!_running || (_bev == nullptr && !_handshakeOwnsSocket) || rb == nullptr ||
        rb->getSize() < ProtocolUtils::HEADER_SIZE || (!admitted && outputIsFull(rb)))
    {
        return false;
    }
    // The caller's buffer may go to every client of a stream: it is never changed here.
    const uint8_t* frame = rb->getBuffer();
    // One buffer per thread, reused from call to call to save an allocation for each message. Its
    // contents are valid until this thread's next call, which is enough because the write paths
    // copy or send the bytes before returning.
    thread_local std::vector<uint8_t> net;
    if ((rb->getFlags() & ReferencedBuffer::FLAG_DONT_CONVERT_TO_NET) == 0)
    {
        net.assign(rb->getBuffer(), rb->getBuffer() + rb->getSize());
        ProtocolUtils::headerToNetworkOrder(net.data());
        frame = net.data();
    }
    // The session is taken over from the handshake thread on this same thread: before that, only
    // the queued path knows where the bytes go.
    const bool now = onOwnThread && _bev != nullptr && _sslCtx;
    // A relay frame goes out as it is on a plain link, and is wrapped in a WebSocket frame once
    // the link has been upgraded.
    if (!_isWebSocketServer)
    {
        return now ? writeBytesNow(frame, rb->getSize()) : writeBytes(frame, rb->getSize());
    }
    thread_local std::vector<uint8_t> ws;
    ProtocolUtils::buildWebSocketFrame(frame, rb->getSize(), Crypto::random32(), ws);
    return now ? writeBytesNow(ws.data(), ws.size()) : writeBytes(ws.data(), ws.size());
}

bool Connection::sendPendingChallenge()
{
    // Cleared before sending, so the challenge is tried once and a failure ends the link instead
    // of repeating it with the next bytes.
    _challengePending = false;
    return sendAuthenticationChallenge();
}

// Asks the locked set, where holdsStreamToken() reads the bitmap without a lock.
bool Connection::hasStreamToken(uint16_t token)
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    return _clientTokenSet.count(token) != 0;
}

size_t Connection::streamTokenCount()
{
    std::lock_guard<std::mutex> g(_tokenAndKeySetLock);
    return _clientTokenSet.size();
}

bool Connection::enqueueToPeerWithTokenChange(ReferencedBuffer* rb, uint16_t token)
{
    if (!_running || rb == nullptr || rb->getSize() < ProtocolUtils::BLOB_HEADER_SIZE || _kx == nullptr ||
        _kx->getBufferPool() == nullptr)
    {
        return false;
    }
    // The original may be on its way to other receivers with another token, so the change is made
    // on a copy; without a free buffer the message is not sent.
    Frame_t copy = Frame_t::adopt(_kx->getBufferPool()->allocate(rb->getBuffer(), rb->getSize()));
    if (!copy)
    {
        return false;
    }
    // The token is written high byte first into the two bytes that follow the 10-byte header:
    // 0x1234 becomes 0x12 and 0x34.
    copy->getBuffer()[10] = static_cast<uint8_t>(token >> 8);
    copy->getBuffer()[11] = static_cast<uint8_t>(token & 0xFF);
    // The flags tell deliverFrame() whether the header is already in network order. Without them
    // the copy could be converted wrongly.
    copy->setFlags(rb->getFlags());
    return deliver(copy.get());
}
