#pragma once

#include "IConnection.h"
#include "OpenSslHolders.h"
#include "ProtocolUtils.h"
#include "RefPtr.h"
#include "RelayFrameReader.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct bufferevent;
struct event;
struct evbuffer;
struct evbuffer_cb_entry;
struct evbuffer_cb_info;

// One relay TLS link on a libevent OpenSSL bufferevent: an engine (client), or another relay server
// that connected here or that this server connects out to. Hold it through RefPtr: create() hands
// out the first reference.
// Runs on: its I/O thread (reads, events, writes of its fan-out batches); the handshake thread
// until an accepted session is handed over; "kxMainQ" starts, stops and writes to it.
class Connection : public IConnection
{
public:
    // The most a WebSocket upgrade request may take before its blank line.
    static constexpr size_t MAX_UPGRADE_REQUEST_SIZE = 8192;

    typedef struct _OutboundHostInfo_t
    {
        std::string _host;
        int _port = 0;
        std::string _path;
        std::string _additionalProtocols;
        ConfigurationObjects::Kestrix::KxProtocol_t _protocol = ConfigurationObjects::Kestrix::kxpTlsTcp;
        bool _isValid = false;
    } OutboundHostInfo_t;

    // The link holds a reference of its own on sslCtx (none for a link without TLS).
    Connection(SSL_CTX* sslCtx, uint64_t id, int sd, Kestrix* kx, event_base* evbase);
    ~Connection() override;

    static RefPtr<Connection> create(SSL_CTX* sslCtx, uint64_t id, int sd, Kestrix* kx, event_base* evbase)
    {
        return RefPtr<Connection>(new Connection(sslCtx, id, sd, kx, evbase));
    }

    // IReferencedBufferQueue
    void enqueue(ReferencedBuffer* rb) override;
    bool isQueueEmpty() override { return true; }

    bool start() override;
    void stop() override;
    void close() override;

    uint64_t getId() override { return _id; }
    Type_t getType() override { return _type; }
    void setType(Type_t type) override { _type = type; }
    bool isConnected() override { return _isConnected; }
    void setConnected(bool connected) override { _isConnected = connected; }
    bool isAClient() override { return _type == ctClient; }
    bool isAPeer() override { return _type == ctPeerOutbound || _type == ctPeerInbound; }
    bool isAPeerThatIsPartOfMyDomain(uint64_t myDomainId) override;

    void addStreamToken(uint16_t token) override;
    void removeStreamToken(uint16_t token) override;
    uint16_t getFirstStreamToken() override;

    void addPeerKey(const char* key) override;
    void removePeerKey(const char* key) override;
    bool getFirstPeerKey(std::string& key) override;

    void addPeerSubscription(const char* key) override;
    void removePeerSubscription(const char* key) override;
    bool hasPeerSubscription(const char* key) override;
    void clearPeerSubscriptions() override;

    void setPeerId(const char* id) override { _peerId = id ? id : ""; }
    const char* getPeerId() override { return _peerId.c_str(); }
    void setPeerAddress(const char* address) override { _primaryHostInfo._host = address ? address : ""; }
    const char* getPeerAddress() override { return _primaryHostInfo._host.c_str(); }
    void setPeerPort(int port) override { _primaryHostInfo._port = port; }
    int getPeerPort() override { return _primaryHostInfo._port; }
    void setPeerPath(const char* path) override { _primaryHostInfo._path = path ? path : ""; }
    const char* getPeerPath() override { return _primaryHostInfo._path.c_str(); }
    uint64_t getPeerDomainId() override { return _peerDomainId; }
    const char* getPeerDomainName() override { return _peerDomainName.c_str(); }
    bool isPeerDomainLeaf() override { return _peerIsDomainLeaf; }
    void setForcePeerIsDomainLeaf(bool force) override { _forcePeerIsDomainLeaf = force; }

