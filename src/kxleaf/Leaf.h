#pragma once

#include "BufferPool.h"
#include "ConfigurationObjectsPolicy.h"
#include "ILeafNotifications.h"
#include "IPacketReceiver.h"
#include "IStreamNotifications.h"
#include "OpenSslHolders.h"
#include "ProtocolUtils.h"
#include "SocketWrapper.h"
#include "SonvekSemaphore.h"
#include "TaskExecutor.h"
#include "TcpSslSocketWriter.h"
#include "TransactionManager.h"

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class ReferencedBuffer;
class SharedKeyUdpStreamer;

// The engine's end of one link to a cluster of relay servers: one TLS connection (plain or inside
// WebSocket) to one relay at a time, over which the streams of the groups that share the link are
// registered and carried. Work runs on the link's queue "leafQ"; the connection thread
// "leafReader" only decides, connects, reads and posts.
class Leaf : public IPacketReceiver
{
public:
    // One relay of the cluster: its entry, its CA certificates, where to connect (the configured
    // target or the one a WebSocket redirect named) and how long attempts stay on it.
    class KxTracker
    {
    public:
        typedef struct _HostInfo_t
        {
            std::string _host;
            int _port = 0;
            std::string _path;
            std::string _additionalProtocols;
            ConfigurationObjects::Kestrix::KxProtocol_t _protocol = ConfigurationObjects::Kestrix::kxpTlsTcp;
            bool _isValid = false;
            bool _wasUsed = false;
        } HostInfo_t;

        KxTracker();
        virtual ~KxTracker();

        KxTracker(const KxTracker&) = delete;
        KxTracker& operator=(const KxTracker&) = delete;

        std::string getHost() const;
        std::string getPath() const;
        std::string getAdditionalProtocols() const;

        // The redirect target while one is valid, else the configured target.
        const HostInfo_t& hostInfoInUse() const;

        void loadCaCertificates();
        void clearCaCertificates();
        void clearSecondaryHostInfo();

        ConfigurationObjects::Kestrix _kx;
        std::vector<X509*> _caCertificates;             // owned
        uint64_t _connectionAttemptsValidUntil = 0;
        HostInfo_t _primaryHostInfo;
        HostInfo_t _secondaryHostInfo;
        bool _secondaryWasUsed = false;
        int _redirectsInARow = 0;                       // reset when a link comes up
        std::string _unusableOwnCertificateReason;      // the owner's word on why _kx's own material is unusable
    };

    typedef struct _StreamTracker_t
    {
        IStreamNotifications* _pSN = nullptr;           // not owned
        uint16_t _token = 0;
        std::string _missionId;
        std::string _streamId;
        uint16_t _serverToken = 0;
        bool _registrationPending = false;
        bool _forwardToUnicastMesh = false;
        std::string _multicastReflectRxAddress;
        int _multicastReflectRxPort = 0;
        std::string _multicastReflectTxAddress;
        int _multicastReflectTxPort = 0;
        uint32_t _securityLevel = 0;
    } StreamTracker_t;

    typedef std::list<StreamTracker_t*> StreamList_t;
    typedef std::unordered_map<uint16_t, StreamTracker_t*> Token2TrackerMap_t;

    // Called on "leafQ" with every frame read from the relay (header in host order) before it is
    // dispatched; the frame is only lent. For diagnostics and tests.
    typedef std::function<void(const uint8_t* frame, size_t size)> IncomingFrameObserver_t;

    Leaf(ILeafNotifications* notificationHandler, void* notificationCtx, const char* deviceId, const char* nodeId);
    ~Leaf() override;

    Leaf(const Leaf&) = delete;
    Leaf& operator=(const Leaf&) = delete;

