/*
 * Listens on up to five UDP sockets for announcements, passes each datagram to a task queue and
 * keeps tables of the services, assets and groups learnt. configure() comes first, then start().
 * The socket callbacks do little more than count and queue; dispatchPacket reads the datagrams as
 * tasks. performHousekeeping, called again and again, ages entries out, sends due adverts and
 * starts due fetches, while stop() empties the tables and tells the listener. The tables are
 * shared with an interrogation thread, so they are touched under lockTrackers().
 */
#include "DiscoveryManager.h"

#include "GlobalVars.h"
#include "Log.h"
#include "PlatformHostServices.h"
#include "ReferencedBuffer.h"
#include "RefPtr.h"
#include "TaskExecutor.h"
#include "UdpSocketConnection.h"
#include "UrlRetriever.h"
#include "UtilsClock.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

// Present only when the process runs under the address sanitizer.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace
{
    constexpr const char* CORVANE_MC_ADDRESS = "239.255.255.250";
    constexpr const char* CORVANE_BC_ADDRESS = "255.255.255.255";
    constexpr int CORVANE_PORT = 1900;
    // Room for one formatted refusal; vsnprintf cuts off what does not fit.
    constexpr size_t REFUSAL_LINE_SIZE = 512;
    // Expiries in one housekeeping pass, services, assets and groups together, from which free
    // memory is given back.
    constexpr size_t TRIM_AFTER_EXPIRIES = 256;
    // Idle copies of received datagrams kept for reuse: after a flood, the rest is given back.
    constexpr size_t POOLED_INBOUND_BUFFERS = 64;

    // The default for _clock, which setClock(nullptr) brings back. Times such as _staleAt are
    // compared with its milliseconds.
    uint64_t monotonicMs()
    {
        return Utils::getTickMs();
    }

    // The allocator's free pages back to the system: the C library's, or in a build under the address
    // sanitizer the sanitizer's own allocator, which then holds the whole heap.
    void giveBackFreeMemory()
    {
        // The symbol is weak, so its address is null when no sanitizer is linked in; without this
        // test the call would jump to null.
        if (__sanitizer_purge_allocator != nullptr)
        {
            __sanitizer_purge_allocator();
            return;
        }
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }

    // What expires in one housekeeping pass: a handful of entries are named one line each, as ever;
    // more than that are summed up in one line, so that a flood ages out in a line per table.
    class ExpiryLines
    {
    public:
        static constexpr size_t NAMED = 3;

        explicit ExpiryLines(const char* what) : _what(what) {}
        // The lines are written when the object goes out of scope. In performHousekeeping that is
        // the end of the locked block, in reverse order of declaration: groups first, services
        // last.
        ~ExpiryLines()
        {
            // Three expiries give three lines; a fourth turns them into a single line that names
            // only the first.
            if (_count > NAMED)
            {
                LOG_W(DiscoveryManager::TAG, "%zu %ss have disappeared, '%s' among them", _count, _what,
                      _names[0].c_str());
                return;
            }
            for (size_t i = 0; i < _count; i++)
                LOG_W(DiscoveryManager::TAG, "%s '%s' has disappeared (diff=%lld)", _what, _names[i].c_str(),
                      _diffs[i]);
        }
        ExpiryLines(const ExpiryLines&) = delete;
        ExpiryLines& operator=(const ExpiryLines&) = delete;

        size_t count() const { return _count; }

        void expired(const std::string& name, uint64_t staleAt, uint64_t now)
        {
            if (_count < NAMED)
            {
                _names[_count] = name;
                // An expired entry has staleAt at or before now, so the unsigned difference wraps
                // and the cast makes it a small negative number: staleAt 1000 and now 1500 print
                // diff=-500.
                _diffs[_count] = static_cast<long long>(staleAt - now);
            }
            // Counts on past NAMED, while the arrays are written only below it, so a flood still
            // stores just three names.
            _count++;
        }

    private:
        const char* _what;
        size_t _count = 0;
        std::string _names[NAMED];
        long long _diffs[NAMED] = {};
    };
}

DiscoveryManager::DiscoveryManager() : _clock(monotonicMs), _random(std::random_device{}())
{
    _inboundPacketBufferPool.setMaxPooledObjects(POOLED_INBOUND_BUFFERS);
}