    size_t getConnectionKeyMaterialSize() override { return sizeof(_connectionKeyMaterial); }
    uint8_t* getConnectionKeyMaterialBuffer() override { return _connectionKeyMaterial; }
    SSL_CTX* getSslCtx() override { return _sslCtx.get(); }
    // Traffic is always allowed; the setting is kept for the callers that make it.
    void setAllowTraffic(bool /*allow*/) override { _allowTraffic = true; }
    bool getAllowTraffic() override { return true; }
    std::string getRemoteConnectedAddress() override;
    bool isRemoteGroupAllowed(const char* groupId) override;

    bool isUdpStreamingEnabled() override { return _udpStreamingEnabled; }
    bool isUdpStreamingSupported() override { return _udpStreamingSupported; }
    void clearUdpStreamingRemote() override;
    uint32_t getLastRxUdpPacketCtr() override { return _lastRxUdpPacketCtr; }
    uint32_t getLastTxUdpPacketCtr() override { return _lastTxUdpPacketCtr; }
    uint64_t getUdpStreamingLastPacketReceived() override { return _udpStreamingLastPacketReceived; }

    bool getRequiresClientAuth() override { return !_clientAuthMaterial.empty(); }
    size_t getClientAuthMaterialSize() override { return _clientAuthMaterial.size(); }
    uint8_t* getClientAuthMaterialBuffer() override { return _clientAuthMaterial.data(); }

    void setVerifyPeer(bool verify) override { _verifyPeer = verify; }
    void setConnectionTimeoutSecs(int secs) override { _connectionTimeoutSecs = secs; }
    void setOutboundLeafPolicy(ConfigurationObjects::KestrixPeer::OutboundLeafPolicy_t policy) override
    {
        _outboundLeafPolicy = policy;
    }
    ConfigurationObjects::KestrixPeer::OutboundLeafPolicy_t getOutboundLeafPolicy() override
    {
        return _outboundLeafPolicy;
    }
    event_base* getEvBase() override { return _evbase; }
    void setEvBase(event_base* base) override { _evbase = base; }
    Kestrix* getKestrix() override { return _kx; }
    ConfigurationObjects::Kestrix::KxProtocol_t getProtocol() override { return _activeHostInfo._protocol; }
    void setProtocol(ConfigurationObjects::Kestrix::KxProtocol_t protocol) override
    {
        _activeHostInfo._protocol = protocol;
    }

    void setOutboundConnectionInProgress(bool inProgress) override { _outboundConnectionInProgress = inProgress; }
    bool getOutboundConnectionInProgress() override { return _outboundConnectionInProgress; }
    void setOutboundConnectionAttemptDelayMsDelta(uint64_t ms) override { _outboundConnectionAttemptDelayMsDelta = ms; }
    uint64_t getOutboundConnectionAttemptDelayMsDelta() override { return _outboundConnectionAttemptDelayMsDelta; }
    void setNextOutboundConnectionTime(uint64_t ms) override { _nextOutboundConnectionTime = ms; }
    uint64_t getNextOutboundConnectionTime() override { return _nextOutboundConnectionTime; }

    bool doesPeerSupportApi() override { return _peerSupportsApi; }
    bool doesPeerSupportRt() override { return _peerSupportsRt; }
    bool doesPeerSupportInterDomainRouting1() override { return _peerSupportsInterDomainRouting1; }
    bool doesPeerSupportTokenBlocking() override { return _peerSupportsTokenBlocking; }
    bool doesPeerSupportNoMessageSigning() override { return _peerSupportsNoMessageSigning; }
    uint32_t peerLastRtMs() override { return _peerLastRtMs; }
    uint32_t peerLastRtRating() override { return _peerLastRtRating; }
    float peerLastServerProcessingMs() override { return _peerLastServerProcessingMs; }
    std::set<std::string> getAllCaps() override;

    void setIsWebSocketClient(bool isClient) override { _isWebSocketClient = isClient; }
    bool getIsWebSocketClient() override { return _isWebSocketClient; }
    void setIsWebSocketClientHandshakeComplete(bool complete) override { _isWebSocketClientHandshakeComplete = complete; }
    bool getIsWebSocketClientHandshakeComplete() override { return _isWebSocketClientHandshakeComplete; }