    // IPacketReceiver: the link receives what its shared-key UDP streamer reads.
    bool onPacketReceiverConnected(uintptr_t ctx) override;
    bool onPacketReceiverConnectFailed(uintptr_t ctx) override;
    bool onPacketReceiverDisconnected(uintptr_t ctx) override;
    bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t ctx, const uint8_t* bytes,
                                                               size_t size) override;

    void setIpAddressResolutionPolicy(ConfigurationObjects::AddressResolutionPolicy_t policy);
    void setMaxBufferPoolSize(size_t n);
    void setMaxActiveBuffers(size_t n);
    void setUdpStreamingParams(const ConfigurationObjects::EngineNetworkingKxUdpStreaming& params);

    bool configure(const ConfigurationObjects::KestrixCluster* cluster);
    // Why the own certificate or key of the relay at index relay (in the configured order) cannot
    // be used, naming the setting it came from; said with every dial to that relay. After configure,
    // before start.
    void setUnusableOwnCertificateReason(size_t relay, const std::string& reason);
    bool matchesConfiguration(const ConfigurationObjects::KestrixCluster* cluster);

    bool start();
    void stop();
    void performHouseKeeping();
    void networkConnected(bool connected);
    void breakOutOfReconnectSleep();
    void showStats();
    void resetStats();

    uint16_t registerStream(IStreamNotifications* pSN, const char* missionId, const char* streamId);
    uint16_t registerStream(IStreamNotifications* pSN, const char* missionId, const char* streamId,
                            const char* multicastReflectRxAddress, int multicastReflectRxPort,
                            const char* multicastReflectTxAddress, int multicastReflectTxPort,
                            bool forwardToUnicastMesh, uint32_t securityLevel);
    void unregisterStream(uint16_t token);
    void sendStreamBlob(uint16_t streamToken, ReferencedBuffer* buffer, bool preferFastRoute);
    void sendRoundtripRequest();
    void sendHello();

    std::string getHost();
    std::string getPath();
    std::string getAdditionalProtocols();
    int getPort();
    std::string getProtocol();
    std::string getDescriptor();
    const char* getInternalId() const { return _id.c_str(); }
    bool isOutboundQueueEmpty();
    bool isTransportEstablished() const { return _transportEstablished.load(); }
    bool isConnectionToKx() const { return _isConnectionToKx.load(); }
    void setTransportEstablished(bool b) { _transportEstablished = b; }
    void setIsConnectionToKx(bool b) { _isConnectionToKx = b; }

    // The keying material of the current (or last) TLS session; both ends of the link hold it.
    const uint8_t* getConnectionKeyMaterial() const { return _connectionKeyMaterial; }

    void setIncomingFrameObserver(IncomingFrameObserver_t observer);

    // Handles one frame from the relay (header in host order; the reference passes to the link).
    // Runs on "leafQ": the connection thread and the UDP path queue every frame there.
    bool processIncomingMessage(ReferencedBuffer* rb);

    // Frames from the relay dropped as malformed: a stream message without room for its token, or
    // a frame from the UDP path whose size differs from what its header claims.
    uint64_t getDroppedInboundFrameCount() const { return _droppedInboundFrames.load(); }

    // Maintained by the owner.
    int refCount = 0;
    int useCount = 0;
    uint64_t timestampWhenToStop = 0;

    // ---- everything below is the link's own; public as the owner sets some of it directly ----

    TaskExecutor _te;
    ConfigurationObjects::EngineNetworkingKxUdpStreaming _udpStreamingParams;
    std::atomic<bool> _udpCanSendToFarEnd{false};
    sockaddr_storage _resolvedAddrInfoToUse{};
    ConfigurationObjects::AddressResolutionPolicy_t _ipAddressResolutionPolicy =
        ConfigurationObjects::arpIpv6ThenIpv4;
    std::atomic<bool> _breakOutOfReconnectSleep{false};
    std::atomic<long> _reconnectAttemptSleepMs{0};
    ConfigurationObjects::KestrixCluster _cluster;
    std::atomic<bool> _started{false};
    std::vector<KxTracker*> _trackers;                  // owned
    KxTracker* _currentTracker = nullptr;
    std::string _id;
    std::string _deviceId;
    std::string _nodeId;
    ILeafNotifications* _leafNotificationHandler = nullptr;
    void* _leafNotificationCtx = nullptr;
    TransactionManager _txnManager;
    Utils::SocketWrapper _tcpSocket;                    // guarded by _socketLock
    OpenSsl::Ssl _ssl;
    uint8_t _connectionKeyMaterial[32] = {};
    TcpSslSocketWriter _tcpSslWriter;
    const SSL_METHOD* _tlsMethod = nullptr;
    OpenSsl::SslCtx _tlsCtx;
    std::atomic<bool> _transportEstablished{false};
    std::atomic<bool> _isConnectionToKx{false};
    std::atomic<bool> _readerRunning{false};
    BufferPool* _bufferPool = nullptr;                  // owned
    SharedKeyUdpStreamer* _skus = nullptr;              // owned
    std::atomic<bool> _securityErrorEncountered{false};
    std::thread _readerThreadHandle;
    SonvekSemaphore _sigReaderThreadRunning;
    SonvekSemaphore _sigReaderThreadDone;
    SonvekSemaphore _registrationRequired;
    std::atomic<bool> _registrationMonitorRunning{false};
    std::thread _registrationMonitorThreadHandle;
    SonvekSemaphore _sigRegistrationMonitorThreadRunning;
    SonvekSemaphore _sigRegistrationMonitorThreadDone;
    uint16_t _localStreamToken = 0;
    StreamList_t _streams;
    Token2TrackerMap_t _clientToken2TrackerMap;
    Token2TrackerMap_t _serverToken2TrackerMap;
    BufferPool _inboundPacketBufferPool;
    std::string _inboundErrString;