DiscoveryManager::~DiscoveryManager()
{
    // Has to be set before stop(): the socket callbacks check it and then no longer give a task a
    // reference to an object that is being destroyed.
    _ending = true;
    stop();
}

// The lock returned may hold no mutex, and releasing it then does nothing. The mutex is recursive,
// so a thread that holds it can call another method that locks, such as assetCount().
std::unique_lock<std::recursive_mutex> DiscoveryManager::lockTrackers()
{
    // Without the library's process state (a manager made before initialisation) there is no
    // interrogation thread to share the trackers with.
    if (g_globalVars == nullptr)
        return std::unique_lock<std::recursive_mutex>();
    return std::unique_lock<std::recursive_mutex>(g_globalVars->discoveryManager_lock);
}

void DiscoveryManager::setTaskExecutor(TaskExecutor* te)
{
    _te = te;
}

void DiscoveryManager::setPooledPacketAllocator(IPooledPacket::IAllocator* allocator)
{
    _pPooledPacketAllocator = allocator;
}

void DiscoveryManager::setDiscoveryListener(IDiscoveryListener* listener)
{
    _pDiscoveryListener = listener;
}

void DiscoveryManager::setMulticastRejoinSecs(int secs)
{
    // Read by startSocket, so a new value has to be set before start() to reach the sockets.
    _multicastRejoinSecs = secs;
}

void DiscoveryManager::setAdvertisedNodeId(const char* pszNodeId)
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    // Null becomes an empty string, since a std::string must not be assigned a null pointer.
    _advertisedNodeId = (pszNodeId != nullptr) ? pszNodeId : "";
}

void DiscoveryManager::setAdvertisedTool(const char* pszTool)
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    _advertisedTool = (pszTool != nullptr) ? pszTool : "";
}

void DiscoveryManager::setClock(Clock_t clock)
{
    _clock = (clock != nullptr) ? clock : monotonicMs;
}

// Takes over the configuration and checks that each enabled method has what it needs. Null is
// refused and leaves the old settings alone. Otherwise the copy and the limits are in place before
// the result is known, even when that is false, and start() does not repeat the checks.
bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* configuration)
{
    if (configuration == nullptr)
    {
        LOG_W(TAG, "no configuration provided");
        return false;
    }
    _configuration = *configuration;

    const ConfigurationObjects::DiscoveryConfiguration& c = _configuration;
    const char* failure = nullptr;
    // The chain stops at the first missing item, so one problem is reported per call. Disabled
    // sections may be incomplete.
    if (c.corvane.enabled && c.corvane.security.certificate.empty())
        failure = "no X.509 certificate provided for corvane";
    else if (c.corvane.enabled && c.corvane.security.key.empty())
        failure = "no X.509 private key provided for corvane";
    else if (c.ssdp.enabled && c.ssdp.interfaceName.empty())
        failure = "no interfaceName provided for ssdp";
    else if (c.sap.enabled && c.sap.interfaceName.empty())
        failure = "no interfaceName provided for sap";
    else if (c.cistech.enabled && c.cistech.interfaceName.empty())
        failure = "no interfaceName provided for cistech";
    else if (c.trellisware.enabled && c.trellisware.security.certificate.empty())
        failure = "no X.509 certificate provided for trellisware";

    // An interval of 0 is kept and only a negative one gives way to the default; bound() would
    // replace the 0 too.
    const int32_t interval = c.limits.warningIntervalMs;
    _refusals.setIntervalMs(static_cast<uint64_t>(
        (interval >= 0) ? interval : ConfigurationObjects::DiscoveryLimits().warningIntervalMs));
    _maxQueuedPackets = static_cast<int64_t>(bound(&ConfigurationObjects::DiscoveryLimits::maxQueuedPackets));

    if (failure != nullptr)
    {
        LOG_E(TAG, "%s", failure);
        return false;
    }
    if (c.corvane.enabled && !c.corvane.tls.verifyPeers)
        LOG_W(TAG, "corvane peer verification has been disabled - this is a major security threat!");
    if (c.trellisware.enabled && !c.trellisware.tls.verifyPeers)
        LOG_W(TAG, "trellisware peer verification has been disabled - this is a major security threat!");
    return true;
}

