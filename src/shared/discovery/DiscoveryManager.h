#pragma once

#include "BufferPool.h"
#include "ConfigurationObjects.h"
#include "DiscoveryRefusals.h"
#include "IDiscoveryListener.h"
#include "ILogger.h"
#include "IPacketReceiver.h"
#include "IPooledPacket.h"
#include "ReferenceCountedObject.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

class ReferencedBuffer;
class TaskExecutor;
class UdpSocketConnection;
class UrlRetriever;

// The engine's (or relay server's) one discovery object: listens for group adverts, tracks what it
// learned, ages it out, sends this node's own group adverts and reports every change to one listener.
// Every table keyed by what other hosts send is bounded by the configuration's limits, with a share
// of it for each sender, and so are the datagrams waiting on the queue and the gateway fetches
// running at once; the fetches beyond that bound wait their turn. What a bound refused is taken once
// there is room: a CISTECH channel at its next announcement, a gateway's talkgroups by fetching its
// configuration again as soon as room appears, whoever reported the gateway.
//
// Runs on the owner's queue (_te, "engineMainQ" in the engine): configure, start, stop, housekeeping,
// the advertising calls and every received packet. Socket reader threads only copy a datagram and
// post it. Tracker changes happen under GlobalVars::discoveryManager_lock, which the gateway
// interrogation thread shares.
class DiscoveryManager : public ReferenceCountedObject, public IPacketReceiver
{
public:
    static constexpr uintptr_t CTX_SSDP = 1;
    static constexpr uintptr_t CTX_SAP = 2;
    static constexpr uintptr_t CTX_CISTECH = 3;
    static constexpr const char* TAG = "DiscoveryManager";
    static constexpr const char* TRELLISWARE_MDNS_SERVICE_TYPE = "_cheetahs._tcp";
    static constexpr const char* CORVANE_CORE_MDNS_SERVICE_TYPE = "_qmxcorvanecore._tcp";

    // Fetch bits of an interrogation.
    static constexpr uint64_t AQ_CORVANE_CORE = 1;
    static constexpr uint64_t AQ_TRELLISWARE_PART_A = 2;
    static constexpr uint64_t AQ_TRELLISWARE_PART_B = 4;

    // One interrogation of a reported service, shared by its fetches; guarded by
    // GlobalVars::discoveryManager_lock and freed by the completion of its last fetch.
    typedef struct _AssetQuery_t
    {
        IDiscoveryListener* _discoveryListener = nullptr;   // borrowed: the listener when it was made
        std::string _cfg1;
        std::string _cfg2;
        uint64_t _opsFlags = 0;
        bool _failed = false;
        bool _cancelled = false;        // its manager stopped: nothing is reported
        bool _gatewayGone = false;      // the service went while it was fetched: its answer is dropped
        std::string _gatewayId;         // the service fetched, as it was reported
        std::string _deviceId;          // the SSDP device fetched; empty for a service the host reported
        std::string _origin;            // the host the configuration is fetched from
        ConfigurationObjects::PlatformDiscoveredService _service;  // what to fetch again, if need be
    } _AssetQuery_t;

    struct TgAssetTracker
    {
        uint64_t _staleAt = 0;
        ConfigurationObjects::TalkgroupAsset _asset;
        std::string _json;
        std::string _serviceId;
        std::string _sender;            // whose share of the table it takes
        bool _fromGateway = false;      // a gateway configuration's talkgroup, not a CISTECH channel
    };

    struct GroupAdvertisingTracker
    {
        uint64_t _lastRxSap = 0;
        uint64_t _lastTxSap = 0;
        uint64_t _sapIntervalMs = 0;
        uint64_t _nextSapAnnouncementTs = 0;
        uint64_t _lastRxSsdp = 0;
        uint64_t _lastTxSsdp = 0;
        uint64_t _ssdpIntervalMs = 0;
        uint64_t _nextSsdpAnnouncementTs = 0;
        int _type = 0;
        std::string _mcRxAddr;
        int _mcRxPort = 0;
        std::string _mcTxAddr;
        int _mcTxPort = 0;
    };

