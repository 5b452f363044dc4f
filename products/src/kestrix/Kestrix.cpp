/*
 * Runs one relay node: it brings the components up, hands connection and packet events to them,
 * and takes them down again. start() walks a fixed table of steps, and stop() undoes them in an
 * order set by which queue or event base still uses what. The steps share _configuration, where
 * missing values are filled in for later steps to read, and the main queue _te, on which peer
 * links, static reflectors and the media socket are set up. The on... methods keep no state of
 * their own and mostly pass straight to the component in charge. _running decides whether start()
 * and stop() have work to do.
 */
#include "Kestrix.h"

#include "Crypto.h"
#include "ExternalHealthCheckResponder.h"
#include "Log.h"
#include "host/MdnsManager.h"
#include "routing/EventUdpDriver.h"
#include "ProtocolUtils.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsNet.h"
#include "UtilsText.h"

#include <event2/thread.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Points to the instance constructed last. The destructor resets it only if it still points to the
// object being destroyed.
std::atomic<Kestrix*> g_thisKestrix{nullptr};
std::atomic<bool> g_showStatsInHousekeeping{false};

namespace
{
    const char* const TAG = "Kestrix";
    const char* const VERSION_TEXT = "0.1.0";

    // Looks at the first character only, so "y", "Yes" and "yellow" all count as yes, while "1"
    // and "true" do not. A variable that cannot be copied counts as no.
    bool firstCharIsYes(const char* name)
    {
        char buff[64] = {0};
        if (!Utils::copyEnvVar(name, buff, sizeof(buff)))
        {
            return false;
        }
        return buff[0] == 'y' || buff[0] == 'Y';
    }

    std::string replaceAll(std::string s, const std::string& what, const std::string& with)
    {
        size_t pos = 0;
        // An empty search text would match at each position without end, so it leaves the string
        // as it is.
        while (!what.empty() && (pos = s.find(what, pos)) != std::string::npos)
        {
            s.replace(pos, what.size(), with);
            // Skips the text just inserted. Without this, an id that itself contains "${id}" would
            // be found and replaced again forever.
            pos += with.size();
        }
        return s;
    }
}

// The components receive *this or the queue while this object is still being built, and the
// configuration is copied only in the body. Their constructors must therefore not read settings;
// that has to wait for their start calls.
Kestrix::Kestrix(const ConfigurationObjects::KestrixServer* pConfig)
    : _bases(),
      _tls(*this),
      _restrictions(*this),
      _connections(&_te),
      _reflectors(*this, &_te),
      _routingMap(*this, &_te),
      _registrations(*this),
      _forwarding(*this),
      _peerLinks(*this, &_te),
      _peerSubscriptions(*this),
      _loopDetection(*this),
      _roundtrips(*this),
      _peeringSource(*this),
      _udpMedia(*this),
      _statusReport(*this),
      _linkGraph(*this),
      _routeMap(*this),
      _streamStatsExport(*this),
      _consoleViews(*this),
      _accept(*this),
      _housekeeping(*this),
      _discovery(_te)
{
    // The configuration is a copy, so the defaults and corrections written during the start never
    // reach the caller's object. With a null pointer the built-in defaults stay in force.
    if (pConfig != nullptr)
    {
        _configuration = *pConfig;
    }
    g_thisKestrix = this;
}

Kestrix::~Kestrix()
{
    // Does nothing if the node never ran or has already stopped, which is why the TLS clean-up is
    // repeated below for those cases.
    stop();
    _tls.cleanupCrypto();
    _tls.clearCasAndCrls();
    // compare_exchange_strong overwrites its first argument when the comparison fails, so it needs
    // a local variable rather than "this". If a newer instance has taken over the global pointer,
    // it is left alone.
    Kestrix* me = this;
    g_thisKestrix.compare_exchange_strong(me, nullptr);
}

bool Kestrix::onPacketReceiverConnected(uintptr_t /*ctx*/)
{
    LOG_D(TAG, "onPacketReceiverConnected");
    return true;
}

bool Kestrix::onPacketReceiverConnectFailed(uintptr_t /*ctx*/)
{
    LOG_E(TAG, "onPacketReceiverConnectFailed");
    return true;
}

bool Kestrix::onPacketReceiverDisconnected(uintptr_t /*ctx*/)
{
    LOG_D(TAG, "onPacketReceiverDisconnected");
    return true;
}

bool Kestrix::onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb)
{
    return _reflectors.onPacketReceived(ctx, pRb);
}

ReferencedBuffer* Kestrix::onPacketReceiverAllocateReferencedBuffer(uintptr_t /*ctx*/, const uint8_t* bytes,
                                                                   size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}