    void addBlockedToken(uint16_t token) override { _blockedTokenSet.insert(token); }
    void removeBlockedToken(uint16_t token) override { _blockedTokenSet.erase(token); }
    bool isTokenBlocked(uint16_t token) override { return _blockedTokenSet.count(token) != 0; }
    void clearBlockedTokens() override { _blockedTokenSet.clear(); }

    std::set<uint16_t> getClientTokenSet() override;
    std::set<std::string> getPeerKeySet() override;
    std::set<std::string> getSubscribedToPeerKeySet() override;
    std::set<uint16_t> getBlockedTokenSet() override { return _blockedTokenSet; }
    const char* getName() override;
    bool wantLoopback() override { return _wantLoopback; }
    int getIpFamily() override { return _ipFamily; }

    bool external_processInboundData(uint8_t* data, size_t size) override { return processInboundData(data, size); }
    void external_processCloseEvent() override;

    void setLastRxUdpPacketCtr(uint32_t ctr) override { _lastRxUdpPacketCtr = ctr; }
    void setUdpStreamingRemote(sockaddr_storage* addr) override;
    void setUdpStreamingLastPacketReceived(uint64_t ts) override { _udpStreamingLastPacketReceived = ts; }
    void setLastTxUdpPacketCtr(uint32_t ctr) override { _lastTxUdpPacketCtr = ctr; }

    void setClientAuthMaterial(const uint8_t* data, size_t size) override;

    bool hasRemoteAddress() override { return _udpRemoteAddressSize != 0; }
    size_t getUdpRemoteAddressSize() override { return _udpRemoteAddressSize; }
    sockaddr_storage* getUdpStreamingRemote() override { return &_udpStreamingRemote; }

    bool enqueueToPeerWithTokenChange(ReferencedBuffer* rb, uint16_t token) override;
    bool deliver(ReferencedBuffer* rb) override;
    bool admitHandOff(ReferencedBuffer* rb) override;
    bool deliverHandedOff(ReferencedBuffer* rb, bool writeNow) override;
    void forgetHandedOff(ReferencedBuffer* rb) override;
    bool hasStreamToken(uint16_t token) override;
    size_t streamTokenCount() override;
    bool isPeerHelloDone() override { return _helloDone && isAPeer(); }
    bool doesFarEndCertificateNameId(const char* id) override;
    // The names a certificate carries for its subject: common names and DNS names.
    static std::vector<std::string> certificateNames(X509* cert);

    // Client authentication when the server asks every client for it: the challenge is this
    // session's exported material, sent once the handshake is done.
    void setChallengeAfterHandshake(bool on) { _challengeAfterHandshake = on; }
    bool isClientAuthenticated() const { return _isClientAuthenticated; }
    const ConfigurationObjects::CertificateDescriptor& getRemoteCertificateDescriptor() const
    {
        return _remoteCertificateDescriptor;
    }

    // Request handlers; each takes the frame's reference. False when the link must end.
    typedef RefPtr<ReferencedBuffer> Frame_t;
    bool handleIncoming_registerStream(Frame_t reqBuff);
    bool handleIncoming_unregisterStream(Frame_t reqBuff);
    bool handleIncoming_blockStream(Frame_t reqBuff);
    bool handleIncoming_unblockStream(Frame_t reqBuff);
    bool handleIncoming_roundtrip(Frame_t reqBuff);
    bool handleIncoming_roundtrip_Response(Frame_t reqBuff);
    bool handleIncoming_hello(Frame_t reqBuff);
    bool handleIncoming_peerHello(Frame_t reqBuff);
    bool handleIncoming_peerHello_Response(Frame_t reqBuff);
    bool handleIncoming_peerStreamSubscribe(Frame_t reqBuff);
    bool handleIncoming_peerStreamUnsubscribe(Frame_t reqBuff);
    bool handleIncoming_loopDetectionCheck(Frame_t reqBuff);
    bool handleIncoming_apiMessage(Frame_t reqBuff);
    bool handleIncoming_peerAuth_Response(Frame_t reqBuff);
    bool handleIncoming_forwardStreamMessage(Frame_t reqBuff);
    // The capability list of a hello; false (and the hello refused) when an entry is not text.
    bool processCaps(const nlohmann::json& caps);