// Creates, sets up and starts one socket. The slot must be null on entry, as it is overwritten. It
// is filled before start() is tried, so a socket that fails stays there for stop() to delete. ctx
// comes back with each datagram and tells dispatchPacket how to read it.
bool DiscoveryManager::startSocket(UdpSocketConnection*& slot, const char* name, uintptr_t ctx,
                                   const std::string& nic, const ConfigurationObjects::NetworkAddress& rx,
                                   bool transmit, bool rejoin)
{
    slot = new UdpSocketConnection(name, IDatagramSocketConnection::pktPacket, this, ctx);
    if (rejoin)
        slot->setMulticastRejoinSecs(_multicastRejoinSecs);
    slot->setInterfaceName(nic.c_str());
    if (transmit)
    {
        // What is sent goes to the same address and port that are listened on.
        slot->setTxAddress(rx.address.c_str());
        slot->setTxPort(rx.port);
    }
    slot->setRxAddress(rx.address.c_str());
    slot->setRxPort(rx.port);
    return slot->start();
}

// Looks up one limit through a member pointer. A value of 1 or more is used as given; anything
// lower counts as not set, so a maxAssets of 0 means the default 4096, not "none".
size_t DiscoveryManager::bound(int32_t ConfigurationObjects::DiscoveryLimits::*limit) const
{
    const int32_t v = _configuration.limits.*limit;
    if (v >= 1)
        return static_cast<size_t>(v);
    static const ConfigurationObjects::DiscoveryLimits defaults;
    return static_cast<size_t>(defaults.*limit);
}

// Variadic front for sayRefusal at warning level; refuseAsError differs only in the level. va_end
// has to run in the function that called va_start.
void DiscoveryManager::refuse(DiscoveryRefusals::Kind_t kind, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    sayRefusal(kind, ILogger::warning, fmt, args);
    va_end(args);
}

void DiscoveryManager::refuseAsError(DiscoveryRefusals::Kind_t kind, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    sayRefusal(kind, ILogger::error, fmt, args);
    va_end(args);
}

void DiscoveryManager::sayRefusal(DiscoveryRefusals::Kind_t kind, ILogger::Level level, const char* fmt, va_list args)
{
    uint64_t unsaid = 0;
    // note() is asked first, so it hears of each refusal even when logging at this level is off.
    // Text is formatted only for a line that will be written.
    if (!_refusals.note(kind, _clock(), unsaid) || !LOG_ENABLED(level))
        return;
    char line[REFUSAL_LINE_SIZE];
    vsnprintf(line, sizeof(line), fmt, args);
    char more[64] = "";
    // With 40 refusals held back, the line ends in "(40 more like it since the last such line)".
    if (unsaid != 0)
        snprintf(more, sizeof(more), " (%llu more like it since the last such line)",
                 static_cast<unsigned long long>(unsaid));
    // The finished text goes in as an argument to "%s": it can contain names sent by others, and a
    // percent sign in them must not be read as a format.
    if (level == ILogger::error)
        LOG_E(TAG, "%s%s", line, more);
    else
        LOG_W(TAG, "%s%s", line, more);
}