private:
    typedef enum
    {
        leConnecting,
        leConnected,
        lePausing,
        leDisconnected
    } LeafEvent_t;

    typedef enum
    {
        wsAccepted,
        wsFailed,
        wsRedirected,
        wsRefused       // the relay's alert in place of its answer: it refused the link's certificate
    } WebSocketResult_t;

    typedef enum
    {
        rlNormal,
        rlFailure
    } ReadEnd_t;

    typedef enum
    {
        rvAccepted,     // or dropped without an alert: the receive loop then reads the end as a link failure
        rvRefused,      // the relay's alert
        rvStopped       // the link was stopped while it waited
    } RelayVerdict_t;

    // Start, stop and the connection thread.
    void startReader();
    void stopReader();
    void startRegistrationMonitor();
    void stopRegistrationMonitor();
    void terminateConnection();
    void disconnectUdpStreamer();
    void cleanupCrypto();
    void clearTrackers();
    void readerThread();
    // One connection attempt and, when it succeeds, the life of the link, as named steps.
    void attemptCycle(size_t& index, uint64_t rolloverMs);
    void resetForAttempt();
    void chooseTracker(size_t& index, uint64_t rolloverMs);
    bool waitForNetwork();
    bool pauseBeforeAttempt();
    bool connectToHost(KxTracker* tracker, const KxTracker::HostInfo_t& hi, bool usingSecondary, uint64_t& connectMs);
    bool upgradeToWebSocket(KxTracker* tracker, const KxTracker::HostInfo_t& hi, bool usingSecondary,
                            std::vector<uint8_t>& trailing);
    void runLink(KxTracker* tracker, const KxTracker::HostInfo_t& hi, const std::string& proto, uint64_t connectMs,
                 const std::vector<uint8_t>& trailing, uint64_t rolloverMs);
    bool resolveHost(std::vector<sockaddr_storage>& addrs);
    bool connectTcp(const sockaddr_storage& addr, uint64_t& connectMs, int& failReason);
    bool makeTlsContext();
    // A fresh context of the cycle without any identity of the link's own.
    bool newTlsContext();
    bool setupTlsSession();
    // With TLS 1.3 the client's handshake ends before the relay has judged the client's certificate.
    // Runs once the link's first frames are on their way: the relay's session tickets or any data
    // from it accept, an alert refuses; a relay that sends nothing by the handshake's deadline is
    // taken at its handshake's word. Only an alert is a refusal (its text in refusal): a connection
    // that ends without one is left to the receive loop, which reads it as the link failure it is.
    RelayVerdict_t awaitRelayVerdict(std::string& refusal);
    bool isTls13();
    // After a failed write: the relay's alert, when one came (with the end of its connection)
    // before the bytes went out and is still there to be read; empty otherwise.
    std::string readPendingAlert(int site);
    // Ends a set-up the relay refused after its handshake, as a failed TLS set-up.
    void relayRefusedLink(const std::string& refusal);
    // Undoes a set-up that got as far as the link-up task but never counted as connected.
    void abandonLinkSetUp();
    // Why this dial presents no certificate of the link's own as its texts stand (one of them
    // empty), naming the setting; empty when it has both.
    std::string missingOwnCertificateReason() const;
    // Why the link's own certificate and key, both present, cannot be used, naming the setting and
    // the cause; loaderError is what the loader said.
    std::string unusableOwnCertificateReason(const std::string& loaderError) const;
    WebSocketResult_t performWebSocketUpgrade(std::vector<uint8_t>& trailing, std::string& refusal);
    ReadEnd_t readTlsLoop();
    ReadEnd_t readWebSocketLoop(const std::vector<uint8_t>& initial);
    void deliverMessage(const uint8_t* frame, size_t size);
    // Handles one frame of either path on "leafQ"; the frame is borrowed.
    bool dispatchIncoming(ReferencedBuffer* rb);
    void protocolError(const char* why);
    void linkEnded();

    void resetStreams();
    void resetStreamsOnQueue(bool wait);
    void closeSocket();
    void shutdownSocket();
    void setSocket(int fd);
    int socketFd();

    long longPause();
    long additivePause();
    void raise(LeafEvent_t ev, int reason = 0, long msToNext = -1, int64_t connectMs = -1);
    std::string protocolText() const;
    const KxTracker::HostInfo_t* hostInUse() const;
    static bool networkAvailable();
    void logSslErrors(int site);

    // Streams: hello, registrations and the registration monitor.
    uint16_t nextClientToken();
    void signalRegistrationMonitor();
    void checkIfRegistrationsAreRequired();
    void registrationMonitorThread();
    uint32_t transactionTimeoutMs() const;
    bool handleIncoming_registerStream_Response(ReferencedBuffer* rb);
    bool handleIncoming_unregisterStream_Response(ReferencedBuffer* rb);
    bool handleIncoming_blockStream_Response(ReferencedBuffer* rb);
    bool handleIncoming_unblockStream_Response(ReferencedBuffer* rb);
    bool handleIncoming_hello(ReferencedBuffer* rb);

    // Stream traffic, time-outs, round trips and the proof of the link's key.
    bool handleIncoming_forwardStreamMessage(ReferencedBuffer* rb);
    static void onTransactionTimeoutHelper(uint32_t txn, void* ctx);
    void onTransactionTimeout(uint32_t txn);
    bool handleIncoming_roundtrip_Response(ReferencedBuffer* rb);
    bool handleIncoming_peerAuth_Request(ReferencedBuffer* rb);

    // The UDP media path.
    bool handleIncoming_serverMediaStreamingInfo(ReferencedBuffer* rb);
    bool handleIncoming_enableUdpStreaming(ReferencedBuffer* rb);
    bool handleIncoming_disableUdpStreaming(ReferencedBuffer* rb);
    bool handleIncoming_udpStreamingSenderReport(ReferencedBuffer* rb);
    bool handleIncoming_udpStreamingReceiverReport(ReferencedBuffer* rb);
    bool handleIncoming_udpStreamingProbe_Request(ReferencedBuffer* rb);
    void stopUdpStreamer();
    void sendUdpStreamingSwitch(ProtocolUtils::OpCode_t op);
    bool acceptUdpFrame(ReferencedBuffer* rb);

    std::mutex _socketLock;                             // guards _tcpSocket against a close racing a shutdown
    std::mt19937 _backoffRandom;                        // connection thread only
    bool _tls12Only = false;
    uint64_t _relayVerdictDeadline = 0;                 // connection thread only: the handshake's deadline
    std::string _ownCertificateWithheld;                // connection thread only: why this cycle's dials present none
    IncomingFrameObserver_t _incomingFrameObserver;     // set before start
    std::atomic<uint64_t> _droppedInboundFrames{0};
};

// Resolves name in one address family (AF_INET or AF_INET6), waiting about timeoutMs at most.
// Returns family with out set to the first address's text, or 0 (out untouched).
int resolveAddress(const char* name, int family, int timeoutMs, std::string& out);