    struct GroupAssetTracker
    {
        uint64_t _staleAt = 0;
        ConfigurationObjects::SonvekDiscoveredGroup _dg;
        std::string _json;
        uint32_t _sender = 0;           // IPv4, host order, of the advert that made it; 0 when unknown
    };

    struct DiscoveredServiceTracker
    {
        uint64_t _staleAt = 0;
        ConfigurationObjects::PlatformDiscoveredService _pds;
        std::string _sender;
        bool _fetchWanted = false;      // its configuration (or a newer one) waits to be fetched
        uint64_t _wantedOrder = 0;      // devices are fetched in the order they came to want it
        bool _fetchRunning = false;
        bool _everFetched = false;
        uint64_t _lastFetchStartMs = 0;
    };

    // A service the host reported, waiting for a free fetch slot.
    struct WaitingService
    {
        ConfigurationObjects::PlatformDiscoveredService _pds;
        uint64_t _order = 0;            // fetched in the order the fetches came to be wanted
    };

    typedef std::map<std::string, TgAssetTracker*> TgAssetTrackerMap_t;
    typedef std::map<std::string, GroupAdvertisingTracker*> GroupAdvertisingTrackerMap_t;
    typedef std::map<std::string, GroupAssetTracker*> GroupAssetTrackerMap_t;
    typedef std::map<std::string, DiscoveredServiceTracker> DiscoveredServiceTrackerMap_t;
    typedef std::map<std::string, WaitingService> WaitingServiceMap_t;

    // A gateway some of whose talkgroups the asset bounds refused: its configuration is fetched again
    // once there is room for them, whichever way the gateway was found.
    struct RefusedGateway
    {
        ConfigurationObjects::PlatformDiscoveredService _pds;
        std::string _deviceId;          // the SSDP device; empty for a service the host reported
        std::string _sender;            // whose share its talkgroups take
        size_t _refused = 0;            // how many the last configuration lost
        uint64_t _refusedAtMs = 0;
        uint64_t _order = 0;            // gateways refused earlier are fetched first
    };
    typedef std::map<std::string, RefusedGateway> RefusedGatewayMap_t;

    // The monotonic clock in milliseconds; tests put in one of their own.
    typedef uint64_t (*Clock_t)();

    DiscoveryManager();
    ~DiscoveryManager() override;

    DiscoveryManager(const DiscoveryManager&) = delete;
    DiscoveryManager& operator=(const DiscoveryManager&) = delete;

    void setTaskExecutor(TaskExecutor* te);
    void setPooledPacketAllocator(IPooledPacket::IAllocator* allocator);
    void setDiscoveryListener(IDiscoveryListener* listener);
    void setMulticastRejoinSecs(int secs);
    void setAdvertisedNodeId(const char* pszNodeId);
    void setAdvertisedTool(const char* pszTool);
    void setClock(Clock_t clock);

    // Keeps a copy of the settings even when a check fails; false names the failed check in the log.
    bool configure(const ConfigurationObjects::DiscoveryConfiguration* configuration);
    bool start();
    bool stop();
    void performHousekeeping();

    // Groups this node advertises; an id already advertised keeps its first values.
    void advertiseGroup(const char* pszId, int type, const char* pszRxAddr, int rxPort, const char* pszTxAddr,
                        int txPort);
    void unadvertiseGroup(const char* pszId);

