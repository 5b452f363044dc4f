#pragma once

#include "BlobPacket.h"
#include "BufferPool.h"
#include "ConfigurationObjectsKestrixServer.h"
#include "ContentWatcher.h"
#include "CryptoCertificates.h"
#include "CryptoTransformer.h"
#include "ExternalHealthCheckResponder.h"
#include "IConnection.h"
#include "IExternalHealthCheckNotifications.h"
#include "IPacketReceiver.h"
#include "IPooledPacket.h"
#include "PeriodicTimer.h"
#include "ProtocolUtils.h"
#include "SysProcessMonitor.h"
#include "SysSignalListener.h"
#include "TaskExecutor.h"
#include "ThreadsafeObjectPool.h"
#include "UdpMediaSessions.h"

#include <nlohmann/json_fwd.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct event_base;
struct event;
struct evconnlistener;
struct evdns_base;
struct sockaddr;
class Connection;
class MdnsManager;
class UdpSocketConnection;
namespace ProtocolUtils
{
    class InboundMessage;
    class OutboundMessage;
}

// The relay server: one per process. Its host half (life, TLS identities, event bases, accept path,
// housekeeping) is here; the routing half keeps the streams, peers and media path.
class Kestrix : public IPacketReceiver, public IPooledPacket::IAllocator, public IExternalHealthCheckNotifications
{
public:
    typedef enum : uint32_t
    {
        qoc_Unused_First = 0,
        qocConnection = 1,
        qocRouting = 2,
        qocRoundtrip = 3,
        qocPeeringFileChanges = 4,
        qocTimer = 5,
        qocReporting = 6,
        qocHousekeeping = 7,
        qocMisc = 8,
        qocInfrastructure = 9,
        qoc_Unused_Last = 10
    } QueueOperationCounter_t;

    // Operation buckets of "kxMainQ".
    static constexpr int OPS_BUCKET_STREAMS_AND_MEDIA = 0;
    static constexpr int OPS_BUCKET_HOUSEKEEPING = 1;
    static constexpr int OPS_BUCKET_CONNECTIONS = 2;
    static constexpr int OPS_BUCKET_REGISTRATIONS = 3;
    static constexpr int OPS_BUCKET_ROUNDTRIPS = 4;
    static constexpr int OPS_BUCKET_COUNT = 5;

    typedef struct _BaseTracker
    {
        int index = 0;
        event_base* base = nullptr;
        event* evstop = nullptr;
        int num_fds = 0;
        std::thread threadHandle;
    } BaseTracker;

    typedef struct _PeerStreamRoutingEntry_t
    {
        IConnection* _connection = nullptr;
        uint16_t _token = 0;
    } PeerStreamRoutingEntry_t;

    typedef struct _StreamRoutingEntry_t
    {
        bool _isStatic = false;
        std::vector<IConnection*> _clients;
        std::vector<PeerStreamRoutingEntry_t> _peers;
        UdpSocketConnection* _multicastReflector = nullptr;
        std::string _mcRxAddress;
        int _mcRxPort = 0;
        std::string _mcTxAddress;
        int _mcTxPort = 0;
        std::string _name;
        uint64_t _rxBlobs = 0;
        uint64_t _rxBytes = 0;
        uint64_t _txBlobs = 0;
        uint64_t _txBytes = 0;
        bool _hasMulticastInterest = false;
    } StreamRoutingEntry_t;

    typedef struct _ReflectorMapEntry_t
    {
        int _useCount = 0;
        UdpSocketConnection* _reflector = nullptr;
    } ReflectorMapEntry_t;

    typedef enum
    {
        subNone = 0,
        subAll = 1,
        subMeshOnly = 2,
        subOutsideOnly = 3
    } SendSubscriptionToPeersType_t;

    typedef enum
    {
        tellNobody = 0,
        tellEveryone = 1,
        tellLocalPeersOnly = 2,
        tellRemoteDomainsOnly = 3
    } tellType_t;

    typedef enum
    {
        fsUnknown = 0,
        fsClient = 1,
        fsMulticastReflector = 2,
        fsUnicastMesh = 3
    } ForwardingSource_t;