    bool doesFarEndCertificateAllowTagsMatch(const char* regexPattern);
    bool doesFarEndCertificateSerialMatch(const char* regexPattern);
    bool doesFarEndCertificateFingerprintMatch(const char* regexPattern);
    bool doesFarEndCertificateSubjectMatch(const char* regexPattern);
    bool doesFarEndCertificateIssuerMatch(const char* regexPattern);
    void applyStreamIdPrivacy(std::string& id);

    // Frames that came before the proof of a client that is asked for one; handled after it.
    static constexpr size_t MAX_FRAMES_BEFORE_AUTHENTICATION = 64;

    bool isUdpStreamingCryptoTypeSupported(ConfigurationObjects::KestrixUdpStreaming::CryptoType_t type);
    void resetCaps();
    void resetRead();

    // The read path over a run of decrypted bytes: the upgrade request at the start of an inbound
    // stream, then WebSocket or plain relay frames. False when the link must end.
    bool processBytes(const uint8_t* data, size_t size);
    bool processInboundData(const uint8_t* data, size_t size);
    bool processReadEvent(bufferevent* bev);
    bool processWriteEvent(bufferevent* /*bev*/) { return true; }
    void processCloseEvent(bufferevent* bev, short events);
    bool isClosureExpected() const { return _closureIsExpected; }
    void updateRemoteConnectedAddress(int fd);
    void clearRemoteConnectedAddress();
    void clearWebSocketReadFrameBuffer() { _webSocketFrameBuffer.clear(); }
    bool isWebSocketServer() const { return _isWebSocketServer; }
    bool isRunning() const { return _running; }

    // Each complete relay frame, header in host order, in a pooled buffer whose reference it takes.
    bool processIncomingRequestBuffer(Frame_t rb);

    static void cb_OnRead(bufferevent* bev, void* ctx);
    static void cb_OnWrite(bufferevent* bev, void* ctx);
    static void cb_OnEvent(bufferevent* bev, short events, void* ctx);
    // Every change of a bufferevent's output: keeps _pendingOutput, read without a lock by writers.
    static void cb_OutputChanged(evbuffer* buffer, const evbuffer_cb_info* info, void* ctx);
    // An accepted link's handshake runs on the server's handshake thread; the established session
    // is then handed to the link's own I/O thread.
    static void cb_HandshakeStep(int fd, short what, void* ctx);
    static void cb_HandshakeDone(int fd, short what, void* ctx);

private:
    void onEvent(bufferevent* bev, short events);
    // The outbound half of start(): the TCP connect to the peer's address, by name or number.
    bool connectOutbound();
    // Whether an outbound link reached the peer its entry names.
    bool isOutboundPeerIdentityConfirmed();
    bool handleUpgradeBytes(const uint8_t* data, size_t size, bool* consumed);
    bool completeUpgrade(size_t requestEnd);
    bool drainFrames();
    bool writeBytes(const uint8_t* data, size_t size);
    bool writeBytesNow(const uint8_t* data, size_t size);
    // admitted: the message was counted against the bound when it was handed off.
    bool deliverFrame(ReferencedBuffer* rb, bool onOwnThread, bool admitted);
    // Whether a stream message must be dropped because the far end does not take what it has; closes
    // the link once its output has stayed full for the configured time.
    bool outputIsFull(ReferencedBuffer* rb);
    void watchOutput(bufferevent* bev);
    void unwatchOutput();
    void logPeerLoss(short events, bool inbound);
    // One info line when a client link is accepted and one when it closes: the address and the
    // first name of its certificate; nothing per message.
    void logClientLink(const char* what, const std::string& address);
    // A client link whose handshake failed: its address and, when it was refused, the certificate's
    // subject and why.
    void logRefusedClientLink(SSL* ssl, const std::string& address);

    bool dispatch(Frame_t rb);
    bool passToKestrix(Frame_t reqBuff, const char* handlerName,
                       bool (Kestrix::*op)(uint64_t, std::unique_ptr<ProtocolUtils::InboundMessage>));
    bool refusePeerOnly(Frame_t rb);
    bool handlePeerHelloRequest(const ProtocolUtils::InboundMessage& msg, uint32_t txn);
    bool readGroupRestrictions(const nlohmann::json& gr);
    bool sendAuthenticationChallenge();
    bool sendPendingChallenge();