// Serves the advertiser, which gets this object as its packet allocator. Only blob packets are
// pooled here; for other types the caller gets null and must be ready for it.
IPooledPacket* Kestrix::allocatePooledPacket(IPooledPacket::PooledPacketType_t type)
{
    if (type == IPooledPacket::blob)
    {
        return allocateBlobPacket();
    }
    return nullptr;
}

BlobPacket* Kestrix::allocateBlobPacket()
{
    return static_cast<BlobPacket*>(_blobPacketPool.allocatePooledObject());
}

void Kestrix::onExternalHealthCheck()
{
    _counters.healthChecks++;
}

bool Kestrix::onRegisterStream(uint64_t connectionId, uint32_t txn, const char* leafId, const char* deviceId,
                               const char* nodeId, const char* streamId, uint16_t remoteToken, const char* mcRxAddr,
                               int mcRxPort, const char* mcTxAddr, int mcTxPort, bool forwardToUnicastMesh,
                               uint32_t securityLevel)
{
    return _registrations.onRegisterStream(connectionId, txn, leafId, deviceId, nodeId, streamId, remoteToken,
                                           mcRxAddr, mcRxPort, mcTxAddr, mcTxPort, forwardToUnicastMesh,
                                           securityLevel);
}

bool Kestrix::onUnregisterStream(uint64_t connectionId, uint32_t txn, uint16_t streamToken)
{
    return _registrations.onUnregisterStream(connectionId, txn, streamToken);
}

bool Kestrix::onForwardStreamMessage(ForwardingSource_t src, uint64_t connectionId, RefPtr<ReferencedBuffer> rb,
                                     bool sourceIsPeer, bool sourceIsMeshLeaf, uint64_t srcMeshId)
{
    return _forwarding.onForwardStreamMessage(src, connectionId, std::move(rb), sourceIsPeer, sourceIsMeshLeaf,
                                              srcMeshId);
}

bool Kestrix::onApiMessage(uint64_t /*connectionId*/, std::unique_ptr<ProtocolUtils::InboundMessage> /*msg*/)
{
    return true;
}

// The message is owned by its unique_ptr and is moved on, so nothing here may touch msg after the
// call. The same holds for the other peer requests below.
bool Kestrix::onPeerBlockStreamsRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg)
{
    return _peerSubscriptions.onPeerBlockStreamsRequest(connectionId, std::move(msg));
}

bool Kestrix::onPeerUnblockStreamsRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg)
{
    return _peerSubscriptions.onPeerUnblockStreamsRequest(connectionId, std::move(msg));
}

bool Kestrix::onPeerSubscriptionRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg)
{
    return _peerSubscriptions.onPeerSubscriptionRequest(connectionId, std::move(msg));
}

bool Kestrix::onPeerUnsubscriptionRequest(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg)
{
    return _peerSubscriptions.onPeerUnsubscriptionRequest(connectionId, std::move(msg));
}

bool Kestrix::onPeerLoopDetectionCheck(uint64_t connectionId, std::unique_ptr<ProtocolUtils::InboundMessage> msg)
{
    return _loopDetection.onPeerLoopDetectionCheck(connectionId, std::move(msg));
}

bool Kestrix::onRoundtrip(uint64_t connectionId, uint32_t txn, uint64_t clientTs, uint64_t ioRxTsNs)
{
    return _roundtrips.onRoundtrip(connectionId, txn, clientTs, ioRxTsNs);
}

bool Kestrix::onRoundtripResponse(uint64_t connectionId, uint32_t rtMs, uint32_t rtRating)
{
    return _roundtrips.onRoundtripResponse(connectionId, rtMs, rtRating);
}

bool Kestrix::onPeerHello(uint64_t connectionId, uint32_t txn, const char* peerId, const char* meshName,
                          uint64_t domainId)
{
    return _peerLinks.onPeerHello(connectionId, txn, peerId, meshName, domainId);
}

bool Kestrix::onPeerHelloResponse(uint64_t connectionId, uint32_t txn, const char* peerId, const char* meshName,
                                  uint64_t domainId)
{
    return _peerLinks.onPeerHelloResponse(connectionId, txn, peerId, meshName, domainId);
}

void Kestrix::sendServerMediaStreamingInfo(uint64_t connectionId)
{
    _udpMedia.sendServerMediaStreamingInfo(connectionId);
}

void Kestrix::onConnectionClosed(uint64_t id)
{
    _peerLinks.onConnectionClosed(id);
}

void Kestrix::onInboundPeerConnectionEstablished(uint64_t id)
{
    _peerLinks.onInboundPeerConnectionEstablished(id);
}

void Kestrix::onInboundPeerConnectionLost(uint64_t id)
{
    _peerLinks.onInboundPeerConnectionLost(id);
}

void Kestrix::onOutboundPeerConnectionEstablished(uint64_t id)
{
    _peerLinks.onOutboundPeerConnectionEstablished(id);
}

void Kestrix::onOutboundPeerConnectionLost(uint64_t id)
{
    _peerLinks.onOutboundPeerConnectionLost(id);
}