// Opens the sockets of the enabled methods in a fixed order. The first failure skips the rest.
// Calling it again while started returns true and changes nothing.
bool DiscoveryManager::start()
{
    if (_started)
        return true;
    // Set before a socket opens, because dispatchPacket drops datagrams while it is false.
    _started = true;
    // Tasks a stopped queue dropped never counted themselves out.
    _queuedPackets = 0;

    const ConfigurationObjects::DiscoveryConfiguration& c = _configuration;
    const char* failure = nullptr;

    if (c.corvane.enabled)
    {
        LOG_I(TAG, "discovering via corvane");
        ConfigurationObjects::NetworkAddress mc;
        mc.address = CORVANE_MC_ADDRESS;
        mc.port = CORVANE_PORT;
        ConfigurationObjects::NetworkAddress bc;
        bc.address = CORVANE_BC_ADDRESS;
        bc.port = CORVANE_PORT;
        // Both corvane sockets carry CTX_SSDP, so processSsdpPacket reads their datagrams too. The
        // broadcast one has no multicast group to rejoin and gets no rejoin interval.
        if (!startSocket(_pCorvaneMulticastSocketConnection, "CorvaneMC", CTX_SSDP, c.corvane.interfaceName, mc,
                         false, true))
            failure = "failed to start udp socket connection for corvane multicast";
        else if (!startSocket(_pCorvaneBroadcastSocketConnection, "CorvaneBC", CTX_SSDP, c.corvane.interfaceName,
                              bc, false, false))
            failure = "failed to start udp socket connection for corvane broadcast";
    }
    else
    {
        LOG_I(TAG, "corvane discovery has been disabled");
    }

    if (failure == nullptr)
    {
        if (c.ssdp.enabled)
        {
            LOG_I(TAG, "discovering on ssdp");
            if (!startSocket(_pSsdpSocketConnection, "SSDP", CTX_SSDP, c.ssdp.interfaceName, c.ssdp.address, false,
                             true))
                failure = "failed to start udp socket connection for ssdp";
        }
        else
        {
            LOG_I(TAG, "ssdp discovery has been disabled");
        }
    }

    if (failure == nullptr)
    {
        if (c.sap.enabled)
        {
            LOG_I(TAG, "discovering on sap");
            if (!startSocket(_pSapSocketConnection, "SAP/SDP", CTX_SAP, c.sap.interfaceName, c.sap.address, true,
                             true))
                failure = "failed to start udp socket connection for sap";
        }
        else
        {
            LOG_I(TAG, "sap discovery has been disabled");
        }
    }

    if (failure == nullptr)
    {
        if (c.cistech.enabled)
        {
            LOG_I(TAG, "discovering for cistech gv1");
            if (!startSocket(_pCistechSocketConnection, "CISTECH", CTX_CISTECH, c.cistech.interfaceName,
                             c.cistech.address, false, true))
                failure = "failed to start udp socket connection for cistech";
        }
        else
        {
            LOG_I(TAG, "cistech gv1 discovery has been disabled");
        }
    }

    if (failure != nullptr)
    {
        LOG_E(TAG, "%s", failure);
        // Closes the sockets that did open and sets _started back to false, so that start() can be
        // tried again.
        stop();
        return false;
    }

    if (c.trellisware.enabled)
    {
        LOG_I(TAG, "discovering for trellisware");
        // The platform does the browsing here, not a socket of this class. It begins only after
        // the enabled sockets have all started.
        PlatformRequestBeginServiceDiscovery(TRELLISWARE_MDNS_SERVICE_TYPE, 0);
    }
    else
    {
        LOG_I(TAG, "trellisware discovery has been disabled");
    }
    return true;
}

void DiscoveryManager::stopSockets()
{
    // The list holds the addresses of the members, so the members themselves become null. A second
    // call then finds nothing to delete, and startSocket finds its slot empty.
    for (UdpSocketConnection** slot : {&_pCorvaneMulticastSocketConnection, &_pCorvaneBroadcastSocketConnection,
                                       &_pSsdpSocketConnection, &_pSapSocketConnection, &_pCistechSocketConnection})
    {
        if (*slot != nullptr)
        {
            (*slot)->stop();
            delete *slot;
            *slot = nullptr;
        }
    }
}

size_t DiscoveryManager::openSocketCount() const
{
    size_t n = 0;
    for (const UdpSocketConnection* s : {_pCorvaneMulticastSocketConnection, _pCorvaneBroadcastSocketConnection,
                                         _pSsdpSocketConnection, _pSapSocketConnection, _pCistechSocketConnection})
    {
        if (s != nullptr)
            ++n;
    }
    return n;
}