    bool startAcceptHandshake(event_base* handshakeBase, OpenSsl::Ssl ssl);
    void releaseHandshake();

    // The link and its owner.
    uint64_t _id = 0;
    Kestrix* _kx = nullptr;                 // borrowed: the server outlives its links
    // Set by the link's read thread (a peer's hello), read by the main queue's route and peer walks.
    std::atomic<Type_t> _type{ctUnknown};
    std::atomic<bool> _running{false};
    std::atomic<int> _writesInFlight{0};    // writes stop() waits for
    bool _allowTraffic = true;
    std::atomic<bool> _isConnected{false};
    bool _wantLoopback = false;
    int _ipFamily = 0;

    // The session: owned, from start() to stop().
    int _sd = -1;                           // the bufferevent's once it runs, else the handshake's
    event_base* _evbase = nullptr;          // borrowed: a loop of the server's pool
    OpenSsl::SslCtx _sslCtx;                // a reference of its own; the identity SNI chose, once connected
    bufferevent* _bev = nullptr;            // owned
    uint8_t _connectionKeyMaterial[32] = {0};
    bool _verifyPeer = false;
    int _connectionTimeoutSecs = 0;
    std::atomic<bool> _closureIsExpected{false};
    // Set on accept (before the link runs) and by the read thread at each connect, cleared at each
    // close; the main queue's reports read it.
    std::mutex _remoteAddressLock;
    std::string _remoteConnectedAddress;    // guarded by _remoteAddressLock

    // The accept-side handshake, on the server's handshake thread until the hand-over.
    OpenSsl::Ssl _handshakeSsl;             // owned while the handshake thread has the session
    event* _handshakeEv = nullptr;          // owned: the handshake's steps, on the handshake thread
    event* _handoffEv = nullptr;            // owned: the hand-over, on the link's I/O thread
    std::mutex _handshakeLock;              // guards _handshakeOwnsSocket, _writesBeforeHandoff and _bev's setting
    std::atomic<bool> _handshakeOwnsSocket{false};  // _handshakeSsl and _sd are not yet a bufferevent's
    bool _handshakeFailed = false;          // written by the step before the hand-over runs
    std::string _handshakeRefusal;          // why it was refused, and whose; written as _handshakeFailed
    int64_t _handshakeDeadlineMs = 0;       // steady clock; set before the first step, read by the steps
    std::vector<uint8_t> _writesBeforeHandoff;

    // What the far end has not yet taken: stream messages beyond the limit are dropped, control
    // frames never. _pendingOutput is kept by the output buffer's callback (under its lock, on
    // whichever thread writes or drains), _handedOffOutput by the hand-off ("kxMainQ") and the link's
    // I/O thread; every writer reads both.
    uint32_t _maxPendingOutputBytes = 0;    // fixed at construction; 0: no limit
    int64_t _outputFullTimeoutMs = 0;       // fixed at construction; 0: never closed for it
    evbuffer_cb_entry* _outputWatch = nullptr;  // owned by the bufferevent's output; guarded as _bev
    std::atomic<size_t> _pendingOutput{0};
    std::atomic<size_t> _handedOffOutput{0};   // stream messages handed to the I/O thread, not yet written
    std::atomic<int64_t> _outputFullSinceMs{0};     // steady clock of the first drop of this spell; 0: not full
    std::atomic<uint64_t> _droppedForFullOutput{0};
    std::atomic<bool> _closedForFullOutput{false};

    // The far end's certificate, as its handshake presented it.
    ConfigurationObjects::CertificateDescriptor _remoteCertificateDescriptor;
    std::mutex _remoteNamesLock;            // guards _remoteCertificateNames
    std::vector<std::string> _remoteCertificateNames;

    // Client authentication: frames that came before the proof are kept (counted references).
    std::vector<uint8_t> _clientAuthMaterial;
    std::atomic<bool> _isClientAuthenticated{false};
    bool _challengeAfterHandshake = false;
    bool _challengePending = false;
    std::vector<Frame_t> _framesBeforeAuthentication;