// Returns before the test has run: the work is queued on the main queue, which also owns the media
// socket that test 4 closes. Test 5 is a toggle, so sending it twice restores the earlier state.
// Since the flag is read and flipped in a queue task, two such requests do not interleave.
void Kestrix::devTest(int test)
{
    if (!_te.submit("devTest", [this, test]() {
            LOG_D(TAG, "devTest(%d)", test);
            switch (test)
            {
                case 1:
                case 2:
                case 3:
                    break;
                case 4:
                    LOG_I(TAG, "devTest(%d): closing socket", test);
                    _udpMedia.closeUdpStreamingSocketForTest();
                    break;
                case 5:
                    if (g_ignoreUdpTraffic.load())
                    {
                        LOG_I(TAG, "devTest(%d): will accept udp traffic", test);
                        g_ignoreUdpTraffic = false;
                    }
                    else
                    {
                        LOG_I(TAG, "devTest(%d): will ignore udp traffic", test);
                        g_ignoreUdpTraffic = true;
                    }
                    break;
                default:
                    LOG_F(TAG, "devTest(%d) undefined", test);
                    break;
            }
        }))
    {
        LOG_F(TAG, "TaskExecutor enqueue failure for devTest()");
    }
}

void Kestrix::resetStats()
{
    _statusReport.resetStats();
    _counters.reset();
}

void Kestrix::initializeQueueCounters()
{
    _te.clearCounters();
    // Gives each operation class from qocConnection to qocInfrastructure a counter at zero. The
    // loop relies on those enum values being contiguous, so a new class must lie between the two
    // ends to be included.
    for (uint32_t c = qocConnection; c <= qocInfrastructure; c++)
    {
        _te.setCounter(c, 0);
    }
}

// Runs the steps in table order and ends at the first one that returns false. A step whose trouble
// should not keep the relay from running logs it and returns true. Calling start() on a running
// node changes nothing and succeeds.
bool Kestrix::start()
{
    if (_running)
    {
        return true;
    }
    typedef bool (Kestrix::*Step_t)();
    // The order matters. Limits get their defaults before startListener reads the backlog, and
    // startQueues must precede the steps that wait on the main queue. startListener starts the
    // event bases, from which advertising then takes one.
    static const Step_t STEPS[] = {
        &Kestrix::startDomains,
        &Kestrix::applyTuningDefaults,
        &Kestrix::startUdpStreamingKeys,
        &Kestrix::startTlsIdentities,
        &Kestrix::resetRoutingAndReports,
        &Kestrix::applyLimitDefaults,
        &Kestrix::checkMulticastRestrictions,
        &Kestrix::checkGroupRestrictions,
        &Kestrix::startQueues,
        &Kestrix::applyConfiguredPeering,
        &Kestrix::startListener,
        &Kestrix::openUdpStreamingSocket,
        &Kestrix::startExternalHealthCheckResponder,
        &Kestrix::startAdvertising,
        &Kestrix::startDiscovery,
        &Kestrix::checkIgmpSnooping,
        &Kestrix::startMainTimer,
        &Kestrix::startPeeringSource,
        &Kestrix::wireStaticReflectors,
        &Kestrix::startConfigurationCheckSignal,
        &Kestrix::startStreamStatsExport,
    };
    for (Step_t step : STEPS)
    {
        if (!(this->*step)())
        {
            // A failed start leaves nothing running and no TLS context behind.
            stop();
            // stop() returns at once while _running is false, and that is so for a failure in any
            // step up to startQueues. This call releases the TLS contexts in those cases; after a
            // later failure it only repeats what stop() did.
            _tls.cleanupCrypto();
            return false;
        }
    }
    return true;
}

bool Kestrix::startDomains()
{
    _restrictions.startDomains();
    return true;
}

// Replaces a value only if it equals invalidValue. The callers pass 0 for that, so a configured 0
// means "not set" and cannot be used to ask for a limit of zero.
void Kestrix::checkAndDefaultTuningValue(const char* nm, uint32_t* var, uint32_t invalidValue, uint32_t defaultValue)
{
    if (*var == invalidValue)
    {
        *var = defaultValue;
        LOG_D(TAG, "assigning default %u to %s", defaultValue, nm);
    }
}