// The order counts: _started goes false so that queued datagrams are ignored, the sockets close so
// that no more arrive, and then the tables are emptied under the lock. It also runs on a manager
// that was never started, as the destructor calls it regardless.
bool DiscoveryManager::stop()
{
    const bool wasStarted = _started;
    _started = false;
    stopSockets();
    cancelRunningFetches();

    // wasStarted keeps a second stop(), such as the destructor's after an explicit one, from
    // ending the browsing twice.
    if (wasStarted && _configuration.trellisware.enabled)
        PlatformRequestEndServiceDiscovery(TRELLISWARE_MDNS_SERVICE_TYPE, 0);

    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    // The listener is told while the tracker still exists, because it gets pointers into the
    // tracker's strings. They are gone once the tracker is deleted. The lock is held during the
    // call.
    for (auto& a : _assets)
    {
        if (_pDiscoveryListener != nullptr)
            _pDiscoveryListener->onAssetUndiscovered(a.second->_asset.group.id.c_str(), a.second->_json.c_str());
        delete a.second;
    }
    _assets.clear();
    // These counts describe the table just emptied; left over, they would use up the senders'
    // shares after the next start().
    _assetsPerSender.clear();
    _gatewayAssetsPerAddress.clear();
    _refusedGateways.clear();
    for (auto& a : _advertisedGroups)
        delete a.second;
    _advertisedGroups.clear();
    for (auto& gr : _groups)
    {
        if (_pDiscoveryListener != nullptr)
            _pDiscoveryListener->onGroupUndiscovered(gr.first.c_str(), gr.second->_json.c_str());
        delete gr.second;
    }
    _groups.clear();
    _groupsPerSender.clear();
    _services.clear();
    _waitingServices.clear();
    _forwarded.clear();
    return true;
}

void DiscoveryManager::performHousekeeping()
{
    // One reading of the clock serves the three expiry loops and the choice of due adverts, so
    // they agree on what "now" is.
    const uint64_t now = _clock();
    std::vector<std::string> groupLines;
    size_t expired = 0;
    {
        std::unique_lock<std::recursive_mutex> g = lockTrackers();

        if (g_globalVars != nullptr)
        {
            // The shared list owns the retrievers put into it. Deleting them and emptying the list
            // under one lock means none is deleted twice.
            for (UrlRetriever* r : g_globalVars->discoveryManager_retrieverTrash)
                delete r;
            g_globalVars->discoveryManager_retrieverTrash.clear();
        }

        ExpiryLines servicesGone("service");
        for (auto it = _services.begin(); it != _services.end();)
        {
            if (it->second._staleAt <= now)
            {
                servicesGone.expired(it->first, it->second._staleAt, now);
                // Both calls use the key inside the entry, so they must come before erase. A
                // service's assets go with it and do not wait for their own time to run out.
                removeAssetsForService(it->first.c_str());
                forgetGatewayFetches(it->first);
                it = _services.erase(it);
            }
            else
            {
                ++it;
            }
        }

        ExpiryLines assetsGone("asset");
        for (auto it = _assets.begin(); it != _assets.end();)
        {
            // An entry whose time is exactly now has already expired.
            if (it->second->_staleAt <= now)
            {
                assetsGone.expired(it->first, it->second->_staleAt, now);
                if (_pDiscoveryListener != nullptr)
                    _pDiscoveryListener->onAssetUndiscovered(it->second->_asset.group.id.c_str(),
                                                             it->second->_json.c_str());
                // it++ steps to the next entry before forgetAsset erases this one; an erased
                // iterator could not be advanced.
                forgetAsset(it++);
            }
            else
            {
                ++it;
            }
        }

        ExpiryLines groupsGone("group");
        for (auto it = _groups.begin(); it != _groups.end();)
        {
            if (it->second->_staleAt <= now)
            {
                groupsGone.expired(it->first, it->second->_staleAt, now);
                if (_pDiscoveryListener != nullptr)
                    _pDiscoveryListener->onGroupUndiscovered(it->first.c_str(), it->second->_json.c_str());
                auto gone = it++;
                forgetGroup(gone);
            }
            else
            {
                ++it;
            }
        }

        // Only gathers the lines while the lock is held; they are sent once this block has
        // released it.
        collectDueAdverts(now, groupLines);
        expired = servicesGone.count() + assetsGone.count() + groupsGone.count();
    }

    if (!groupLines.empty())
        sendSapAdverts(groupLines);
    startDueFetches();

    // Entries are small and scattered among what lives on: the allocator keeps their pages unless
    // asked to give back what is free, and a flood's worth would stay resident long after it aged out.
    // What the owner built from them (the groups of assets) goes after this pass, on its queue: the
    // next pass gives that back too.
    const bool many = expired >= TRIM_AFTER_EXPIRIES;
    // A pass with 300 expiries gives memory back, and so does the one after it even if nothing
    // expires then. A pass with 255 sets off neither.
    if (many || _giveBackAtNextPass)
        giveBackFreeMemory();
    _giveBackAtNextPass = many;
}

