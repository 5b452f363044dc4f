#pragma once

#include "BlobPacket.h"
#include "BufferPool.h"
#include "ConfigurationObjectsKestrixServer.h"
#include "IExternalHealthCheckNotifications.h"
#include "IPacketReceiver.h"
#include "IPooledPacket.h"
#include "RefPtr.h"
#include "RelayCounters.h"
#include "SysProcessMonitor.h"
#include "SysSignalListener.h"
#include "TaskExecutor.h"
#include "ThreadsafeObjectPool.h"
#include "host/AcceptPath.h"
#include "host/EventBases.h"
#include "host/Housekeeping.h"
#include "host/KestrixDiscovery.h"
#include "host/TlsIdentities.h"
#include "links/ConnectionTable.h"
#include "media/UdpMedia.h"
#include "mesh/LoopDetection.h"
#include "mesh/PeerLinks.h"
#include "mesh/PeerSubscriptions.h"
#include "mesh/PeeringSource.h"
#include "mesh/Roundtrips.h"
#include "reports/ConsoleViews.h"
#include "reports/LinkGraphReport.h"
#include "reports/ReportFiles.h"
#include "reports/RouteMapReport.h"
#include "reports/StatusReport.h"
#include "reports/StreamStatsExport.h"
#include "routing/Reflectors.h"
#include "routing/Registrations.h"
#include "routing/Restrictions.h"
#include "routing/RoutingMap.h"
#include "routing/StreamForwarding.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class ExternalHealthCheckResponder;
class MdnsManager;

// The relay server: one per process. It owns its parts, each a class of its own run on one named
// queue ("kxMainQ" for everything that changes routing, "cmdAndReporting" for report files and
// commands, the I/O threads for sockets), keeps the calls its callers make (the process entry and
// its console, the links, the sockets that report to it) and hands each to the part that runs it.
// Runs on: its caller's thread for start() and stop(); every other call is handed on as it comes.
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

    typedef StreamForwarding::ForwardingSource_t ForwardingSource_t;
    static constexpr ForwardingSource_t fsClient = StreamForwarding::fsClient;
    static constexpr ForwardingSource_t fsMulticastReflector = StreamForwarding::fsMulticastReflector;

    explicit Kestrix(const ConfigurationObjects::KestrixServer* pConfig);
    ~Kestrix() override;

    Kestrix(const Kestrix&) = delete;
    Kestrix& operator=(const Kestrix&) = delete;

    bool start();
    void stop();
    void reconfigure(const ConfigurationObjects::KestrixServer* /*pConfig*/) {}
    bool isRunning() const { return _running; }

    // IPacketReceiver: the multicast reflectors' sockets.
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

    // The links' calls, made on their I/O threads: each part queues its work on "kxMainQ".
    bool onRegisterStream(uint64_t connectionId, uint32_t txn, const char* leafId, const char* deviceId,
                          const char* nodeId, const char* streamId, uint16_t remoteToken, const char* mcRxAddr,
                          int mcRxPort, const char* mcTxAddr, int mcTxPort, bool forwardToUnicastMesh,
                          uint32_t securityLevel);
    bool onUnregisterStream(uint64_t connectionId, uint32_t txn, uint16_t streamToken);
    // Takes the buffer's reference, also when the message is shed.
    bool onForwardStreamMessage(ForwardingSource_t src, uint64_t connectionId, RefPtr<ReferencedBuffer> rb,
                                bool sourceIsPeer, bool sourceIsMeshLeaf, uint64_t srcMeshId);
    bool onApiMessage(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);
    bool onPeerBlockStreamsRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);
    bool onPeerUnblockStreamsRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);
    bool onPeerSubscriptionRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);
    bool onPeerUnsubscriptionRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);
    bool onPeerLoopDetectionCheck(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg);
    bool onRoundtrip(uint64_t connectionId, uint32_t txn, uint64_t clientTs, uint64_t ioRxTsNs);
    bool onRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating);
    bool onPeerHello(uint64_t connectionId, uint32_t txn, const char* peerId, const char* meshName, uint64_t domainId);
    bool onPeerHelloResponse(uint64_t connectionId, uint32_t txn, const char* peerId, const char* meshName,
                             uint64_t domainId);
    void sendServerMediaStreamingInfo(uint64_t connectionId);
    void onConnectionClosed(uint64_t id);
    void onInboundPeerConnectionEstablished(uint64_t id);
    void onInboundPeerConnectionLost(uint64_t id);
    void onOutboundPeerConnectionEstablished(uint64_t id);
    void onOutboundPeerConnectionLost(uint64_t id);
    void countDroppedStreamMessage() { _counters.droppedStreamMessages++; }
    uint64_t getDroppedStreamMessageCount() const { return _counters.droppedStreamMessages; }
    uint64_t getDomainIdForName(const char* meshName) { return _restrictions.getDomainIdForName(meshName); }
    bool isDomainAllowed(const char* domainName) { return _restrictions.isDomainAllowed(domainName); }
    uint64_t myDomainId() const { return _restrictions.myDomainId(); }
    ConfigurationObjects::KestrixServer::StreamIdPrivacyType_t getStreamIdPrivacyType() const
    {
        return _configuration.streamIdPrivacyType;
    }
    const std::string& getStreamIdPrivacySalt() const { return _restrictions.getStreamIdPrivacySalt(); }
    event_base* getHandshakeBase() { return _bases.getHandshakeBase(); }
    evdns_base* getDnsBase() { return _bases.resolver(); }

    // The console's calls.
    void showStats() { _consoleViews.showStats(); }
    void showConnections() { _consoleViews.showConnections(); }
    void showRouting() { _consoleViews.showRouting(); }
    void showConfiguration() { _consoleViews.showConfiguration(); }
    void showQueueFunctionCounts() { _consoleViews.showQueueFunctionCounts(); }
    void devTest(int test);
    // The counts and rates start again, on the caller's thread.
    void resetStats();

    // What the parts share.
    TaskExecutor& getMainQueue() { return _te; }
    TaskExecutor& reportingQueue() { return _cmdAndReportingTe; }
    BufferPool* getBufferPool() { return &_bufferPool; }
    const ConfigurationObjects::KestrixServer& getConfiguration() const { return _configuration; }
    RelayCounters& counters() { return _counters; }
    Sys::ProcessMonitor& processMonitor() { return _processMonitor; }
    MdnsManager* mdnsManager() { return _mdnsManager.get(); }
    KestrixDiscovery& discovery() { return _discovery; }
    // The link graph and the route map show something that changed.
    void reportsNeedRedrawing()
    {
        _linkGraph.markChanged();
        _routeMap.markChanged();
    }
    // The counters of "kxMainQ", as the start makes them.
    void initializeQueueCounters();

    // The parts.
    EventBases& bases() { return _bases; }
    TlsIdentities& tls() { return _tls; }
    AcceptPath& accept() { return _accept; }
    ConnectionTable& connections() { return _connections; }
    Restrictions& restrictions() { return _restrictions; }
    RoutingMap& routingMap() { return _routingMap; }
    Reflectors& reflectors() { return _reflectors; }
    Registrations& registrations() { return _registrations; }
    StreamForwarding& forwarding() { return _forwarding; }
    PeerLinks& peerLinks() { return _peerLinks; }
    PeerSubscriptions& peerSubscriptions() { return _peerSubscriptions; }
    LoopDetection& loopDetection() { return _loopDetection; }
    Roundtrips& roundtrips() { return _roundtrips; }
    PeeringSource& peeringSource() { return _peeringSource; }
    UdpMedia& udpMedia() { return _udpMedia; }
    ReportFiles& reportFiles() { return _reportFiles; }
    StatusReport& statusReport() { return _statusReport; }
    LinkGraphReport& linkGraph() { return _linkGraph; }
    RouteMapReport& routeMap() { return _routeMap; }
    StreamStatsExport& streamStatsExport() { return _streamStatsExport; }
    ConsoleViews& consoleViews() { return _consoleViews; }

