#include "Kestrix.h"

#include "Crypto.h"
#include "Log.h"
#include "MdnsManager.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsNet.h"
#include "UtilsText.h"

#include <event2/dns.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<Kestrix*> g_thisKestrix{nullptr};
std::atomic<bool> g_showStatsInHousekeeping{false};
evdns_base* Kestrix::_dnsBase = nullptr;

namespace
{
    const char* const TAG = "Kestrix";
    const char* const VERSION_TEXT = "0.1.0";

    bool firstCharIsYes(const char* name)
    {
        char buff[64] = {0};
        if (!Utils::copyEnvVar(name, buff, sizeof(buff)))
        {
            return false;
        }
        return buff[0] == 'y' || buff[0] == 'Y';
    }

    std::string upperCased(const char* s)
    {
        std::string rc(s ? s : "");
        for (char& c : rc)
        {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        return rc;
    }

    std::string replaceAll(std::string s, const std::string& what, const std::string& with)
    {
        size_t pos = 0;
        while (!what.empty() && (pos = s.find(what, pos)) != std::string::npos)
        {
            s.replace(pos, what.size(), with);
            pos += with.size();
        }
        return s;
    }
}

Kestrix::Kestrix(const ConfigurationObjects::KestrixServer* pConfig)
{
    if (pConfig != nullptr)
    {
        _configuration = *pConfig;
    }
    _bufferPool = new BufferPool();
    _udpStreamingInfo.cryptoType = _configuration.udpStreaming.cryptoType;
    _udpStreamingInfo.socket = -1;
    g_thisKestrix = this;
}

Kestrix::~Kestrix()
{
    stop();
    cleanupCrypto();
    clearCasAndCrls();
    delete _bufferPool;
    _bufferPool = nullptr;
    Kestrix* me = this;
    g_thisKestrix.compare_exchange_strong(me, nullptr);
}

// ---- packet receiver, allocator, health checks -------------------------------------------------------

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

ReferencedBuffer* Kestrix::onPacketReceiverAllocateReferencedBuffer(uintptr_t /*ctx*/, const uint8_t* bytes, size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}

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
    _healthChecks++;
}

// ---- start -------------------------------------------------------------------------------------------

void Kestrix::checkAndDefaultTuningValue(const char* nm, uint32_t* var, uint32_t invalidValue, uint32_t defaultValue)
{
    if (*var == invalidValue)
    {
        *var = defaultValue;
        LOG_D(TAG, "assigning default %u to %s", defaultValue, nm);
    }
}

void Kestrix::initializeQueueCounters()
{
    _te.clearCounters();
    for (uint32_t c = qocConnection; c <= qocInfrastructure; c++)
    {
        _te.setCounter(c, 0);
    }
}