// Decides whether one more asset fits, without counting it; addAsset does that. The sender's share
// is checked before the total. With maxAssetsPerSender at 512, the 512th asset is admitted and the
// 513th refused.
bool DiscoveryManager::admitNewAsset(const std::string& sender, bool fromGateway, const std::string& what)
{
    // A CISTECH gateway names its channels one datagram at a time, unauthenticated: its share stays
    // small. A gateway's configuration is a document fetched from it, and one address may serve
    // several gateways: their talkgroups share a larger share of the address.
    const size_t maxPerSender =
        fromGateway ? bound(&ConfigurationObjects::DiscoveryLimits::maxGatewayAssetsPerAddress)
                    : bound(&ConfigurationObjects::DiscoveryLimits::maxAssetsPerSender);
    const size_t maxAssets = bound(&ConfigurationObjects::DiscoveryLimits::maxAssets);
    const std::map<std::string, size_t>& shares = fromGateway ? _gatewayAssetsPerAddress : _assetsPerSender;
    auto share = shares.find(sender);
    if (share != shares.end() && share->second >= maxPerSender)
    {
        if (fromGateway)
            refuse(DiscoveryRefusals::rkGatewayAssetsPerAddress,
                   "{%p} %s dropped: %zu assets from %s are known already (limits.maxGatewayAssetsPerAddress)",
                   static_cast<void*>(this), what.c_str(), maxPerSender, sender.c_str());
        else
            refuse(DiscoveryRefusals::rkAssetsPerSender,
                   "{%p} %s dropped: %zu assets of %s are known already (limits.maxAssetsPerSender)",
                   static_cast<void*>(this), what.c_str(), maxPerSender, sender.c_str());
        return false;
    }
    if (_assets.size() >= maxAssets)
    {
        refuse(DiscoveryRefusals::rkAssets, "{%p} %s dropped: %zu assets are known already (limits.maxAssets)",
               static_cast<void*>(this), what.c_str(), maxAssets);
        return false;
    }
    return true;
}

// Creates a tracker, owned by the table from here on, and counts it against its sender. The key
// must be new: emplace keeps an existing entry, which would leave this tracker without an owner
// and the count one too high.
DiscoveryManager::TgAssetTrackerMap_t::iterator DiscoveryManager::addAsset(const std::string& key,
                                                                          const std::string& sender,
                                                                          bool fromGateway)
{
    TgAssetTracker* t = new TgAssetTracker();
    t->_sender = sender;
    t->_fromGateway = fromGateway;
    ++(fromGateway ? _gatewayAssetsPerAddress : _assetsPerSender)[sender];
    return _assets.emplace(key, t).first;
}

// Takes back what addAsset did. The sender and kind stored in the tracker lead to the count that
// was raised, so they must not change in between. The iterator cannot be used afterwards.
void DiscoveryManager::forgetAsset(TgAssetTrackerMap_t::iterator it)
{
    std::map<std::string, size_t>& shares = it->second->_fromGateway ? _gatewayAssetsPerAddress : _assetsPerSender;
    auto share = shares.find(it->second->_sender);
    // A count that reaches 0 is removed, so that senders who come and go do not pile up in the
    // map.
    if (share != shares.end() && --share->second == 0)
        shares.erase(share);
    delete it->second;
    _assets.erase(it);
}

// Gives the number of further assets a gateway address may add, the smaller of what its share and
// the whole table have left. With limits of 2048 and 4096, an address holding 2000 in a table of
// 4090 has room for min(48, 6) = 6.
size_t DiscoveryManager::gatewayRoomFor(const std::string& sender) const
{
    auto share = _gatewayAssetsPerAddress.find(sender);
    const size_t fromSender = (share != _gatewayAssetsPerAddress.end()) ? share->second : 0;
    const size_t maxPerSender = bound(&ConfigurationObjects::DiscoveryLimits::maxGatewayAssetsPerAddress);
    const size_t maxAssets = bound(&ConfigurationObjects::DiscoveryLimits::maxAssets);
    // Tested before the subtraction because size_t cannot go below zero: with a limit now lower
    // than the count, the difference would wrap to a huge number.
    if (fromSender >= maxPerSender || _assets.size() >= maxAssets)
        return 0;
    return std::min(maxPerSender - fromSender, maxAssets - _assets.size());
}

size_t DiscoveryManager::discoveredGroupCount()
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    return _groups.size();
}