    class PeerConnectionTracker
    {
    public:
        typedef enum
        {
            pcsNotLinked = 0,
            pcsInprogress = 1,
            pcsLinkedOutbound = 2,
            pcsLinkedInbound = 3
        } ConnectionState_t;

        typedef struct _PeerStreamTracker_t
        {
            uint16_t _localToken = 0;
            uint16_t _remoteToken = 0;
            int _refCount = 0;
        } PeerStreamTracker_t;

        std::string _id;
        std::string _domainName;
        uint64_t _domainId = 0;
        ConnectionState_t _state = pcsNotLinked;
        IConnection* _outboundConnection = nullptr;
        std::unordered_map<std::string, PeerStreamTracker_t> _streams;
        bool _needsRemoval = false;
        uint64_t _failedAttempts = 0;
        uint64_t _lastRtSent = 0;
        bool _rtProbeOutstanding = false;
        std::string _entrySignature;        // what the peering entry said the link is, to see it change
        IConnection* _linkConnection = nullptr;

        ~PeerConnectionTracker() { setLC(nullptr); }
        IConnection* getLC() const { return _linkConnection; }
        // Holds a reference on the link it records, and gives back the one on the link it replaces.
        void setLC(IConnection* c)
        {
            if (c != nullptr) c->__add_a_reference();
            if (_linkConnection != nullptr) _linkConnection->__release_a_reference();
            _linkConnection = c;
        }
        bool matchesLC(const IConnection* c) const { return c != nullptr && _linkConnection == c; }
        bool linkedEstablished() const { return _state == pcsLinkedOutbound || _state == pcsLinkedInbound; }
        static const char* stateName(ConnectionState_t s);
    };

    typedef struct _UdpStreamingInfo_t
    {
        bool enabled = false;
        std::string activeMasterPwdHex;
        int socket = -1;
        event* evEvent = nullptr;
        uint8_t readBuffer[8192];
        std::vector<uint8_t> inputBuffer;
        std::vector<uint8_t> outputBuffer;
        Crypto::Transformer* decryptor = nullptr;
        Crypto::Transformer* encryptor = nullptr;
        ConfigurationObjects::KestrixUdpStreaming::CryptoType_t cryptoType =
            ConfigurationObjects::KestrixUdpStreaming::ctUnknown;
        int keepaliveIntervalSecs = 0;
        uint8_t* ivField = nullptr;
        uint16_t bytesInIvField = 0;
        std::atomic<bool> isAvailable{false};   // written by the socket's I/O thread on a failure
    } UdpStreamingInfo_t;

    explicit Kestrix(const ConfigurationObjects::KestrixServer* pConfig);
    ~Kestrix() override;

    Kestrix(const Kestrix&) = delete;
    Kestrix& operator=(const Kestrix&) = delete;

    bool start();
    void stop();
    void reconfigure(const ConfigurationObjects::KestrixServer* /*pConfig*/) {}
    bool isRunning() const { return _running; }