bool Kestrix::applyTuningDefaults()
{
    auto& t = _configuration.tuning;
    checkAndDefaultTuningValue("maxPooledRtpMb", &t.maxPooledRtpMb, 0, 64);
    checkAndDefaultTuningValue("maxActiveRtpObjects", &t.maxActiveRtpObjects, 0, 8192);
    checkAndDefaultTuningValue("maxPooledBlobMb", &t.maxPooledBlobMb, 0, 64);
    checkAndDefaultTuningValue("maxActiveBlobObjects", &t.maxActiveBlobObjects, 0, 8192);
    checkAndDefaultTuningValue("maxPooledBufferMb", &t.maxPooledBufferMb, 0, 64);
    checkAndDefaultTuningValue("maxActiveBufferObjects", &t.maxActiveBufferObjects, 0, 8192);
    t.maxPooledRtpObjects = 0;
    t.maxPooledBlobObjects = 0;
    t.maxPooledBufferObjects = 0;
    // The cast comes before the multiplication so that it is done in size_t. The default of 64
    // gives 67108864 bytes; 4096 would give 4294967296, which no longer fits in 32 bits.
    _bufferPool.setMaxPooledBytes(static_cast<size_t>(t.maxPooledBufferMb) * 1048576);
    _bufferPool.setMaxPooledObjects(t.maxPooledBufferObjects);
    _bufferPool.setMaxActiveObjects(t.maxActiveBufferObjects);
    return true;
}

// The encrypted UDP media keys of this run; without keys the path stays off and the start goes on.
bool Kestrix::startUdpStreamingKeys()
{
    _udpMedia.configureKeys(_configuration.udpStreaming, _configuration.ipFamily);
    return true;
}

bool Kestrix::startTlsIdentities()
{
    // The peer method is set up only if startTls() succeeded, because && skips the second call
    // after a failure.
    return _tls.startTls() && _tls.startPeerMethod();
}

bool Kestrix::resetRoutingAndReports()
{
    _routingMap.seedTokens(Crypto::random16());
    _statusReport.start();
    _linkGraph.start();
    _routeMap.start();
    checkReportSettings();
    return true;
}

// Repairs report settings instead of failing the start. A report without a file name is switched
// off, and only one that has a name gets its interval checked: an interval of 0 or -5 becomes 1
// second. The changes go into _configuration, so later readers see the corrected values.
void Kestrix::checkReportSettings()
{
    auto& sr = _configuration.statusReport;
    if (sr.enabled)
    {
        if (sr.fileName.empty())
        {
            sr.enabled = false;
            LOG_W(TAG, "status reporting disable due to no file name provided");
        }
        else if (sr.intervalSecs <= 0)
        {
            sr.intervalSecs = 1;
            LOG_W(TAG, "status reporting intervalSecs forced to %d seconds", 1);
        }
    }
    auto& lg = _configuration.linkGraph;
    if (lg.enabled)
    {
        if (lg.fileName.empty())
        {
            lg.enabled = false;
            LOG_W(TAG, "link graph reporting disable due to no file name provided");
        }
        else if (lg.minRefreshSecs <= 0)
        {
            lg.minRefreshSecs = 1;
            LOG_W(TAG, "link graph reporting minRefreshSecs forced to %d seconds", 1);
        }
    }
    auto& rm = _configuration.routeMap;
    if (rm.enabled)
    {
        if (rm.fileName.empty())
        {
            rm.enabled = false;
            LOG_W(TAG, "route map reporting disable due to no file name provided");
        }
        else if (rm.minRefreshSecs <= 0)
        {
            rm.minRefreshSecs = 1;
            LOG_W(TAG, "route map reporting minRefreshSecs forced to %d seconds", 1);
        }
    }
}

bool Kestrix::applyLimitDefaults()
{
    auto& lim = _configuration.limits;
    // Zero counts as missing for both limits, so neither can be configured as 0. The backlog set
    // here is the one startListener hands to listen().
    if (lim.denyNewConnectionCpuThreshold == 0)
    {
        lim.denyNewConnectionCpuThreshold = 75;
        LOG_W(TAG, "no denyNewConnectionCpuThreshold provided - defaulting to %u", 75u);
    }
    if (lim.maxInboundBacklog == 0)
    {
        lim.maxInboundBacklog = 64;
        LOG_W(TAG, "no maxInboundBacklog provided - defaulting to %u", 64u);
    }
    return true;
}

bool Kestrix::checkMulticastRestrictions()
{
    auto& mr = _configuration.multicastRestrictions;
    if (mr.type > 2)
    {
        LOG_F(TAG, "unsupported multicast restriction type %d - cannot continue operation", (int)mr.type);
        return false;
    }
    // A list without a type is refused because nothing says whether its entries are to be allowed
    // or denied.
    if (mr.type == ConfigurationObjects::rtUndefined && !mr.elements.empty())
    {
        LOG_F(TAG, "a multicast restriction list was provided but with no type - cannot continue operation");
        return false;
    }
    // An empty whitelist is legal here and blocks all multicast, so it only earns a warning. For
    // groups the same setting ends the start.
    if (mr.type == ConfigurationObjects::rtWhitelist && mr.elements.empty())
    {
        LOG_W(TAG, "multicastRestrictions is set to whitelist but none specified - no multicasts will be allowed");
    }
    return true;
}