private:
    // The start sequence, in order; each step false (its reason logged) when the start fails.
    bool startDomains();
    bool applyTuningDefaults();
    bool startUdpStreamingKeys();
    bool startTlsIdentities();
    bool resetRoutingAndReports();
    bool applyLimitDefaults();
    bool checkMulticastRestrictions();
    bool checkGroupRestrictions();
    bool startQueues();
    bool applyConfiguredPeering();
    bool startListener();
    bool openUdpStreamingSocket();
    bool startExternalHealthCheckResponder();
    bool startAdvertising();
    bool startDiscovery();
    bool checkIgmpSnooping();
    bool startMainTimer();
    bool startPeeringSource();
    bool wireStaticReflectors();
    bool startConfigurationCheckSignal();
    bool startStreamStatsExport();

    // The parts of the stop sequence.
    void stopRoutingOnQueue();
    void drainReportingQueue();

    void checkAndDefaultTuningValue(const char* nm, uint32_t* var, uint32_t invalidValue, uint32_t defaultValue);
    void checkReportSettings();
    void startWatchdog();
    void stopExternalHealthCheckResponder();

    // Owned, shared by the parts.
    ConfigurationObjects::KestrixServer _configuration;     // start completes some of it in place
    TaskExecutor _te;                                       // "kxMainQ"
    TaskExecutor _cmdAndReportingTe;                        // "cmdAndReporting"
    BufferPool _bufferPool;
    BufferPool _inboundPacketBufferPool;
    ThreadsafeObjectPool<BlobPacket> _blobPacketPool;
    Sys::ProcessMonitor _processMonitor;
    RelayCounters _counters;
    std::atomic<bool> _running{false};

    // The parts, owned; each borrows this owner, which outlives it.
    EventBases _bases;
    TlsIdentities _tls;
    Restrictions _restrictions;
    ConnectionTable _connections;
    Reflectors _reflectors;
    RoutingMap _routingMap;
    Registrations _registrations;
    StreamForwarding _forwarding;
    PeerLinks _peerLinks;
    PeerSubscriptions _peerSubscriptions;
    LoopDetection _loopDetection;
    Roundtrips _roundtrips;
    PeeringSource _peeringSource;
    UdpMedia _udpMedia;
    ReportFiles _reportFiles;
    StatusReport _statusReport;
    LinkGraphReport _linkGraph;
    RouteMapReport _routeMap;
    StreamStatsExport _streamStatsExport;
    ConsoleViews _consoleViews;
    AcceptPath _accept;
    Housekeeping _housekeeping;
    KestrixDiscovery _discovery;

    // Owned, from start to stop.
    RefPtr<MdnsManager> _mdnsManager;
    std::unique_ptr<ExternalHealthCheckResponder> _ehcr;
    Sys::SignalListener _checkConfigurationSignalListener;
};

// The one server of the process; the static callbacks that get no object pointer reach it here.
extern std::atomic<Kestrix*> g_thisKestrix;
extern std::atomic<bool> g_showStatsInHousekeeping;