void Kestrix::startWatchdog()
{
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

void Kestrix::stopWatchdog()
{
    _te.stopWatchdog();
}

void Kestrix::startExternalHealthCheckResponder()
{
    if (_configuration.externalHealthCheckResponder.listenPort == 0)
    {
        return;
    }
    _ehcr = new ExternalHealthCheckResponder(_configuration.externalHealthCheckResponder.listenPort,
                                             _configuration.externalHealthCheckResponder.immediateClose, this);
    if (!_ehcr->start())
    {
        LOG_E(TAG, "failed to start the external health check responder on port %d",
              _configuration.externalHealthCheckResponder.listenPort);
        stopExternalHealthCheckResponder();
    }
}

void Kestrix::stopExternalHealthCheckResponder()
{
    if (_ehcr != nullptr)
    {
        _ehcr->stop();
        delete _ehcr;
        _ehcr = nullptr;
    }
}

// The encrypted UDP media keys of this run.
bool Kestrix::startUdpStreamingKeys()
{
    ConfigurationObjects::KestrixUdpStreaming& us = _configuration.udpStreaming;
    stopUdpStreaming();
    _udpStreamingInfo.enabled = false;
    _udpStreamingInfo.activeMasterPwdHex.clear();
    _udpStreamingInfo.keepaliveIntervalSecs = 0;
    _udpStreamingInfo.cryptoType = us.cryptoType;

    if (us.enabled && us.listenPort > 0)
    {
        _udpStreamingInfo.enabled = true;
        if (us.keepaliveIntervalSecs < 5 || us.keepaliveIntervalSecs > 60)
        {
            us.keepaliveIntervalSecs = 15;
            LOG_W(TAG, "udpStreaming.keepaliveIntervalSecs invalid, defaulted to %d", 15);
        }
        _udpStreamingInfo.keepaliveIntervalSecs = us.keepaliveIntervalSecs;
        if (us.ipv6.external.port == 0)
        {
            us.ipv6.external.port = us.listenPort;
        }
        if (_configuration.ipFamily == ConfigurationObjects::KestrixServer::ifIp4 && us.ipv4.enabled)
        {
            if (us.ipv6.enabled)
            {
                us.ipv6.enabled = false;
                LOG_W(TAG, "udpStreaming on ipv6 has been enabled but only listening on ipv4 - disabling ipv6 udp streaming");
            }
            if (us.ipv4.external.port == 0) us.ipv4.external.port = us.listenPort;
        }
        if (_configuration.ipFamily == ConfigurationObjects::KestrixServer::ifIp6 && us.ipv4.enabled &&
            us.ipv4.external.port == 0)
        {
            us.ipv4.external.port = us.listenPort;
        }
        if (!us.ipv4.enabled && !us.ipv6.enabled)
        {
            LOG_W(TAG, "udp streaming enabled but neither ipv4 or ipv6 streaming is enabled - disabling udp streaming");
            _udpStreamingInfo.enabled = false;
        }
    }
    else
    {
        us.enabled = false;
    }
    if (us.cryptoType < 1 || us.cryptoType > 4)
    {
        LOG_W(TAG, "udp streaming crypto not supported - disabling udp streaming");
        _udpStreamingInfo.enabled = false;
    }
    else if (!UdpMediaSessions::isAcceptedCryptoType(us.cryptoType) && _udpStreamingInfo.enabled)
    {
        // ChaCha20 over an IV table starts its key stream again at every repeated table entry.
        LOG_E(TAG, "udp streaming crypto type %d reuses key stream and is refused - disabling udp streaming",
              static_cast<int>(us.cryptoType));
        _udpStreamingInfo.enabled = false;
    }
    if (!_udpStreamingInfo.enabled)
    {
        LOG_W(TAG, "Sonvek client UDP streaming disabled - media streams will not be optimized");
        return true;
    }

    // Every connection gets key material of its own when it is announced; one trial here tells
    // whether keys can be made at all, and without them the media path stays off: media never
    // travels in clear.
    UdpMediaSessions::Announcement_t trial;
    if (!_udpSessions.configure(us.cryptoType) || !_udpSessions.announce(0, trial))
    {
        _udpSessions.clear();
        _udpStreamingInfo.enabled = false;
        LOG_E(TAG, "no encryption for UDP streaming - disabling udp streaming");
        return true;
    }
    std::fill(trial.streamingPwd.begin(), trial.streamingPwd.end(), '\0');
    _udpSessions.clear();
    return true;
}

void Kestrix::stopUdpStreaming()
{
    // The event went with its base.
    _udpStreamingInfo.evEvent = nullptr;
    _udpMediaBase = nullptr;
    _udpStreamingInfo.isAvailable = false;
    if (_udpStreamingInfo.socket >= 0)
    {
        ::close(_udpStreamingInfo.socket);
        _udpStreamingInfo.socket = -1;
    }
    _udpSessions.clear();
    _udpReannounce.clear();
    delete _udpStreamingInfo.encryptor;
    _udpStreamingInfo.encryptor = nullptr;
    delete _udpStreamingInfo.decryptor;
    _udpStreamingInfo.decryptor = nullptr;
    delete[] _udpStreamingInfo.ivField;
    _udpStreamingInfo.ivField = nullptr;
    _udpStreamingInfo.bytesInIvField = 0;
}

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

bool Kestrix::start()
{
    if (_running)
    {
        return true;
    }
    using KS = ConfigurationObjects::KestrixServer;

    {
        std::lock_guard<std::mutex> g(_domainIdMapLock);
        _domainIdMap.clear();
        _lastDomainId = 0;
    }
    _myDomainId = getDomainIdForName(_configuration.domainName.c_str());
    {
        std::lock_guard<std::mutex> g(_allowedOrBlockedDomainsLock);
        _allowedDomains.clear();
        _blockedDomains.clear();
        if (_myDomainId != 0) _allowedDomains.insert(_myDomainId);
        for (const std::string& d : _configuration.allowedDomains)
        {
            uint64_t id = getDomainIdForName(d.c_str());
            if (id != 0) _allowedDomains.insert(id);
        }
        for (const std::string& d : _configuration.blockedDomains)
        {
            uint64_t id = getDomainIdForName(d.c_str());
            if (id != 0) _blockedDomains.insert(id);
        }
    }

    LOG_I(TAG, "kestrix '%s' (%s) listening on %s TCP port %d with %d i/o pools", _configuration.id.c_str(),
          _configuration.domainName.c_str(), _configuration.ipFamily == KS::ifIp6 ? "ipv6" : "ipv4",
          _configuration.listenPort, _configuration.ioPools);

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
    _bufferPool->setMaxPooledBytes(static_cast<size_t>(t.maxPooledBufferMb) * 1048576);
    _bufferPool->setMaxPooledObjects(t.maxPooledBufferObjects);
    _bufferPool->setMaxActiveObjects(t.maxActiveBufferObjects);

    if (!startUdpStreamingKeys())
    {
        return false;
    }

    if (!startTls())
    {
        stop();
        cleanupCrypto();
        return false;
    }

    _tlsPeerMethod = TLS_client_method();
    if (_tlsPeerMethod == nullptr)
    {
        stop();
        cleanupCrypto();
        LOG_F(TAG, "TLSv1_2_client_method() failed");
        return false;
    }

    _nextToken = Crypto::random16();
    _nextStatusReportTs = 0;
    _lastLinkGraphUpdateOperation = 0;
    _lastRouteMapUpdateOperation = 0;
    _linkGraphNeedsUpdating = true;
    _routeMapNeedsUpdating = false;

    checkReportSettings();

    auto& lim = _configuration.limits;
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

    auto& mr = _configuration.multicastRestrictions;
    if (mr.type > 2)
    {
        stop();
        cleanupCrypto();
        LOG_F(TAG, "unsupported multicast restriction type %d - cannot continue operation", (int)mr.type);
        return false;
    }
    if (mr.type == ConfigurationObjects::rtUndefined && !mr.elements.empty())
    {
        stop();
        cleanupCrypto();
        LOG_F(TAG, "a multicast restriction list was provided but with no type - cannot continue operation");
        return false;
    }
    if (mr.type == ConfigurationObjects::rtWhitelist && mr.elements.empty())
    {
        LOG_W(TAG, "multicastRestrictions is set to whitelist but none specified - no multicasts will be allowed");
    }

    auto& gr = _configuration.groupRestrictions;
    const char* groupFailure = nullptr;
    char groupMsg[128];
    if (gr.type > 2)
    {
        snprintf(groupMsg, sizeof(groupMsg), "unsupported group restriction type %d - cannot continue operation",
                 (int)gr.type);
        groupFailure = groupMsg;
    }
    else if (gr.type == ConfigurationObjects::rtUndefined && !gr.elements.empty())
    {
        groupFailure = "a group restriction list was provided but with no type - cannot continue operation";
    }
    else if (gr.type == ConfigurationObjects::rtWhitelist && gr.elements.empty())
    {
        groupFailure = "groupIdRestrictions is set to whitelist but none specified - cannot continue operation";
    }
    if (groupFailure != nullptr || !validateExtendedGroupRestrictions() || !setupStreamIdPrivacySalt())
    {
        if (groupFailure != nullptr) LOG_F(TAG, "%s", groupFailure);
        stop();
        cleanupCrypto();
        return false;
    }
    _groupRestrictionsSet.clear();
    for (std::string& e : gr.elements)
    {
        e = upperCased(e.c_str());
        _groupRestrictionsSet.insert(e);
    }

    processPeeringConfiguration(_configuration.peeringConfiguration);

    initializeQueueCounters();
    _te.allocateOpsBuckets(OPS_BUCKET_COUNT);
    _te.setTrackFunctionCounts(firstCharIsYes("SONVEK_TRACK_TE_FUNCTION_COUNTS"));
    {
        char buff[64] = {0};
        if (Utils::copyEnvVar("SONVEK_SHOW_STATS_IN_HOUSEKEEPING", buff, sizeof(buff)))
        {
            if (system("clear") != 0)
            {
                printf("system('clear') failed\n");
            }
            g_showStatsInHousekeeping = (buff[0] == 'y' || buff[0] == 'Y');
        }
    }
    _te.setName("kxMainQ");
    if (_configuration.normalTaskQueueBias >= 2 && _configuration.normalTaskQueueBias <= 999)
    {
        _te.setNormalQueueExecutionBias(_configuration.normalTaskQueueBias);
    }
    _configuration.normalTaskQueueBias = _te.getNormalQueueExecutionBias();
    _te.start(TaskExecutor::DT_HIGHEST);
    _reportCommandsCancelled = false;
    _cmdAndReportingTe.setName("cmdAndReporting");
    _cmdAndReportingTe.enableSubmissions();
    _cmdAndReportingTe.start(TaskExecutor::DT_NORMAL);
    _processMonitor.start();
    startWatchdog();

    evthread_use_pthreads();
    _running = true;

    // Listen address.
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t ssLen = 0;
    bool v6 = (_configuration.ipFamily == KS::ifIp6);
    if (v6)
    {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(_configuration.listenPort));
        if (!_configuration.interfaceName.empty())
        {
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
    if (!_configuration.interfaceName.empty())
    {
        std::string ip;
        if (!Utils::getFirstIpForNicByName(_configuration.interfaceName.c_str(), v6 ? AF_INET6 : AF_INET, ip) ||
            inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(),
                      v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                         : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr)) != 1)
        {
            int e = errno;
            stop();
            LOG_W(TAG, "getFirstIpForNicByName('%s') failed, errno=%d", _configuration.interfaceName.c_str(), e);
            return false;
        }
    }

    if (!start_bases())
    {
        LOG_F(TAG, "Couldn't open event base");
        stop();
        cleanupCrypto();
        return false;
    }
    event_base* listenerBase = assignBase();
    _dnsBase = evdns_base_new(assignBase(), EVDNS_BASE_INITIALIZE_NAMESERVERS);
    _libEventListener = evconnlistener_new_bind(listenerBase, cb_OnAccept, this,
                                                LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_THREADSAFE,
                                                static_cast<int>(_configuration.limits.maxInboundBacklog),
                                                reinterpret_cast<sockaddr*>(&ss), static_cast<int>(ssLen));
    if (_libEventListener == nullptr)
    {
        int e = errno;
        const char* text = strerror(e);
        LOG_F(TAG, "evconnlistener_new_bind() for port %d failed err=%d (%s)", _configuration.listenPort, e,
              text ? text : "unknown error");
        stop();
        cleanupCrypto();
        return false;
    }

    openUdpStreamingSocket();
    startExternalHealthCheckResponder();

    if (_configuration.advertising.enabled)
    {
        auto& adv = _configuration.advertising;
        if (adv.hostName.empty()) adv.hostName = Utils::getHostName();
        if (adv.port <= 0) adv.port = _configuration.listenPort;
        _mdnsManager = new MdnsManager();
        _mdnsManager->setAllocator(this);
        _mdnsManager->configure(adv.hostName.c_str(), adv.serviceName.c_str(), adv.interfaceName.c_str(), adv.port,
                                adv.ttl);
        _mdnsManager->addTxtRecord("ver", VERSION_TEXT);
        for (X509* c : _caCertificates)
        {
            std::string fp = Crypto::getCertificateFingerprint(c, "");
            if (!fp.empty()) _mdnsManager->addTxtRecord("cfsha1", fp.c_str());
        }
        if (!_configuration.domainName.empty()) _mdnsManager->addTxtRecord("domain", _configuration.domainName.c_str());
        for (const std::string& d : _configuration.extraDomains)
        {
            if (!d.empty()) _mdnsManager->addTxtRecord("domain", d.c_str());
        }
        _mdnsManager->start();
    }

    if (_configuration.igmpSnooping.enabled)
    {
        stop();
        cleanupCrypto();
        LOG_F(TAG, "igmpSnooping has been enabled but is not available on this platform");
        return false;
    }

    _pt.start("mainTimer", timerCallbackHelper, this, 1000);

    bool haveFile = !_configuration.peeringConfigurationFileName.empty();
    bool haveCmd = !_configuration.peeringConfigurationFileCommand.empty();
    if (haveFile && haveCmd)
    {
        stop();
        cleanupCrypto();
        LOG_F(TAG, "cannot specify peeringConfigurationFileName AND peeringConfigurationFileCommand");
        return false;
    }
    if (haveFile || haveCmd)
    {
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
        std::string source = haveFile ? _configuration.peeringConfigurationFileName
                                      : "@" + _configuration.peeringConfigurationFileCommand;
        startPeeringSource(source, secs);
    }

    if (!_configuration.staticReflectors.empty())
    {
        if (!_configuration.allowMulticastForwarding)
        {
            stop();
            cleanupCrypto();
            LOG_F(TAG, "static multicast reflectors have been defined but 'allowMulticastForwarding' is false");
            return false;
        }
        for (ConfigurationObjects::KestrixReflector& r : _configuration.staticReflectors)
        {
            r.id = upperCased(r.id.c_str());
            if (!isGroupAllowed(r.id.c_str()))
            {
                LOG_E(TAG, "cannot setup static reflector %s @ %s:%i/%s:%d - locally restricted", r.id.c_str(),
                      r.rx.address.c_str(), r.rx.port, r.tx.address.c_str(), r.tx.port);
            }
            else if (!isMulticastReflectionAllowed(r.rx.address.c_str(), r.rx.port, r.tx.address.c_str(), r.tx.port))
            {
                LOG_E(TAG, "cannot setup static reflector %s @ %s:%i/%s:%d - multicast not allowed",
                      r.id.c_str(), r.rx.address.c_str(), r.rx.port, r.tx.address.c_str(), r.tx.port);
            }
            else
            {
                LOG_D(TAG, "wiring-up static reflector %s @ %s:%i/%s:%d", r.id.c_str(), r.rx.address.c_str(),
                      r.rx.port, r.tx.address.c_str(), r.tx.port);
                SendSubscriptionToPeersType_t type = subNone;
                wireUpRegistration(r.id.c_str(), true, nullptr, &type, r.rx.address.c_str(), r.rx.port,
                                   r.tx.address.c_str(), r.tx.port, 0, r.multicastInterfaceName.c_str(),
                                   &r.additionalTx, r.directionRestriction);
            }
        }
    }

    if (_configuration.configurationCheckSignalName.empty())
    {
        LOG_W(TAG, "no configurationCheckSignalName provided - signalled change will not be supported");
    }
    else
    {
        std::string name = replaceAll(_configuration.configurationCheckSignalName, "${id}", _configuration.id);
        name = Utils::replaceEnvPlaceHolders(name.c_str());
        LOG_I(TAG, "configuration check semaphore name is '%s'", name.c_str());
        if (!_checkConfigurationSignalListener.start(
                name.c_str(),
                [](const void* ctx) {
                    const Kestrix* kx = static_cast<const Kestrix*>(ctx);
                    if (kx->_peeringConfigurationContentWatcher != nullptr)
                    {
                        kx->_peeringConfigurationContentWatcher->issueWakeUp();
                    }
                },
                this))
        {
            LOG_E(TAG, "failed to start the configuration signal listener with a name of '%s'", name.c_str());
        }
    }

    startStreamStatsExportTimer();
    return true;
}