    void platformServiceDiscovered(const char* pszId, const char* pszInfoJson);
    void platformServiceRediscovered(const char* pszId, const char* pszInfoJson);
    void platformServiceUndiscovered(const char* pszId);
    void processCorvaneConfiguration(const char* pszCorvaneJson);
    void processTrelliswareConfiguration(const char* pszTwwConfig, const char* pszVgConfig);
    // The end of one fetch of an interrogation, on the fetch's thread (or on the caller's when the
    // fetch could not begin).
    void handleUrlRetrievalCompletion(UrlRetriever* u, uint64_t opCode);
    // Fetches of this manager still under way.
    size_t runningFetchCount();
    // Fetches that could not start at once for want of a free slot, over the manager's life.
    uint64_t fetchWaitCount() const { return _fetchWaits.load(); }
    // Starts the fetches that wait for one (of SSDP devices and of services the host reported), in
    // the order they came to be wanted, as far as the fetch bound allows: a device whose previous
    // fetch began less than the retry interval ago waits on. A gateway whose talkgroups a full
    // table refused is fetched again here once there is room for them. The owner calls it often
    // (the engine at every housekeeper tick), so a fetch waits at most a tick after a slot or room
    // frees.
    void startDueFetches();

    // Reports every asset learned from this service as undiscovered and forgets it.
    void removeAssetsForService(const char* pszId);

    // One received SAP/SDP advert; false for a header that fails its checks.
    bool processSapPacket(ReferencedBuffer* pRb);
    // One received SSDP datagram and one CISTECH gv1 datagram, each with its sender attached as the
    // socket reader attaches it. Always true: what they refuse they log.
    bool processSsdpPacket(ReferencedBuffer* pRb);
    bool processCistechPacket(ReferencedBuffer* pRb);

    bool onPacketReceiverConnected(uintptr_t ctx) override;
    bool onPacketReceiverConnectFailed(uintptr_t ctx) override;
    bool onPacketReceiverDisconnected(uintptr_t ctx) override;
    bool onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t ctx, const uint8_t* bytes,
                                                               size_t size) override;

    int getMulticastRejoinSecs() const { return _multicastRejoinSecs; }
    const std::string& getAdvertisedNodeId() const { return _advertisedNodeId; }
    const std::string& getAdvertisedTool() const { return _advertisedTool; }
    TaskExecutor* getTaskExecutor() const { return _te; }
    IPooledPacket::IAllocator* getPooledPacketAllocator() const { return _pPooledPacketAllocator; }
    IDiscoveryListener* getDiscoveryListener() const { return _pDiscoveryListener; }
    bool isStarted() const { return _started; }
    // Sockets open now, for the owner's diagnostics and the tests.
    size_t openSocketCount() const;
    bool isAdvertising(const char* pszId);
    // What the bounds turned away so far, by kind, and the tables' sizes, for the owner's
    // diagnostics and the tests.
    uint64_t refusedCount(DiscoveryRefusals::Kind_t kind) const { return _refusals.count(kind); }
    size_t discoveredGroupCount();
    size_t assetCount();
    size_t serviceCount();
    // When a tracked service goes stale; 0 when it is not tracked.
    uint64_t serviceStaleAt(const char* pszId);
    // The next SAP advert time of an advertised group; 0 when it is not advertised on SAP.
    uint64_t nextSapAnnouncement(const char* pszId);

    // The whole SAP packet for these group lines (header, payload type, text with the trailing
    // lines and the digest), as housekeeping sends it. Without a digester the digest line is left out.
    std::vector<uint8_t> buildSapPacket(const std::vector<std::string>& groupLines);