bool Kestrix::checkGroupRestrictions()
{
    auto& gr = _configuration.groupRestrictions;
    if (gr.type > 2)
    {
        LOG_F(TAG, "unsupported group restriction type %d - cannot continue operation", (int)gr.type);
        return false;
    }
    if (gr.type == ConfigurationObjects::rtUndefined && !gr.elements.empty())
    {
        LOG_F(TAG, "a group restriction list was provided but with no type - cannot continue operation");
        return false;
    }
    // Unlike an empty multicast whitelist, this one is fatal.
    if (gr.type == ConfigurationObjects::rtWhitelist && gr.elements.empty())
    {
        LOG_F(TAG, "groupIdRestrictions is set to whitelist but none specified - cannot continue operation");
        return false;
    }
    if (!_restrictions.validateExtendedGroupRestrictions() || !_restrictions.setupStreamIdPrivacySalt())
    {
        return false;
    }
    // Entries are brought to upper case before they are loaded, and wireStaticReflectors does the
    // same to reflector ids. An entry "ab01" and a reflector id "Ab01" thus both become "AB01"
    // before the group check.
    for (std::string& e : gr.elements)
    {
        e = Restrictions::upperCased(e);
    }
    _restrictions.loadGroupRestrictions(gr.elements);
    return true;
}

bool Kestrix::startQueues()
{
    initializeQueueCounters();
    _te.allocateOpsBuckets(OPS_BUCKET_COUNT);
    _te.setTrackFunctionCounts(firstCharIsYes("SONVEK_TRACK_TE_FUNCTION_COUNTS"));
    char buff[64] = {0};
    // The screen is cleared whenever the variable can be copied, whatever its value. Only a value
    // starting with y or Y also turns the statistics on, so "n" clears the screen and shows none.
    if (Utils::copyEnvVar("SONVEK_SHOW_STATS_IN_HOUSEKEEPING", buff, sizeof(buff)))
    {
        if (system("clear") != 0)
        {
            printf("system('clear') failed\n");
        }
        g_showStatsInHousekeeping = (buff[0] == 'y' || buff[0] == 'Y');
    }
    _te.setName("kxMainQ");
    // Only 2 to 999 is accepted; with 0, 1 or 1000 the queue keeps its own bias. Reading the value
    // back afterwards makes the configuration show what is really in use.
    if (_configuration.normalTaskQueueBias >= 2 && _configuration.normalTaskQueueBias <= 999)
    {
        _te.setNormalQueueExecutionBias(_configuration.normalTaskQueueBias);
    }
    _configuration.normalTaskQueueBias = _te.getNormalQueueExecutionBias();
    _te.start(TaskExecutor::DT_HIGHEST);
    _reportFiles.allowCommands();
    _cmdAndReportingTe.setName("cmdAndReporting");
    _cmdAndReportingTe.enableSubmissions();
    _cmdAndReportingTe.start(TaskExecutor::DT_NORMAL);
    _processMonitor.start();
    startWatchdog();
    // libevent must be told to use pthread locks before an event base is created, or that base
    // gets no locking. It therefore has to stay ahead of startListener, which starts the bases.
    evthread_use_pthreads();
    // Set in the middle of the start on purpose: from here on queues are running, so a later step
    // that fails needs stop() to do its full work.
    _running = true;
    return true;
}

void Kestrix::startWatchdog()
{
    // A process halted at a breakpoint looks like a stuck queue, so the watchdog stays off under a
    // debugger. The slow execution threshold below is set in each case, with or without a
    // watchdog.
    if (Utils::isDebuggerPresent())
    {
        LOG_W(TAG, "watchdog has been disabled due to this process being debugged");
    }
    else if (_configuration.watchdog.enabled)
    {
        _te.startWatchdog(&_configuration.watchdog);
    }
    else
    {
        LOG_W(TAG, "watchdog has been disabled in configuration");
    }
    _te.setSlowExecutionThresholdMs(static_cast<uint64_t>(_configuration.watchdog.slowExecutionThresholdMs));
}

// The peers the configuration itself names; the routing queue owns the trackers from the start.
bool Kestrix::applyConfiguredPeering()
{
    _te.submitAndWait("applyConfiguredPeering",
                      [this]() { _peerLinks.processPeeringConfiguration(_configuration.peeringConfiguration); });
    return true;
}