size_t DiscoveryManager::assetCount()
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    return _assets.size();
}

size_t DiscoveryManager::serviceCount()
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    return _services.size();
}

// The three connection callbacks only log, and do so in a task whose reference keeps the manager
// alive until it has run.
bool DiscoveryManager::onPacketReceiverConnected(uintptr_t)
{
    if (_te == nullptr || _ending)
        return true;
    RefPtr<DiscoveryManager> self(this);
    _te->submit("onPacketReceiverConnected",
                [self]() { LOG_D(TAG, "{%p} packet receiver is connected", static_cast<void*>(self.get())); });
    return true;
}

bool DiscoveryManager::onPacketReceiverConnectFailed(uintptr_t)
{
    if (_te == nullptr || _ending)
        return true;
    RefPtr<DiscoveryManager> self(this);
    _te->submit("onPacketReceiverConnectFailed",
                [self]() { LOG_W(TAG, "{%p} packet receiver connection failed", static_cast<void*>(self.get())); });
    return true;
}

bool DiscoveryManager::onPacketReceiverDisconnected(uintptr_t)
{
    if (_te == nullptr || _ending)
        return true;
    RefPtr<DiscoveryManager> self(this);
    _te->submit("onPacketReceiverDisconnected",
                [self]() { LOG_D(TAG, "{%p} packet receiver disconnected", static_cast<void*>(self.get())); });
    return true;
}

ReferencedBuffer* DiscoveryManager::onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t* bytes,
                                                                             size_t size)
{
    return _inboundPacketBufferPool.allocate(bytes, size);
}

bool DiscoveryManager::onPacketReceived(uintptr_t ctx, ReferencedBuffer* pRb)
{
    // adopt takes over the reference that came with pRb without adding another, so each early
    // return below gives the buffer back.
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(pRb);
    if (!buffer || buffer->getBuffer() == nullptr || buffer->getSize() == 0)
    {
        refuse(DiscoveryRefusals::rkEmptyPacket, "{%p} no data in inbound packet", static_cast<void*>(this));
        return true;
    }
    if (_te == nullptr || _ending)
        return true;

    // Outsiders set the pace of arrival: what the queue has not read yet is bounded, so that a flood
    // costs neither memory nor the owner's other work.
    if (_queuedPackets.fetch_add(1) >= _maxQueuedPackets.load())
    {
        // fetch_add returned the number waiting before this datagram. With a bound of 1024 and
        // 1024 waiting, it is refused and its count taken back; with 1023 waiting, it is queued.
        _queuedPackets.fetch_sub(1);
        std::string sender = "an unknown sender";
        senderIpv4(buffer.get(), sender, nullptr);
        refuse(DiscoveryRefusals::rkQueuedPackets,
               "{%p} datagram from %s dropped: %lld datagrams already wait to be read (limits.maxQueuedPackets)",
               static_cast<void*>(this), sender.c_str(), static_cast<long long>(_maxQueuedPackets.load()));
        return true;
    }

    // The task's holders give back the buffer and our reference whether it runs or is dropped.
    RefPtr<DiscoveryManager> self(this);
    // The count taken above is given back when the task starts, or at once if submit() does not
    // accept the task.
    if (!_te->submit("onPacketReceived", [self, ctx, buffer]() {
            self->_queuedPackets.fetch_sub(1);
            self->dispatchPacket(ctx, buffer.get());
        }))
        _queuedPackets.fetch_sub(1);
    return true;
}

void DiscoveryManager::dispatchPacket(uintptr_t ctx, ReferencedBuffer* pRb)
{
    // Datagrams still queued when the manager stopped change nothing.
    if (!_started)
        return;
    // ctx is the value startSocket gave the socket. CTX_SSDP comes from three of them, the two for
    // corvane and the one for SSDP.
    switch (ctx)
    {
        case CTX_SAP:
            processSapPacket(pRb);
            break;
        case CTX_SSDP:
            processSsdpPacket(pRb);
            break;
        case CTX_CISTECH:
            processCistechPacket(pRb);
            break;
        default:
            // A new context passed to startSocket needs a case of its own above, or its datagrams
            // end up here.
            LOG_E(TAG, "{%p} packet receiver received a packet for an unknown context", static_cast<void*>(this));
            break;
    }
}