private:
    // What a successful interrogation handed to the listener: its configuration text (by hash),
    // where it was fetched from and the SSDP device it belongs to, until the owner hands the text
    // back.
    struct ForwardedConfiguration
    {
        size_t _textHash = 0;
        std::string _origin;
        std::string _gatewayId;
        std::string _deviceId;
        ConfigurationObjects::PlatformDiscoveredService _service;
        bool _gatewayGone = false;      // the service went before the text came back: it is dropped
    };

    // Under the trackers' lock: keeps a gateway's asset under key in sender's share (a new tracker
    // of a discovery-core asset names the asset's node as its service) and tells the listener it was
    // discovered or rediscovered; false when a bound refused it.
    bool keepGatewayAsset(const ConfigurationObjects::TalkgroupAsset& a, const std::string& key,
                          bool namesItsService, const std::string& sender, const std::string& origin);
    // Under the lock: whether a new asset of sender (a CISTECH channel, or a gateway configuration's
    // talkgroup) fits the bounds; the refusal, naming what, is counted and said.
    bool admitNewAsset(const std::string& sender, bool fromGateway, const std::string& what);
    TgAssetTrackerMap_t::iterator addAsset(const std::string& key, const std::string& sender, bool fromGateway);
    void forgetAsset(TgAssetTrackerMap_t::iterator it);
    // Under the lock: how many more gateway talkgroups of sender the bounds would take now.
    size_t gatewayRoomFor(const std::string& sender) const;
    // Under the lock: the bounds refused some talkgroups of the gateway a configuration came from; it
    // is fetched again once there is room for them.
    void noteRefusedGateway(const ForwardedConfiguration& from, const std::string& sender, size_t refused,
                            uint64_t now);
    // Under the lock: what the bounds refused of a configuration from this gateway decides whether
    // it is fetched again once there is room.
    void keptGatewayConfiguration(const ForwardedConfiguration& from, const std::string& sender, size_t refused,
                                  uint64_t now);
    // Under the lock: refused gateways for which there is room now join the fetches that wait.
    void retryRefusedGateways(uint64_t now);
    // The host a service's configuration is fetched from: its address, or its location's host.
    static std::string originOf(const ConfigurationObjects::PlatformDiscoveredService& pds);
    static std::string locationHost(const std::string& location);
    static size_t configurationHash(const char* text, const char* second);
    // Under the lock: where the configuration text came from, when it was fetched here.
    bool takeForwarded(size_t textHash, ForwardedConfiguration& out);
    // Under the lock: the service of this id (in any case) has gone: nothing fetched of it since or
    // under way is kept, and it is neither fetched nor fetched again, so no talkgroup of it comes back
    // after its others went with it.
    void forgetGatewayFetches(const std::string& id);
    struct AdvertisedGroupInfo
    {
        int _type = 0;
        std::string _id;
        std::string _mcRxAddr;
        int _mcRxPort = 0;
        std::string _mcTxAddr;
        int _mcTxPort = 0;
    };

    static std::unique_lock<std::recursive_mutex> lockTrackers();
    // The value of one of the configuration's limits, or its default when it is below 1.
    size_t bound(int32_t ConfigurationObjects::DiscoveryLimits::*limit) const;
    // Counts a refusal and logs its warning (the text formatted from fmt) unless one of its kind
    // was logged within the warning interval.
    void refuse(DiscoveryRefusals::Kind_t kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // The same at error level, for what failed rather than what was turned away.
    void refuseAsError(DiscoveryRefusals::Kind_t kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void sayRefusal(DiscoveryRefusals::Kind_t kind, ILogger::Level level, const char* fmt, va_list args);
    // Starts the fetches of one service, reported under id; the caller has checked that the fetch
    // bound leaves room.
    void interrogate(const std::string& id, const ConfigurationObjects::PlatformDiscoveredService& pds,
                     const std::string& deviceId);
    static size_t fetchesOf(const ConfigurationObjects::PlatformDiscoveredService& pds);
    // Under the lock: the device's configuration is to be fetched (again), after what was wanted before.
    void wantFetch(DiscoveredServiceTracker& t);
    // Under the lock: a service the host reported joins the fetches that wait (or takes the place of
    // its earlier report there); false when the queue is full.
    bool queueServiceFetch(const std::string& id, const ConfigurationObjects::PlatformDiscoveredService& pds);
    void forgetGroup(GroupAssetTrackerMap_t::iterator it);
    // The IPv4 sender attached to a received buffer, as text and in host order; false without one.
    static bool senderIpv4(const ReferencedBuffer* pRb, std::string& text, uint32_t* addr);
    bool startSocket(UdpSocketConnection*& slot, const char* name, uintptr_t ctx, const std::string& nic,
                     const ConfigurationObjects::NetworkAddress& rx, bool transmit, bool rejoin);
    void stopSockets();
    void dispatchPacket(uintptr_t ctx, ReferencedBuffer* pRb);
    void startFetch(_AssetQuery_t* query, uint64_t bit, const std::string& host, int port, const std::string& uri,
                    bool useTls, const ConfigurationObjects::SecurityCertificate& security,
                    ConfigurationObjects::Tls* tls);
    void cancelRunningFetches();
    uint64_t randomizedAdvertisingInterval(uint64_t intervalMs);

    // Part of housekeeping and the reader, called with the lock held.
    void collectDueAdverts(uint64_t now, std::vector<std::string>& groupLines);
    void parseGroupLine(const std::string& line, const char* rest, AdvertisedGroupInfo& info);
    void sendSapAdverts(const std::vector<std::string>& groupLines);
    std::string sapGroupLine(const std::string& id, const GroupAdvertisingTracker& t) const;

    TaskExecutor* _te = nullptr;                                // borrowed: the owner's queue
    BufferPool _inboundPacketBufferPool;                        // owned: copies of received datagrams
    IPooledPacket::IAllocator* _pPooledPacketAllocator = nullptr;   // borrowed: the owner outlives us
    IDiscoveryListener* _pDiscoveryListener = nullptr;          // borrowed: likewise
    ConfigurationObjects::DiscoveryConfiguration _configuration;
    bool _started = false;
    // Set by the destructor before it stops the sockets: their readers' last notices and datagrams
    // then take no reference, which would bring the object back to delete it a second time.
    std::atomic<bool> _ending{false};
    UdpSocketConnection* _pSsdpSocketConnection = nullptr;      // owned: start() to stop()
    UdpSocketConnection* _pSapSocketConnection = nullptr;       // owned: likewise
    UdpSocketConnection* _pCistechSocketConnection = nullptr;   // owned: likewise
    int _multicastRejoinSecs = 10;
    UdpSocketConnection* _pCorvaneMulticastSocketConnection = nullptr;  // owned: likewise
    UdpSocketConnection* _pCorvaneBroadcastSocketConnection = nullptr;  // owned: likewise

    // Guarded by GlobalVars::discoveryManager_lock.
    TgAssetTrackerMap_t _assets;                                // owned trackers
    std::string _advertisedTool;
    std::string _advertisedNodeId;
    GroupAdvertisingTrackerMap_t _advertisedGroups;             // owned trackers
    GroupAssetTrackerMap_t _groups;                             // owned trackers
    DiscoveredServiceTrackerMap_t _services;
    std::set<UrlRetriever*> _runningRetrievers;                 // ours among GlobalVars' running set
    std::map<uint32_t, size_t> _groupsPerSender;                // discovered groups by the sender that made them
    std::map<std::string, size_t> _assetsPerSender;             // CISTECH channels by sender address
    std::map<std::string, size_t> _gatewayAssetsPerAddress;     // gateway talkgroups by the address they came from
    RefusedGatewayMap_t _refusedGateways;                       // bounded by limits.maxServices
    WaitingServiceMap_t _waitingServices;                       // host-reported services waiting for a fetch
    std::deque<ForwardedConfiguration> _forwarded;              // bounded: the oldest goes first
    uint64_t _fetchOrder = 0;                                   // the latest order given to a wanted fetch

    // The socket readers count what they queue; the task that reads a datagram counts it out.
    std::atomic<int64_t> _queuedPackets{0};
    std::atomic<int64_t> _maxQueuedPackets{1024};
    std::atomic<uint64_t> _fetchWaits{0};
    DiscoveryRefusals _refusals;                                // locks itself

    Clock_t _clock;
    std::minstd_rand _random;                                   // runs on _te only
    bool _giveBackAtNextPass = false;                           // housekeeping's own, on _te
};