bool Kestrix::startListener()
{
    using KS = ConfigurationObjects::KestrixServer;
    // sockaddr_storage is large enough for either address family; ssLen records which one was
    // filled in. The address starts as "any" and is narrowed further down if an interface is
    // named.
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t ssLen = 0;
    const bool v6 = (_configuration.ipFamily == KS::ifIp6);
    if (v6)
    {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(_configuration.listenPort));
        if (!_configuration.interfaceName.empty())
        {
            // A link-local IPv6 address is only meaningful together with its interface, which the
            // scope id supplies.
            a->sin6_scope_id = if_nametoindex(_configuration.interfaceName.c_str());
        }
        ssLen = sizeof(sockaddr_in6);
    }
    else
    {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(_configuration.listenPort));
        ssLen = sizeof(sockaddr_in);
    }
    // Only the address is replaced here; port, family and scope id stay as set above. inet_pton
    // returns 1 only for a valid address, so an unparsable one fails just like an interface
    // without an address. This happens before the event bases start.
    if (!_configuration.interfaceName.empty())
    {
        std::string ip;
        if (!Utils::getFirstIpForNicByName(_configuration.interfaceName.c_str(), v6 ? AF_INET6 : AF_INET, ip) ||
            inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(),
                      v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                         : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr)) != 1)
        {
            LOG_W(TAG, "getFirstIpForNicByName('%s') failed, errno=%d", _configuration.interfaceName.c_str(), errno);
            return false;
        }
    }

    if (!_bases.start_bases(_configuration.ioPools))
    {
        LOG_F(TAG, "Couldn't open event base");
        return false;
    }
    event_base* listenerBase = _bases.assignBase();
    _bases.startResolver();
    if (!_accept.listen(listenerBase, reinterpret_cast<sockaddr*>(&ss), ssLen,
                        static_cast<int>(_configuration.limits.maxInboundBacklog)))
    {
        return false;
    }
    // Said only once the port is bound: a bind that fails must not read as a listening relay.
    LOG_I(TAG, "kestrix '%s' (%s) listening on %s TCP port %d with %d i/o pools", _configuration.id.c_str(),
          _configuration.domainName.c_str(), v6 ? "ipv6" : "ipv4", _configuration.listenPort, _configuration.ioPools);
    return true;
}

// The media socket is the routing queue's from the start; the start does not look at the result.
bool Kestrix::openUdpStreamingSocket()
{
    _te.submitAndWait("openUdpStreamingSocket", [this]() { _udpMedia.openUdpStreamingSocket(); });
    return true;
}

bool Kestrix::startExternalHealthCheckResponder()
{
    const auto& hc = _configuration.externalHealthCheckResponder;
    // Port 0 means that no responder is wanted. If one is wanted but cannot start, it is dropped
    // again and the relay runs on without it.
    if (hc.listenPort == 0)
    {
        return true;
    }
    _ehcr.reset(new ExternalHealthCheckResponder(hc.listenPort, hc.immediateClose, this));
    if (!_ehcr->start())
    {
        LOG_E(TAG, "failed to start the external health check responder on port %d", hc.listenPort);
        stopExternalHealthCheckResponder();
    }
    return true;
}

void Kestrix::stopExternalHealthCheckResponder()
{
    if (_ehcr)
    {
        _ehcr->stop();
        _ehcr.reset();
    }
}

bool Kestrix::startAdvertising()
{
    if (!_configuration.advertising.enabled)
    {
        return true;
    }
    auto& adv = _configuration.advertising;
    if (adv.hostName.empty()) adv.hostName = Utils::getHostName();
    // By default the advertised port is the listening port. These defaults are written into the
    // configuration copy, not just passed to the advertiser.
    if (adv.port <= 0) adv.port = _configuration.listenPort;
    // The relay's multicast, then its listening interface; the advertiser picks one when both are empty.
    if (adv.interfaceName.empty())
        adv.interfaceName = !_configuration.multicastInterfaceName.empty() ? _configuration.multicastInterfaceName
                                                                           : _configuration.interfaceName;
    _mdnsManager = RefPtr<MdnsManager>(new MdnsManager());
    _mdnsManager->setPooledPacketAllocator(this);
    _mdnsManager->setEventBase(EventUdpDriver::forBase(_bases.assignBase()));
    _mdnsManager->setHostName(adv.hostName.c_str());
    _mdnsManager->setServiceName(adv.serviceName.c_str());
    _mdnsManager->setServiceInterfaceName(adv.interfaceName.c_str());
    _mdnsManager->setServicePort(adv.port);
    // A missing or negative ttl is passed on as 0; the check also keeps a negative number from
    // turning into a huge unsigned one.
    _mdnsManager->setServiceTtl(adv.ttl > 0 ? static_cast<uint32_t>(adv.ttl) : 0);
    _mdnsManager->addTxtRecord("ver", VERSION_TEXT);
    // Adds one record per CA certificate under the same key, so a node with two CAs announces two
    // cfsha1 entries. The domain key is repeated below in the same way for extra domains. All
    // records are added before start().
    for (X509* c : _tls.caCertificates())
    {
        std::string fp = Crypto::getCertificateFingerprint(c, ":");
        if (!fp.empty()) _mdnsManager->addTxtRecord("cfsha1", fp.c_str());
    }
    if (!_configuration.domainName.empty()) _mdnsManager->addTxtRecord("domain", _configuration.domainName.c_str());
    for (const std::string& d : _configuration.extraDomains)
    {
        if (!d.empty()) _mdnsManager->addTxtRecord("domain", d.c_str());
    }
    _mdnsManager->start();
    return true;
}