    // Read side: bytes of an upgrade request still waiting for its blank line, the frame reader
    // (plain or WebSocket), and whether the first bytes of the stream have been judged yet.
    std::vector<uint8_t> _upgradeBuffer;
    bool _streamStarted = false;
    RelayFrameReader _reader;
    std::string _errMsgInbound;
    bool _readFailed = false;
    std::atomic<bool> _helloDone{false};
    std::atomic<bool> _isWebSocketServer{false};
    std::vector<uint8_t> _wsFrameBuffer;
    std::vector<uint8_t> _webSocketFrameBuffer;
    bool _isWebSocketClient = false;
    bool _isWebSocketClientHandshakeComplete = false;
    std::vector<uint8_t> _websocketHeader;

    // Streams: guarded by _tokenAndKeySetLock, as "kxMainQ" and the link's own thread both use them.
    std::mutex _tokenAndKeySetLock;
    std::set<uint16_t> _clientTokenSet;
    // The same tokens as bits, read without a lock by the link's own thread to refuse a stream
    // message on a token it does not hold before it reaches "kxMainQ". Made by the first
    // registration ("kxMainQ"), freed with the link.
    static constexpr size_t HELD_TOKEN_WORDS = 65536 / 64;
    std::atomic<std::atomic<uint64_t>*> _heldTokenBits{nullptr};
    bool holdsStreamToken(uint16_t token) const;
    std::set<std::string> _peerKeySet;
    std::set<std::string> _subscribedToPeerKeySet;
    std::set<uint16_t> _blockedTokenSet;    // "kxMainQ" only

    // The far end as a peer server. Written by the link's own thread as its hello and round trips
    // arrive, read by "kxMainQ" for forwarding and reports.
    std::string _peerId;
    std::string _peerDomainName;
    std::atomic<uint64_t> _peerDomainId{0};
    std::atomic<bool> _peerIsDomainLeaf{false};
    bool _forcePeerIsDomainLeaf = false;
    OutboundHostInfo_t _primaryHostInfo;
    OutboundHostInfo_t _activeHostInfo;
    uint64_t _nextOutboundConnectionTime = 0;
    uint64_t _outboundConnectionAttemptDelayMsDelta = 0;
    bool _outboundConnectionInProgress = false;
    ConfigurationObjects::KestrixPeer::OutboundLeafPolicy_t _outboundLeafPolicy =
        ConfigurationObjects::KestrixPeer::olpUseKxConfiguration;
    ConfigurationObjects::RestrictionType_t _groupRestrictionsType = ConfigurationObjects::rtUndefined;
    std::set<std::string> _groupRestrictionsSet;

    // The far end's capabilities and round trips: its hello sets them on the link's read thread,
    // the main queue's registration and routing read them.
    std::atomic<bool> _peerSupportsRt{false};
    std::atomic<bool> _peerSupportsApi{false};
    std::atomic<bool> _peerSupportsInterDomainRouting1{false};
    std::atomic<bool> _peerSupportsTokenBlocking{false};
    std::atomic<bool> _peerSupportsNoMessageSigning{false};
    std::atomic<uint32_t> _peerLastRtMs{0};
    std::atomic<uint32_t> _peerLastRtRating{0};
    std::atomic<float> _peerLastServerProcessingMs{-1.0f};
    std::mutex _capsLock;                   // the hello writes the capabilities while a report copies them
    std::set<std::string> _allCaps;

    // The UDP media path of this link.
    std::atomic<bool> _udpStreamingSupported{false};
    std::set<ConfigurationObjects::KestrixUdpStreaming::CryptoType_t> _udpStreamingCryptoTypesSupported;
    // Set by the link's own thread as its requests arrive, read by the forwarding task.
    std::atomic<bool> _udpStreamingEnabled{false};
    sockaddr_storage _udpStreamingRemote;
    size_t _udpRemoteAddressSize = 0;
    uint32_t _lastRxUdpPacketCtr = 0;
    uint32_t _lastTxUdpPacketCtr = 0;
    uint64_t _udpStreamingLastPacketReceived = 0;
};