    // IPacketReceiver
    bool onPacketReceiverConnected(uintptr_t ctx) override;
    bool onPacketReceiverConnectFailed(uintptr_t ctx) override;
    bool onPacketReceiverDisconnected(uintptr_t ctx) override;
    bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t ctx, const uint8_t* bytes,
                                                               size_t size) override;
    // IPooledPacket::IAllocator
    IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override;
    BlobPacket* allocateBlobPacket();
    // IExternalHealthCheckNotifications
    void onExternalHealthCheck() override;

    // ---- TLS identities and verification ----
    SSL_CTX* createSslCtxForName(const char* name, const char* certPem, const char* keyPem, const SSL_METHOD* method);
    SSL_CTX* getSslCtxForForName(const char* nm);
    static int cb_SslSniCallback(SSL* ssl, int* ad, void* arg);
    void loadCasAndCrls();
    void clearCasAndCrls();
    static int cb_certificateVerifierHelper(int preverify_ok, X509_STORE_CTX* ctx);
    int certificateVerifier(int preverify_ok, X509_STORE_CTX* ctx);
    int verifyCertificate(X509* cert, X509_STORE_CTX* ctx, int preverify_ok);
    void cleanupCrypto();
    uint64_t getDomainIdForName(const char* meshName);

    // ---- event bases and accept path ----
    bool start_bases();
    void stop_bases();
    event_base* assignBase();
    static void theThread(event_base* eb);
    // Accepted links make their handshakes here, at a lower scheduling priority than the I/O threads,
    // so a burst of new links never holds up forwarding on the established ones.
    static void handshakeThread(event_base* eb);
    static void stop_cb(int fd, short what, void* arg);
    static void signal_cb(int fd, short what, void* arg);
    static void cb_OnAccept(evconnlistener* listener, int fd, sockaddr* address, int socklen, void* ctx);
    void processIncomingConnection(int sd);
    IConnection* internal_processIncomingConnection(int sd, const uint8_t* clientAuthMaterial, size_t caumSz);
    bool canNewClientConnectionBeAcceptedDueToLimits(IConnection* beingJudged = nullptr);

    // ---- timer and housekeeping ----
    static bool timerCallbackHelper(void* ctx);
    bool timerCallback();
    void performHousekeeping();
    void cleanupStreams();
    void cleanupConnections();
    void resetStats();

    // ---- life helpers ----
    void checkAndDefaultTuningValue(const char* nm, uint32_t* var, uint32_t invalidValue, uint32_t defaultValue);
    void initializeQueueCounters();
    void startWatchdog();
    void stopWatchdog();
    void startExternalHealthCheckResponder();
    void stopExternalHealthCheckResponder();

    // ---- routing core: connection events (queued on "kxMainQ") ----
    void onConnectionClosed(uint64_t id);
    void onInboundPeerConnectionEstablished(uint64_t id);
    void onInboundPeerConnectionLost(uint64_t id);
    void onOutboundPeerConnectionEstablished(uint64_t id);
    void onOutboundPeerConnectionLost(uint64_t id);

    // ---- routing core: operations the host calls ----
    bool validateExtendedGroupRestrictions();
    bool isGroupAllowed(const char* id);
    bool isDomainAllowed(const char* domainName);
    bool isMulticastReflectionAllowed(const char* rxAddress, int rxPort, const char* txAddress, int txPort);
    uint16_t wireUpRegistration(const char* key, bool isStatic, IConnection* connection,
                                SendSubscriptionToPeersType_t* sendSubscriptionType, const char* rxAddress, int rxPort,
                                const char* txAddress, int txPort, uint16_t peerToken, const char* interfaceName,
                                const std::vector<ConfigurationObjects::NetworkAddress>* additionalTx,
                                ConfigurationObjects::KestrixReflector::DirectionRestriction_t directionRestriction);
    bool openUdpStreamingSocket();
    bool checkExtendedGroupRestrictions(Connection* connection, const char* transformedStreamId);
    static bool regexVerifyPattern(const char* regexPattern, std::string& errMsg);
    static bool regexContentSearch(const char* content, const char* regexPattern);
    // The allow and deny rules of the extended restrictions over one certificate text; an empty
    // list type admits.
    static bool isTextAllowedByRestrictionList(const ConfigurationObjects::StringRestrictionList& list,
                                               const char* text);
    ConfigurationObjects::KestrixServer::StreamIdPrivacyType_t getStreamIdPrivacyType()
    {
        return _configuration.streamIdPrivacyType;
    }
    const std::string& getStreamIdPrivacySalt() const { return _streamIdPrivacySalt; }
    bool setupStreamIdPrivacySalt();

    // ---- routing core: registrations and the routing map (KestrixRouting.cpp) ----
    bool onRegisterStream(uint64_t connectionId, uint32_t txn, const char* leafId, const char* deviceId,
                          const char* nodeId, const char* streamId, uint16_t remoteToken, const char* mcRxAddr,
                          int mcRxPort, const char* mcTxAddr, int mcTxPort, bool forwardToUnicastMesh,
                          uint32_t securityLevel);
    bool internal_onRegisterStream(uint64_t connectionId, uint32_t txn, const char* leafId, const char* deviceId,
                                   const char* nodeId, const char* streamId, uint16_t remoteToken,
                                   const char* mcRxAddr, int mcRxPort, const char* mcTxAddr, int mcTxPort,
                                   bool forwardToUnicastMesh, uint32_t securityLevel, uint16_t* pServerToken);
    bool onUnregisterStream(uint64_t connectionId, uint32_t txn, uint16_t streamToken);
    bool internal_onUnregisterStream(uint64_t connectionId, uint32_t txn, uint16_t streamToken);
    void removeConnectionStreamToken(IConnection* connection, uint16_t streamToken);
    // Takes every stream token out of a connection that is going away.
    void removeAllConnectionStreamTokens(IConnection* connection);
    uint16_t createTokenForId(const char* id, bool* pIsNew);
    void removeToken(uint16_t streamToken);
    std::string getKeyForStreamToken(uint16_t token);
    bool signRegistration(IConnection* connection, uint16_t clientToken, uint16_t serverToken, std::string& sigHex);

    // ---- routing core: forwarding (KestrixForwarding.cpp) ----
    bool onForwardStreamMessage(ForwardingSource_t src, uint64_t connectionId, ReferencedBuffer* rb,
                                bool sourceIsPeer, bool sourceIsMeshLeaf, uint64_t srcMeshId);
    bool internal_onForwardStreamMessage(ForwardingSource_t src, uint64_t connectionId, ReferencedBuffer* rb,
                                         bool sourceIsPeer, bool sourceIsMeshLeaf, uint64_t srcMeshId);
    // Whether the sender may put messages on the stream: a client that registered it, a peer listed
    // in it or subscribed to by this server, or the stream's reflector.
    bool isForwardingSourceAllowed(ForwardingSource_t src, uint64_t connectionId, const StreamRoutingEntry_t& entry);
    // The media path's steps (its own issue): the output prepared once per message, then one call per
    // client it serves; true from forwardToUdpClient when the client's copy went out as a datagram.
    bool isUdpMediaPathAvailable();
    void prepareUdpForwarding(ReferencedBuffer* rb);
    bool isClientServedByUdp(IConnection* client);
    bool forwardToUdpClient(IConnection* client, ReferencedBuffer* rb);
    // Hands a message to the stream's reflector; true when the reflector took it.
    bool forwardToReflector(UdpSocketConnection* reflector, ReferencedBuffer* rb);
    // A closed connection's media session goes with it.
    void forgetUdpMediaSession(uint64_t connectionId);
    // The console's developer test 4: the media socket closes under the media path.
    void closeUdpStreamingSocketForTest();
    void determinePeersForTraffic();
    // ---- fan-out hand-off to the I/O threads (KestrixForwarding.cpp) ----
    // Client copies of one message go to each I/O thread once, and that thread writes them to its
    // own links: a wake-up per thread and message instead of a cross-thread write per receiver.
    struct FanoutBatch_t
    {
        ReferencedBuffer* rb = nullptr;         // one reference per batch
        std::vector<IConnection*> targets;      // one reference each
    };
    struct FanoutOutbox_t
    {
        event* ev = nullptr;
        std::mutex lock;
        std::vector<FanoutBatch_t> pending;
    };
    static void cb_fanoutOutbox(int fd, short what, void* arg);
    // Null once the server is stopping: the copies are then written by the caller.
    FanoutOutbox_t* outboxFor(event_base* base);
    // Before the event bases go; batches not yet written give back their references.
    void freeOutboxes();
    std::unordered_map<event_base*, FanoutOutbox_t*> _outboxes;     // "kxMainQ" only, or after it stopped
    // ---- end of fan-out hand-off ----
    // The stream's reflector socket, made and ended by the multicast reflection.
    UdpSocketConnection* createReflector(const char* key, uint16_t token, const char* mcRxAddr, int mcRxPort,
                                         const char* mcTxAddr, int mcTxPort, const char* mcInterfaceName,
                                         const std::vector<ConfigurationObjects::NetworkAddress>* pAdditionalTx,
                                         ConfigurationObjects::KestrixReflector::DirectionRestriction_t restriction);
    void destroyReflector(UdpSocketConnection* reflector);
    uint64_t getDroppedStreamMessageCount() const { return _droppedStreamMessages; }
    void countDroppedStreamMessage() { _droppedStreamMessages++; }

    // ---- routing core: requests handed on by the connections ----
    bool onApiMessage(uint64_t connectionId, ProtocolUtils::InboundMessage* msg);
    bool onPeerBlockStreamsRequest(uint64_t connectionId, ProtocolUtils::InboundMessage* msg);
    bool onPeerUnblockStreamsRequest(uint64_t connectionId, ProtocolUtils::InboundMessage* msg);
    bool onPeerSubscriptionRequest(uint64_t connectionId, ProtocolUtils::InboundMessage* msg);
    bool onPeerUnsubscriptionRequest(uint64_t connectionId, ProtocolUtils::InboundMessage* msg);
    bool onPeerLoopDetectionCheck(uint64_t connectionId, ProtocolUtils::InboundMessage* msg);
    bool onRoundtrip(uint64_t connectionId, uint32_t txn, uint64_t clientTs, uint64_t ioRxTsNs);
    bool onRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating);
    bool onPeerHello(uint64_t connectionId, uint32_t txn, const char* peerId, const char* meshName, uint64_t domainId);
    bool onPeerHelloResponse(uint64_t connectionId, uint32_t txn, const char* peerId, const char* meshName,
                             uint64_t domainId);
    void sendServerMediaStreamingInfo(uint64_t connectionId);
    void sendStreamTokenSubscriptionToPeers(const char* key, uint16_t serverToken, IConnection* connection,
                                            SendSubscriptionToPeersType_t type);
    void sendUnsubscriptionToPeer(const char* key, uint16_t streamToken, IConnection* link);
    void sendSubscriptionToPeer(const char* key, uint16_t token, IConnection* link);
    // The certificate restrictions of the TLS settings over a far end's subject and issuer.
    bool areTlsCertificateRestrictionsMet(X509* cert);
    void checkOnPendingOutbounds();
    void sendPeerRoundtripRequests();
    void unwindPeerConnectionRegistrations(IConnection* connection);
    void cleanupPeers();

    // ---- relay mesh: peer links (KestrixPeers.cpp) ----
    void sendHelloToPeer(IConnection* peer);
    PeerConnectionTracker* findTrackerByOutboundConnection(uint64_t connectionId);
    // A lost or failed outbound attempt: the tracker back to not linked and the next dial scheduled.
    void handleOutboundLoss(PeerConnectionTracker* tracker, IConnection* connection);
    // The delay before the next dial after a loss, from the last delta and the configured maximum;
    // *nextDelta receives the new delta.
    static uint64_t computeRedialDelayMs(uint64_t lastDeltaMs, uint32_t maxDeltaSecs, uint64_t random,
                                         uint64_t* nextDelta);
    // The peering document as a far end may see it: ids, addresses and ports only.
    std::string peeringSummaryForHello();
    bool canNewPeerConnectionBeAcceptedDueToLimits(IConnection* beingJudged = nullptr)
    {
        return canNewClientConnectionBeAcceptedDueToLimits(beingJudged);
    }
    void closeOutboundConnections();

    // ---- relay mesh: subscriptions (KestrixPeerSubscriptions.cpp) ----
    void unsubscribePeerKey(IConnection* c, const char* key);
    void sendPeerSubscriptionBatch(IConnection* peer, ProtocolUtils::OutboundMessage* msg);

    // ---- relay mesh: round trips and loops (KestrixRoundtrips.cpp, KestrixLoopDetection.cpp) ----
    void sendRoundtripRequestToPeer(IConnection* peer);
    void runRoundtripCommand(const std::string& peerId, uint32_t rtMs, const std::string& cmd);
    void checkForLoops();
    void onLoopDetected(uint64_t connectionId);
    void processLoopDetectionCheck(IConnection* link, const nlohmann::json& path);
    static constexpr size_t MAX_LOOP_PATH_ENTRIES = 16;
    uint64_t _lastLoopCheck = 0;

    // ---- relay mesh: peering document (KestrixPeering.cpp) ----
    bool processPeeringConfiguration(ConfigurationObjects::PeeringConfiguration& pc);
    bool loadPeeringConfigurationFromFile(const char* fn, ConfigurationObjects::PeeringConfiguration* pMC);
    bool loadPeeringConfigurationFromJson(const std::string& jsonContent, ConfigurationObjects::PeeringConfiguration* pMC);
    void processPeeringFileChange(const char* fn);
    void processPeeringContentChange(const unsigned char* buff, size_t buffSize);
    void submitPeeringDocument(const char* taskName, ConfigurationObjects::PeeringConfiguration* doc);
    void startPeeringSource(const std::string& source, int checkSecs);
    std::mutex _peeringJsonLock;
    void devTest(int n);

    // ==== reports, stream statistics export and console views ==========================================
    // (KestrixReports.cpp, KestrixLinkGraph.cpp, KestrixExport.cpp, KestrixConsoleViews.cpp)
    // "kxMainQ" only takes copies of what a report lists; the documents are built, written and their
    // commands run on "cmdAndReporting", so a report never holds up routing.

    // A moving average of the increments of a count between two updates.
    struct EMA
    {
        double _ema = 0;
        double _lastCount = 0;
        uint64_t _lastTs = 0;
        void update(double count, uint64_t nowMs);
        double get() const { return _ema; }
        void reset() { _ema = 0; _lastCount = 0; _lastTs = 0; }
    };

    typedef struct _StatusStats_t
    {
        uint64_t _queueOps = 0;
        EMA _queueRateEma;
        uint64_t _rxBytes = 0;
        uint64_t _txBytes = 0;
        uint64_t _throughputBytes = 0;
        EMA _rxRateEma;
        EMA _txRateEma;
        EMA _throughputRateEma;
        uint64_t _healthChecks = 0;
        double _healthCheckRate = 0;
        EMA _healthCheckRateEma;
    } StatusStats_t;

    typedef struct _StreamStatsExportEntry_t
    {
        std::string id;
        uint64_t rxBlobs = 0;
        uint64_t rxBytes = 0;
        uint64_t txBlobs = 0;
        uint64_t txBytes = 0;
        uint16_t token = 0;         // finds the entry again when exported counts are taken off
    } StreamStatsExportEntry_t;

    struct StatusSnapshot;
    struct LinkGraphSnapshot;
    struct RouteMapSnapshot;

    void produceStatusReportIfNeeded();
    void produceLinkGraphIfNeeded();
    void produceRouteMapIfNeeded();
    // The status report's snapshot as "kxMainQ" takes it (now is the monotonic time of the report).
    std::shared_ptr<StatusSnapshot> takeStatusSnapshot(uint64_t nowMs);
    std::shared_ptr<LinkGraphSnapshot> takeLinkGraphSnapshot();
    std::shared_ptr<RouteMapSnapshot> takeRouteMapSnapshot();
    static std::string buildStatusReportText(const StatusSnapshot& s);
    static std::string buildLinkGraphText(const LinkGraphSnapshot& s);
    static std::string buildRouteMapText(const RouteMapSnapshot& s);
    // On "cmdAndReporting": replaces the file whole, then runs the command; nothing is run after a
    // failed write.
    void writeReportAndRunCommand(const std::string& fileName, const std::string& text, const std::string& runCmd,
                                  const char* failureFormat);
    void runReportCommand(const std::string& runCmd, const std::string& fileName);
    // A name for a DOT quoted id, with '"' and '\' escaped; a CSV field quoted as RFC 4180 has it.
    static std::string dotQuoted(const std::string& text);
    static std::string csvQuoted(const std::string& text);
    static double roundUp3(double x);

    void startStreamStatsExportTimer();
    void stopStreamStatsExportTimer();
    static void cb_streamStatsExportTimer(int fd, short which, void* arg);
    void onStreamStatsExportTimer();
    void exportStreamStats();
    // On "kxMainQ": the entries of one export.
    std::vector<StreamStatsExportEntry_t> collectStreamStats();
    // On "cmdAndReporting": numbers and writes one export file; true when it was written.
    bool writeStreamStatsExport(std::vector<StreamStatsExportEntry_t>& exportData);
    bool writeStreamStatsToFile(const std::string& fileName, std::vector<StreamStatsExportEntry_t>& exportData);
    bool writeStreamStatsJson(FILE* file, std::vector<StreamStatsExportEntry_t>& exportData, uint64_t exportTimestampMs);
    bool writeStreamStatsCsv(FILE* file, std::vector<StreamStatsExportEntry_t>& exportData, uint64_t exportTimestampMs);
    // On "kxMainQ", after a written export: the exported counts come off, counts made since stay.
    void subtractExportedStreamStats(const std::vector<StreamStatsExportEntry_t>& exported);
    uint32_t getStreamStatsExportFileNum() const { return _streamStatsExportFileNum; }

    void showStats();
    void showConnections();
    void showRouting();
    void showConfiguration();
    void showQueueFunctionCounts();
    void countReportingOperation();
    void printStats(std::ostream& os);
    void printConfiguration(std::ostream& os);
    void printRouting(std::ostream& os);
    void printConnections(std::ostream& os);

    StatusStats_t _statusStats;
    // Set at stop before "cmdAndReporting" is drained: a report command still running is ended.
    std::atomic<bool> _reportCommandsCancelled{false};
    // An export is between its collection and the removal of its counts: the next one waits.
    std::atomic<bool> _streamStatsExportInFlight{false};
    // ==== end of reports, export and console views ====================================================

    // ---- accessors for tests and views ----
    TaskExecutor& getMainQueue() { return _te; }
    BufferPool* getBufferPool() { return _bufferPool; }
    const ConfigurationObjects::KestrixServer& getConfiguration() const { return _configuration; }
    size_t getConnectionCount() { return _connections.size(); }
    int getBaseCount();
    event_base* getHandshakeBase();

    // Members the routing core and the connections use.
    ConfigurationObjects::KestrixServer _configuration;
    TaskExecutor _te;
    TaskExecutor _cmdAndReportingTe;
    BufferPool* _bufferPool = nullptr;
    BufferPool _inboundPacketBufferPool;
    static evdns_base* _dnsBase;
    std::unordered_map<uint64_t, IConnection*> _connections;
    uint64_t _nextConnectionId = 0;
    uint64_t _myDomainId = 0;
    std::mutex bases_lock;
    BaseTracker* bases = nullptr;
    int _basesCount = 0;
    BaseTracker _handshakeBase;                // guarded by bases_lock

    std::atomic<uint64_t> _rxPackets{0};
    std::atomic<uint64_t> _rxBytes{0};
    std::atomic<uint64_t> _txPackets{0};
    std::atomic<uint64_t> _txBytes{0};
    std::atomic<uint64_t> _rxBlobs{0};
    std::atomic<uint64_t> _rxBlobBytes{0};
    std::atomic<uint64_t> _txBlobs{0};
    std::atomic<uint64_t> _txBlobBytes{0};
    std::atomic<uint64_t> _totalConnections{0};
    std::atomic<uint64_t> _deniedConnections{0};
    std::atomic<uint64_t> _healthChecks{0};
    std::atomic<uint64_t> _droppedStreamMessages{0};

    std::string _peeringJson;
    std::set<std::string> _groupRestrictionsSet;
    std::atomic<bool> _linkGraphNeedsUpdating{false};
    std::atomic<bool> _routeMapNeedsUpdating{false};

    // Routing state, touched only on "kxMainQ".
    std::map<std::string, uint16_t> _streamTokens;
    std::set<uint16_t> _usedTokens;
    std::map<uint16_t, StreamRoutingEntry_t> _streamRoutingMap;
    std::map<std::string, ReflectorMapEntry_t> _reflectors;
    std::map<std::string, PeerConnectionTracker*> _peerConnectionsMap;
    uint16_t _nextToken = 0;
    std::string _streamIdPrivacySalt;

    UdpStreamingInfo_t _udpStreamingInfo;

    // ---- UDP media path (KestrixUdpMedia.cpp; the forwarding steps are declared above) ----
    void closeUdpStreamingSocket();
    static void cb_onUdpMediaSocketEvent(int sock, short which, void* arg);
    void onUdpMediaSocketEvent(int sock, short which);
    // Makes the media socket's next read fail, as a broken socket would (developer test 4).
    void injectUdpMediaReadFailure();
    UdpMediaSessions& getUdpMediaSessions() { return _udpSessions; }
    uint64_t getUdpMediaDropCount() const { return _udpMediaDrops.load(); }
    // Addressing a registration or subscription may ask a stream to be reflected to: a multicast
    // receive and a multicast transmit address, or none at all. createReflector holds every
    // reflector but a configured static one to it (KestrixReflectors.cpp).
    static bool isMulticastAddressingAcceptable(const char* rxAddress, const char* txAddress);