bool Kestrix::startDiscovery()
{
    _discovery.start(this, _configuration, VERSION_TEXT);
    return true;
}

bool Kestrix::checkIgmpSnooping()
{
    if (_configuration.igmpSnooping.enabled)
    {
        LOG_F(TAG, "igmpSnooping has been enabled but is not available on this platform");
        // The listener and queues are already up at this point, so this failure takes them down
        // again through stop().
        return false;
    }
    return true;
}

bool Kestrix::startMainTimer()
{
    _housekeeping.start();
    return true;
}

bool Kestrix::startPeeringSource()
{
    const bool haveFile = !_configuration.peeringConfigurationFileName.empty();
    const bool haveCmd = !_configuration.peeringConfigurationFileCommand.empty();
    if (haveFile && haveCmd)
    {
        LOG_F(TAG, "cannot specify peeringConfigurationFileName AND peeringConfigurationFileCommand");
        return false;
    }
    if (!haveFile && !haveCmd)
    {
        return true;
    }
    // A reference, so the corrected interval also lands in the configuration. A negative value
    // becomes 60, values from 1 to 29 are kept with a warning, and 0 is passed on unchanged.
    int& secs = _configuration.peeringConfigurationFileCheckSecs;
    if (secs < 0)
    {
        secs = 60;
        LOG_I(TAG, "setting peeringConfigurationFileCheckSecs to %d seconds", secs);
    }
    else if (secs >= 1 && secs <= 29)
    {
        LOG_W(TAG, "peeringConfigurationFileCheckSecs of %d seconds may cause excessive I/O", secs);
    }
    // A leading "@" tells a command from a file name in the single source string: the command
    // "getpeers" is passed as "@getpeers".
    std::string source = haveFile ? _configuration.peeringConfigurationFileName
                                  : "@" + _configuration.peeringConfigurationFileCommand;
    _peeringSource.startPeeringSource(source, secs);
    return true;
}

// The routing queue wires them: links may already be registering streams beside it.
bool Kestrix::wireStaticReflectors()
{
    if (_configuration.staticReflectors.empty())
    {
        return true;
    }
    if (!_configuration.allowMulticastForwarding)
    {
        LOG_F(TAG, "static multicast reflectors have been defined but 'allowMulticastForwarding' is false");
        return false;
    }
    // Runs before the queue task, so the group check and the routing map both see the upper-case
    // id.
    for (ConfigurationObjects::KestrixReflector& r : _configuration.staticReflectors)
    {
        r.id = Restrictions::upperCased(r.id);
    }
    _te.submitAndWait("wireStaticReflectors", [this]() {
        for (ConfigurationObjects::KestrixReflector& r : _configuration.staticReflectors)
        {
            // A reflector that the restrictions forbid is logged and skipped; the others are still
            // wired and the start goes on. Only reflectors configured while multicast forwarding
            // is off make the start fail.
            if (!_restrictions.isGroupAllowed(r.id.c_str()))
            {
                LOG_E(TAG, "cannot setup static reflector %s @ %s:%i/%s:%d - locally restricted", r.id.c_str(),
                      r.rx.address.c_str(), r.rx.port, r.tx.address.c_str(), r.tx.port);
            }
            else if (!_restrictions.isMulticastReflectionAllowed(r.rx.address.c_str(), r.rx.port,
                                                                 r.tx.address.c_str(), r.tx.port))
            {
                LOG_E(TAG, "cannot setup static reflector %s @ %s:%i/%s:%d - multicast not allowed", r.id.c_str(),
                      r.rx.address.c_str(), r.rx.port, r.tx.address.c_str(), r.tx.port);
            }
            else
            {
                LOG_D(TAG, "wiring-up static reflector %s @ %s:%i/%s:%d", r.id.c_str(), r.rx.address.c_str(),
                      r.rx.port, r.tx.address.c_str(), r.tx.port);
                RoutingMap::SendSubscriptionToPeersType_t type = RoutingMap::subNone;
                _routingMap.wireUpRegistration(r.id.c_str(), true, nullptr, &type, r.rx.address.c_str(), r.rx.port,
                                               r.tx.address.c_str(), r.tx.port, 0, r.multicastInterfaceName.c_str(),
                                               &r.additionalTx, r.directionRestriction);
            }
        }
    });
    return true;
}