// ---- stop --------------------------------------------------------------------------------------------

void Kestrix::stop()
{
    if (!_running)
    {
        return;
    }
    LOG_D(TAG, "stopping...");
    _running = false;

    _pt.stop();

    if (_peeringConfigurationContentWatcher != nullptr)
    {
        _peeringConfigurationContentWatcher->cancel();
        delete _peeringConfigurationContentWatcher;
        _peeringConfigurationContentWatcher = nullptr;
    }

    if (_mdnsManager != nullptr)
    {
        _mdnsManager->stop();
        _mdnsManager->__release_a_reference();
        _mdnsManager = nullptr;
    }
    stopExternalHealthCheckResponder();

    for (auto& kv : _peerConnectionsMap)
    {
        if (kv.second != nullptr && kv.second->_outboundConnection != nullptr)
        {
            kv.second->_outboundConnection->stop();
        }
    }

    if (_libEventListener != nullptr)
    {
        evconnlistener_free(_libEventListener);
        _libEventListener = nullptr;
    }

    if (_te.getIsRunning())
    {
        cleanupStreams();
        cleanupConnections();
    }

    _processMonitor.stop();
    stopWatchdog();

    if (_dnsBase != nullptr)
    {
        evdns_base_free(_dnsBase, 1);
        _dnsBase = nullptr;
    }

    stopStreamStatsExportTimer();

    // Outboxes left by a routing queue that was not running at the stop go before their bases.
    freeOutboxes();
    stop_bases();
    cleanupCrypto();

    // A report command may run for 15 s, longer than a stop may take: it is ended, not waited for.
    _reportCommandsCancelled = true;
    _cmdAndReportingTe.disableSubmissions();
    while (_cmdAndReportingTe.hasOpExecuting() || _cmdAndReportingTe.hasPendingTasks())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    _cmdAndReportingTe.stop();
    _te.stop();

    cleanupPeers();
    clearCasAndCrls();
    _blobPacketPool.clear();

    stopUdpStreaming();
    _checkConfigurationSignalListener.stop();

    LOG_D(TAG, "stopped");
}