private:
    void processUdpMediaDatagram(ReferencedBuffer* rb, int sock);
    void sendUdpKeepaliveReply(IConnection* connection, int sock, const uint8_t* content, size_t contentSize,
                               const sockaddr_storage& to, socklen_t toSize);
    void handleUdpMediaData(IConnection* connection, const uint8_t* content, size_t contentSize);
    void sendHeaderOnlyMessage(IConnection* connection, ProtocolUtils::OpCode_t op);
    void announceUdpMedia(uint64_t connectionId, bool evenIfNotMarked);
    void pruneUdpMediaSessions();

    UdpMediaSessions _udpSessions;              // "kxMainQ" only
    SmartBuffer<uint8_t> _udpOutput;            // "kxMainQ" only: the datagram being sealed
    std::set<uint64_t> _udpReannounce;          // "kxMainQ" only: cleared by a socket failure
    std::atomic<bool> _udpInjectReadFailure{false};
    std::atomic<uint64_t> _udpMediaDrops{0};
    event_base* _udpMediaBase = nullptr;

private:
    bool startTls();
    bool startUdpStreamingKeys();
    void checkReportSettings();
    void stopUdpStreaming();
    bool verifyAgainstStore(X509* cert, X509_STORE_CTX* ctx);

    std::atomic<bool> _running{false};
    PeriodicTimer _pt;
    Sys::ProcessMonitor _processMonitor;
    ThreadsafeObjectPool<BlobPacket> _blobPacketPool;
    MdnsManager* _mdnsManager = nullptr;
    ExternalHealthCheckResponder* _ehcr = nullptr;
    ContentWatcher* _peeringConfigurationContentWatcher = nullptr;
    Sys::SignalListener _checkConfigurationSignalListener;
    evconnlistener* _libEventListener = nullptr;

    uint64_t _nextStatusReportTs = 0;
    uint64_t _lastLinkGraphUpdateOperation = 0;
    uint64_t _lastRouteMapUpdateOperation = 0;
    event* _streamStatsExportTimer = nullptr;
    std::atomic<uint32_t> _streamStatsExportFileNum{0};

    // TLS state.
    Crypto::X509Collection_t _caCertificates;
    std::vector<std::string> _crlSerials;
    std::mutex _x509CaStoreLock;
    X509_STORE* _x509CaStore = nullptr;
    STACK_OF(X509)* _x509CaStack = nullptr;
    const SSL_METHOD* _tlsServerMethod = nullptr;
    std::unordered_map<std::string, SSL_CTX*> _tlsServerCtxMap;
    const SSL_METHOD* _tlsPeerMethod = nullptr;
    bool _tls12Only = false;

    std::mutex _domainIdMapLock;
    std::unordered_map<std::string, uint64_t> _domainIdMap;
    uint64_t _lastDomainId = 0;
    std::mutex _allowedOrBlockedDomainsLock;
    std::set<uint64_t> _allowedDomains;
    std::set<uint64_t> _blockedDomains;
};

// The one server of the process; the static callbacks that get no object pointer reach it here.
extern std::atomic<Kestrix*> g_thisKestrix;
extern std::atomic<bool> g_showStatsInHousekeeping;
// Set and cleared by the console's developer test 5; the media socket drops what it receives while set.
extern std::atomic<bool> g_ignoreUdpTraffic;