bool Kestrix::startConfigurationCheckSignal()
{
    if (_configuration.configurationCheckSignalName.empty())
    {
        LOG_W(TAG, "no configurationCheckSignalName provided - signalled change will not be supported");
        return true;
    }
    // The node id goes in first, then environment placeholders are resolved in the result. With
    // the id "n1", the name "kx.${id}" becomes "kx.n1", which lets several nodes on one host have
    // separate signals.
    std::string name = replaceAll(_configuration.configurationCheckSignalName, "${id}", _configuration.id);
    name = Utils::replaceEnvPlaceHolders(name.c_str());
    LOG_I(TAG, "configuration check semaphore name is '%s'", name.c_str());
    // The lambda captures nothing, so it can serve as a plain callback, and reaches the peering
    // source through the context pointer. The pointer passed must stay a PeeringSource*, since the
    // cast cannot check it.
    if (!_checkConfigurationSignalListener.start(
            name.c_str(), [](const void* ctx) { static_cast<const PeeringSource*>(ctx)->wakeUp(); }, &_peeringSource))
    {
        LOG_E(TAG, "failed to start the configuration signal listener with a name of '%s'", name.c_str());
    }
    return true;
}

bool Kestrix::startStreamStatsExport()
{
    _streamStatsExport.startStreamStatsExportTimer();
    return true;
}

// The routing state's own queue takes it down: the links' events may still be arriving.
void Kestrix::stopRoutingOnQueue()
{
    // Without a running queue there is nobody to execute the task, and the whole routing teardown
    // is skipped.
    if (!_te.getIsRunning())
    {
        return;
    }
    _te.submitAndWait("closeOutboundConnections", [this]() { _peerLinks.closeOutboundConnections(); });
    _accept.close();
    _housekeeping.cleanupStreams();
    _housekeeping.cleanupConnections();
}

// A report command may run for 15 s, longer than a stop may take: it is ended, not waited for.
void Kestrix::drainReportingQueue()
{
    // Commands are cancelled and submissions closed before the wait, so the queue can only shrink
    // and the loop comes to an end. It looks again every 100 ms.
    _reportFiles.cancelCommands();
    _cmdAndReportingTe.disableSubmissions();
    while (_cmdAndReportingTe.hasOpExecuting() || _cmdAndReportingTe.hasPendingTasks())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    _cmdAndReportingTe.stop();
}

// Must not be called from a task on the reporting queue: drainReportingQueue() waits until that
// queue has nothing executing, and would wait for its own caller.
void Kestrix::stop()
{
    if (!_running)
    {
        return;
    }
    LOG_D(TAG, "stopping...");
    // Cleared first, so a later call, such as the one in the destructor, returns at once.
    _running = false;

    _housekeeping.stop();
    _peeringSource.stop();
    if (_mdnsManager)
    {
        // A housekeeping pass still queued uses the advertiser on the main queue: it is taken away
        // there, so that no pass finds it stopping or gone.
        RefPtr<MdnsManager> mdns;
        auto takeAdvertiser = [this, &mdns]() { mdns = std::move(_mdnsManager); };
        // The advertiser is taken directly if the queue is not running, if this already is the
        // queue's thread, where waiting for a queued task would block forever, or if the
        // submission fails. It is then stopped through the local pointer, outside the queue task.
        if (!_te.getIsRunning() || _te.isCurrentThread() || !_te.submitAndWait("stopAdvertising", takeAdvertiser))
            takeAdvertiser();
        if (mdns)
            mdns->stop();
    }
    // Queued datagrams and housekeeping passes use discovery on the main queue: it stops there too.
    auto stopDiscovery = [this]() { _discovery.stop(); };
    if (!_te.getIsRunning() || _te.isCurrentThread() || !_te.submitAndWait("stopDiscovery", stopDiscovery))
        stopDiscovery();
    stopExternalHealthCheckResponder();
    stopRoutingOnQueue();

    _processMonitor.stop();
    _te.stopWatchdog();
    _bases.stopResolver();
    _streamStatsExport.stopStreamStatsExportTimer();

    // Outboxes left by a routing queue that was not running at the stop go before their bases.
    _forwarding.freeOutboxes();
    // The loops end first so that no loop is still dispatching the media socket's event when it is
    // freed. The event in turn must go before its base, because libevent events refer to the base
    // they were made with.
    _bases.end_loops();
    _udpMedia.freeSocketEvent();
    _bases.free_bases();
    _tls.cleanupCrypto();

    drainReportingQueue();
    if (_te.getIsRunning())
    {
        // Peers are cleaned up on the main queue, so this has to come before the queue itself is
        // stopped.
        _te.submitAndWait("cleanupPeers", [this]() { _peerLinks.cleanupPeers(); });
    }
    _te.stop();

    // Certificates, pooled packets and media streaming are released only after the main queue has
    // been stopped, since its tasks work with them.
    _tls.clearCasAndCrls();
    _blobPacketPool.clear();
    _udpMedia.stopUdpStreaming();
    _checkConfigurationSignalListener.stop();
    LOG_D(TAG, "stopped");
}
