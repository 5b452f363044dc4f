// Services the discovery manager learned of (from SSDP or from the host platform): their interrogation
// over HTTP(S), and the talkgroup assets their configurations gave.

#include "CorvaneParser.h"
#include "DiscoveryManager.h"
#include "GlobalVars.h"
#include "Log.h"
#include "TrelliswareParser.h"
#include "UrlRetriever.h"

#include <strings.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace
{
    constexpr const char* SERVICES_HTTPS_SCHEME = "https://";
    constexpr int SERVICES_TRELLISWARE_PORT = 443;
    constexpr const char* SERVICES_TRELLISWARE_PART_A_URI = "/raw/tww/configuration";
    constexpr const char* SERVICES_TRELLISWARE_PART_B_URI = "/raw/voice_gateway/configuration";
    constexpr uint64_t SERVICES_NEVER_STALE = ~0ull;
    // A gateway's configuration may list many talkgroups: a handful of removals are named one line
    // each, more are summed up in one.
    constexpr size_t SERVICES_NAMED_REMOVALS = 3;
    // Configurations handed to the listener and not handed back yet; an owner that drops them (the
    // relay server only logs them) leaves no more than these behind.
    constexpr size_t SERVICES_FORWARDED_KEPT = 64;

    // A TrellisWare gateway is read in two parts that may finish in either order, each setting its
    // own bit. With part A alone, flags & both equals the part A bit and not both, so the query is
    // still open. A failed part sets its bit too, so a failure also brings the query to its end.
    bool servicesQueryComplete(const DiscoveryManager::_AssetQuery_t& q, bool trellisware)
    {
        if (trellisware)
        {
            const uint64_t both = DiscoveryManager::AQ_TRELLISWARE_PART_A | DiscoveryManager::AQ_TRELLISWARE_PART_B;
            return (q._opsFlags & both) == both;
        }
        return (q._opsFlags & DiscoveryManager::AQ_CORVANE_CORE) != 0;
    }
}

// Looks up the tracker of a service and gives the time at which it goes stale. An unknown id gives
// 0, and a null id is looked up as the empty string.
uint64_t DiscoveryManager::serviceStaleAt(const char* pszId)
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    auto it = _services.find(pszId != nullptr ? pszId : "");
    return (it != _services.end()) ? it->second._staleAt : 0;
}

size_t DiscoveryManager::runningFetchCount()
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    return _runningRetrievers.size();
}

void DiscoveryManager::platformServiceDiscovered(const char* pszId, const char* pszInfoJson)
{
    if (!_started)
        return;
    LOG_D(TAG, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), pszId ? pszId : "",
          pszInfoJson ? pszInfoJson : "");
    platformServiceRediscovered(pszId, pszInfoJson);
}

// Parses the host's report, puts the service in the waiting queue and lets startDueFetches decide
// what may run now. A first report takes this same path through platformServiceDiscovered, so new
// and repeated reports are treated alike.
void DiscoveryManager::platformServiceRediscovered(const char* pszId, const char* pszInfoJson)
{
    if (!_started)
        return;
    LOG_D(TAG, "{%p} platformServiceRediscovered %s, %s", static_cast<void*>(this), pszId ? pszId : "",
          pszInfoJson ? pszInfoJson : "");

    ConfigurationObjects::PlatformDiscoveredService pds;
    if (pszInfoJson == nullptr || !pds.deserialize(pszInfoJson))
    {
        LOG_E(TAG, "{%p} platformServiceRediscovered failed to parse notification information",
              static_cast<void*>(this));
        return;
    }
    // This test guards the code further on: fetchesOf and interrogate know one type by name and
    // treat whatever else they get as TrellisWare.
    if (pds.type != CORVANE_CORE_MDNS_SERVICE_TYPE && pds.type != TRELLISWARE_MDNS_SERVICE_TYPE)
    {
        LOG_W(TAG, "{%p} platformServiceRediscovered does not support '%s'", static_cast<void*>(this),
              pds.type.c_str());
        return;
    }

    // Each fetch is a thread and a connection, so only a handful run at once: the others wait their
    // turn, in the order they were asked for, whoever asks.
    const std::string id = (pszId != nullptr && pszId[0] != 0) ? pszId : pds.id;
    {
        std::unique_lock<std::recursive_mutex> g = lockTrackers();
        // A service that the full queue turns away keeps its entry in _refusedGateways, so
        // retryRefusedGateways can still bring it back later.
        if (!queueServiceFetch(id, pds))
            return;
        // This fetch decides anew what the bounds refuse of it.
        _refusedGateways.erase(id);
    }
    startDueFetches();
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    // Still being in the queue after startDueFetches means the service got no slot in that pass,
    // which is counted as a wait. The lock was released in between, so the queue is asked again by
    // id.
    if (_waitingServices.count(id) != 0)
    {
        _fetchWaits++;
        LOG_D(TAG, "{%p} service '%s' waits for a fetch: %zu fetches are running (limits.maxConcurrentFetches)",
              static_cast<void*>(this), id.c_str(), _runningRetrievers.size());
    }
}

// Gives a host-reported service its place in the queue, or returns false when the queue is full.
// The caller holds the tracker lock. With a bound of 2 and two services waiting, a third is
// refused, while a new report of either waiting one is accepted.
bool DiscoveryManager::queueServiceFetch(const std::string& id,
                                         const ConfigurationObjects::PlatformDiscoveredService& pds)
{
    auto waiting = _waitingServices.find(id);
    if (waiting != _waitingServices.end())
    {
        // A repeated report replaces the description but leaves _order alone, so a service that
        // reports itself often neither loses its place nor moves ahead.
        waiting->second._pds = pds;
        return true;
    }
    const size_t maxWaiting = bound(&ConfigurationObjects::DiscoveryLimits::maxServices);
    if (_waitingServices.size() >= maxWaiting)
    {
        refuse(DiscoveryRefusals::rkFetches,
               "{%p} service '%s' at %s is not interrogated: %zu services wait for a fetch already "
               "(limits.maxServices)",
               static_cast<void*>(this), id.c_str(), originOf(pds).c_str(), maxWaiting);
        return false;
    }
    WaitingService& w = _waitingServices[id];
    w._pds = pds;
    // The counter is shared with wantFetch, so the order of a waiting service can be compared
    // directly with that of an SSDP device in startDueFetches.
    w._order = ++_fetchOrder;
    return true;
}

// The number of retrievers that interrogate will start for this service. It has to agree with
// interrogate, because startDueFetches tests the concurrency bound with it before starting
// anything.
size_t DiscoveryManager::fetchesOf(const ConfigurationObjects::PlatformDiscoveredService& pds)
{
    return (pds.type == CORVANE_CORE_MDNS_SERVICE_TYPE) ? 1 : 2;
}

// The address the host reported comes first, then the host part of the URI. SSDP devices have only
// the URI filled in by processSsdpPacket, so they take the second way. An unparsable URI gives an
// empty origin.
std::string DiscoveryManager::originOf(const ConfigurationObjects::PlatformDiscoveredService& pds)
{
    if (!pds.address.address.empty())
        return pds.address.address;
    return locationHost(pds.uri);
}

// Gives the key by which a configuration is recognised when its text comes back through the owner.
// handleUrlRetrievalCompletion and the two process methods must hash the same texts in the same
// form, or takeForwarded finds no match.
size_t DiscoveryManager::configurationHash(const char* text, const char* second)
{
    std::string all = (text != nullptr) ? text : "";
    if (second != nullptr)
    {
        // The zero byte marks where the first text ends. Without it the pairs "ab", "c" and "a",
        // "bc" would both hash as "abc".
        all.push_back('\0');
        all.append(second);
    }
    return std::hash<std::string>()(all);
}

// Hands out the oldest entry with this hash and removes it, so two gateways with identical texts
// are matched in the order they were forwarded. Without a match out is left as the caller made it,
// which the process methods rely on: they ignore the result and look at the empty fields.
bool DiscoveryManager::takeForwarded(size_t textHash, ForwardedConfiguration& out)
{
    for (auto it = _forwarded.begin(); it != _forwarded.end(); ++it)
    {
        if (it->_textHash == textHash)
        {
            out = *it;
            _forwarded.erase(it);
            return true;
        }
    }
    return false;
}

// Follows a departed gateway through the stages a fetch can be in: waiting, refused, running and
// forwarded. The first two are simply erased. The other two are only flagged, because a thread or
// the owner's queue still has to finish with them. The caller holds the tracker lock.
void DiscoveryManager::forgetGatewayFetches(const std::string& id)
{
    _waitingServices.erase(id);
    _refusedGateways.erase(id);
    for (UrlRetriever* u : _runningRetrievers)
    {
        _AssetQuery_t* query = static_cast<_AssetQuery_t*>(u->getApplicationCtx());
        // The query belongs to its retrievers until the last one completes, so it is marked here
        // and freed in handleUrlRetrievalCompletion. Both parts of a TrellisWare query reach the
        // same object, and setting the flag twice changes nothing.
        if (query != nullptr && strcasecmp(query->_gatewayId.c_str(), id.c_str()) == 0)
            query->_gatewayGone = true;
    }
    // Erasing these entries would have the opposite effect: the returning text would match
    // nothing, be taken for a configuration of unknown origin, and have its talkgroups kept.
    for (ForwardedConfiguration& f : _forwarded)
    {
        if (strcasecmp(f._gatewayId.c_str(), id.c_str()) == 0)
            f._gatewayGone = true;
    }
}

// Builds one query and starts the one or two fetches that share it. An empty deviceId marks a
// service the host reported, for which there is no tracker in _services to update at the end.
void DiscoveryManager::interrogate(const std::string& id, const ConfigurationObjects::PlatformDiscoveredService& pds,
                                   const std::string& deviceId)
{
    const bool core = (pds.type == CORVANE_CORE_MDNS_SERVICE_TYPE);
    // Held across both startFetch calls, so cancelRunningFetches and forgetGatewayFetches cannot
    // run between the two parts of one gateway.
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    // Owned by the fetches from here on and deleted when the last of them completes. If the last
    // startFetch cannot begin, that happens before it returns, so the query must not be touched
    // after that call.
    _AssetQuery_t* query = new _AssetQuery_t();
    query->_discoveryListener = _pDiscoveryListener;
    query->_gatewayId = id;
    query->_deviceId = deviceId;
    query->_origin = originOf(pds);
    query->_service = pds;
    if (core)
    {
        const bool useTls = strncasecmp(pds.uri.c_str(), SERVICES_HTTPS_SCHEME, strlen(SERVICES_HTTPS_SCHEME)) == 0;
        // The document decides which groups this node joins; fetched in clear, anyone on the path may
        // write it. Said once per interval, as the same device announces itself over and over.
        if (!useTls)
            refuse(DiscoveryRefusals::rkPlainHttp,
                   "{%p} the configuration at '%s' is fetched without TLS: it is not authenticated",
                   static_cast<void*>(this), pds.uri.c_str());
        startFetch(query, AQ_CORVANE_CORE, pds.address.address, pds.address.port, pds.uri, useTls,
                   _configuration.corvane.security, &_configuration.corvane.tls);
    }
    else
    {
        // Port, paths and TLS are fixed for this type. What the service reported as its port or
        // URI plays no part, only its address does.
        startFetch(query, AQ_TRELLISWARE_PART_A, pds.address.address, SERVICES_TRELLISWARE_PORT,
                   SERVICES_TRELLISWARE_PART_A_URI, true, _configuration.trellisware.security,
                   &_configuration.trellisware.tls);
        startFetch(query, AQ_TRELLISWARE_PART_B, pds.address.address, SERVICES_TRELLISWARE_PORT,
                   SERVICES_TRELLISWARE_PART_B_URI, true, _configuration.trellisware.security,
                   &_configuration.trellisware.tls);
    }
}

// Starts fetches until nothing is due or the bound is reached. Two queues are merged by their
// order numbers: wanted SSDP devices in _services, and host-reported services in _waitingServices.
// A device with order 5 and a service with order 3 start as service, then device.
void DiscoveryManager::startDueFetches()
{
    if (!_started)
        return;
    const uint64_t now = _clock();
    const uint64_t retryMs = bound(&ConfigurationObjects::DiscoveryLimits::fetchRetryIntervalMs);
    const size_t maxFetches = bound(&ConfigurationObjects::DiscoveryLimits::maxConcurrentFetches);
    std::unique_lock<std::recursive_mutex> g = lockTrackers();

    // Finished fetches are joined first, so that no more fetch threads live than the bound allows.
    if (g_globalVars != nullptr)
    {
        // A retriever is put in the trash under this lock, so once it is seen here its completion
        // has already let go of the lock. Waiting for its thread while holding the lock therefore
        // does not block that completion.
        for (UrlRetriever* r : g_globalVars->discoveryManager_retrieverTrash)
            delete r;
        g_globalVars->discoveryManager_retrieverTrash.clear();
    }
    // Done before the loop, so that the gateways it queues or marks as wanted can still start in
    // this pass.
    retryRefusedGateways(now);

    // The loop ends because each turn that starts something also takes it out of its queue, even
    // when the fetch fails to begin.
    for (;;)
    {
        // The fetch wanted longest ago: an SSDP device's, or a service's the host reported.
        DiscoveredServiceTrackerMap_t::iterator device = _services.end();
        for (auto it = _services.begin(); it != _services.end(); ++it)
        {
            const DiscoveredServiceTracker& t = it->second;
            // A device that is skipped stays wanted and is found again by a later call. With a
            // retry interval of 5000, a device last started at 10000 is passed over at 12000 and
            // due at 15000. _everFetched lets the first fetch go without that wait.
            if (!t._fetchWanted || t._fetchRunning || (t._everFetched && now - t._lastFetchStartMs < retryMs))
                continue;
            if (device == _services.end() || t._wantedOrder < device->second._wantedOrder)
                device = it;
        }
        WaitingServiceMap_t::iterator waiting = _waitingServices.end();
        for (auto it = _waitingServices.begin(); it != _waitingServices.end(); ++it)
        {
            if (waiting == _waitingServices.end() || it->second._order < waiting->second._order)
                waiting = it;
        }
        const bool anyWaiting = waiting != _waitingServices.end();
        const bool fromDevice =
            device != _services.end() && (!anyWaiting || device->second._wantedOrder < waiting->second._order);
        if (!fromDevice && !anyWaiting)
            return;
        const ConfigurationObjects::PlatformDiscoveredService& next =
            fromDevice ? device->second._pds : waiting->second._pds;
        // A service of more fetches than the bound runs alone.
        if (!_runningRetrievers.empty() && _runningRetrievers.size() + fetchesOf(next) > maxFetches)
            return;

        if (!fromDevice)
        {
            // Both are copied because interrogate takes references, and erasing the entry would
            // destroy what they refer to.
            const std::string id = waiting->first;
            const ConfigurationObjects::PlatformDiscoveredService pds = waiting->second._pds;
            _waitingServices.erase(waiting);
            interrogate(id, pds, std::string());
            continue;
        }
        DiscoveredServiceTracker& t = device->second;
        // The state is set before interrogate because a fetch that cannot begin completes inside
        // that call and clears _fetchRunning there. Set afterwards, the flag would stay on with no
        // fetch left to clear it, and the device would be skipped from then on.
        t._fetchWanted = false;
        t._fetchRunning = true;
        t._everFetched = true;
        t._lastFetchStartMs = now;
        if (LOG_ENABLED(ILogger::debug))
        {
            const std::string json = t._pds.serialize();
            LOG_D(TAG, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), device->first.c_str(),
                  json.c_str());
        }
        interrogate(device->first, t._pds, device->first);
    }
}

// Remembers that the asset bounds turned away some of a gateway's talkgroups, with all that is
// needed to fetch it again without a new report. A gateway already listed keeps its _order, while
// its count, sender and time are renewed. The caller holds the tracker lock.
void DiscoveryManager::noteRefusedGateway(const ForwardedConfiguration& from, const std::string& sender,
                                          size_t refused, uint64_t now)
{
    auto it = _refusedGateways.find(from._gatewayId);
    if (it == _refusedGateways.end())
    {
        // One entry per gateway found, which the service bounds already keep few.
        const size_t maxRefused = bound(&ConfigurationObjects::DiscoveryLimits::maxServices);
        if (_refusedGateways.size() >= maxRefused)
        {
            refuse(DiscoveryRefusals::rkFetches,
                   "{%p} gateway '%s' at %s is not fetched again when there is room: %zu gateways wait for "
                   "room already (limits.maxServices)",
                   static_cast<void*>(this), from._gatewayId.c_str(), from._origin.c_str(), maxRefused);
            return;
        }
        it = _refusedGateways.emplace(from._gatewayId, RefusedGateway()).first;
        it->second._order = ++_fetchOrder;
    }
    RefusedGateway& r = it->second;
    r._pds = from._service;
    r._deviceId = from._deviceId;
    r._sender = sender;
    r._refused = refused;
    r._refusedAtMs = now;
    LOG_D(TAG, "{%p} gateway '%s' at %s lost %zu talkgroups to the asset bounds: it is fetched again once there "
          "is room", static_cast<void*>(this), from._gatewayId.c_str(), from._origin.c_str(), refused);
}

// Walks the refused gateways from the oldest refusal on and asks for a new fetch where there is
// room for at least one talkgroup. It starts nothing itself: it marks the device as wanted or
// queues the service, and the loop in startDueFetches does the rest.
void DiscoveryManager::retryRefusedGateways(uint64_t now)
{
    if (_refusedGateways.empty())
        return;
    const uint64_t retryMs = bound(&ConfigurationObjects::DiscoveryLimits::fetchRetryIntervalMs);
    const size_t maxWaiting = bound(&ConfigurationObjects::DiscoveryLimits::maxServices);
    // Iterators are collected so the walk can follow _order and not the map's keys. Erasing one
    // entry leaves the iterators to the others valid, which the loop below needs.
    std::vector<RefusedGatewayMap_t::iterator> inOrder;
    for (auto it = _refusedGateways.begin(); it != _refusedGateways.end(); ++it)
        inOrder.push_back(it);
    std::sort(inOrder.begin(), inOrder.end(),
              [](RefusedGatewayMap_t::iterator a, RefusedGatewayMap_t::iterator b) {
                  return a->second._order < b->second._order;
              });

    // The room that appears goes to the gateways refused first: the ones it cannot hold wait for more,
    // rather than all being fetched for a handful of free entries.
    const size_t maxAssets = bound(&ConfigurationObjects::DiscoveryLimits::maxAssets);
    // Room given away in this pass is counted here, as the talkgroups it is meant for are not in
    // _assets until their fetch is processed. With a bound of 100 and 90 assets kept, a gateway
    // refused 6 takes 6, the next sees 4, and after that nothing is left.
    std::map<std::string, size_t> promisedTo;
    size_t promised = 0;
    for (RefusedGatewayMap_t::iterator it : inOrder)
    {
        RefusedGateway& r = it->second;
        // With an interval of 5000, a refusal at 20000 is left alone at 24000 and looked at again
        // at 25000. A refusal time later than now counts as due.
        if (now >= r._refusedAtMs && now - r._refusedAtMs < retryMs)
            continue;
        const size_t used = _assets.size() + promised;
        // The comparison comes before the subtraction because the values are unsigned: a table
        // already at or over its bound must give 0, not a huge remainder. The sender's share below
        // is guarded in the same way.
        const size_t tableLeft = (used < maxAssets) ? maxAssets - used : 0;
        const size_t forSender = gatewayRoomFor(r._sender);
        size_t& toSender = promisedTo[r._sender];
        const size_t senderLeft = (forSender > toSender) ? forSender - toSender : 0;
        const size_t room = std::min(senderLeft, tableLeft);
        if (room == 0)
            continue;

        if (!r._deviceId.empty())
        {
            auto device = _services.find(r._deviceId);
            if (device == _services.end())
            {
                _refusedGateways.erase(it);     // the device has gone
                continue;
            }
            // An SSDP device goes through its tracker and not the waiting queue, so its retry
            // interval and a fetch still running hold it back as usual.
            wantFetch(device->second);
        }
        else if (_waitingServices.count(it->first) == 0 && _waitingServices.size() >= maxWaiting)
        {
            continue;       // the queue is full: tried again at the next call
        }
        else
        {
            // The branch before this one has ruled out a full queue, so the call is not refused
            // and its result needs no test before the entry is erased below.
            queueServiceFetch(it->first, r._pds);
        }
        // No more is reserved than was refused. A gateway refused 10 with room for 4 reserves 4
        // and is still fetched whole.
        const size_t take = std::min(room, r._refused);
        toSender += take;
        promised += take;
        LOG_D(TAG, "{%p} gateway '%s' is fetched again: there is room for %zu of the %zu talkgroups refused it",
              static_cast<void*>(this), it->first.c_str(), take, r._refused);
        // If talkgroups are refused once more, noteRefusedGateway makes a new entry with a new
        // _order, so the gateway then queues behind those that have been waiting.
        _refusedGateways.erase(it);
    }
}

// Sets up one retriever and starts it. bit names the document being fetched and is set in the
// query on completion. Whether the fetch succeeds, fails or cannot begin, it ends in
// handleUrlRetrievalCompletion, which takes the retriever out of the sets it enters here.
void DiscoveryManager::startFetch(_AssetQuery_t* query, uint64_t bit, const std::string& host, int port,
                                  const std::string& uri, bool useTls,
                                  const ConfigurationObjects::SecurityCertificate& security,
                                  ConfigurationObjects::Tls* tls)
{
    UrlRetriever* u = new UrlRetriever();
    {
        // Registered before it begins, because the completion erases it from both sets. Inserted
        // after that, a finished retriever would stay listed as running and use up a slot.
        std::unique_lock<std::recursive_mutex> g = lockTrackers();
        _runningRetrievers.insert(u);
        if (g_globalVars != nullptr)
            g_globalVars->discoveryManager_retrievers.insert(u);
    }
    u->setHost(host.c_str());
    u->setPort(port);
    u->setUri(uri.c_str());
    u->setUseTls(useTls);
    if (useTls)
    {
        u->setTlsCertificateAndKeyPem(security.certificate.c_str(), security.key.c_str());
        u->setTlsConfiguration(tls);
    }
    u->setApplicationCtx(query);
    // The callback holds this manager's pointer, so the manager has to outlive its running
    // fetches. cancelRunningFetches is what ends them.
    u->setCompletionCb([this, bit](UrlRetriever* r) { handleUrlRetrievalCompletion(r, bit); });
    if (!u->beginFetch())
    {
        // No thread and no callback will come: this fetch ends here, failed, so its query still completes.
        LOG_W(TAG, "{%p} fetch of '%s' could not begin", static_cast<void*>(this), uri.c_str());
        // Runs on this thread while callers already hold the lock, which works because the mutex
        // is recursive.
        handleUrlRetrievalCompletion(u, bit);
    }
}

// Ends one fetch, normally on the retriever's own thread: stores the body, retires the retriever
// and, once the query has all its parts, forwards the texts to the listener. The assets are not
// made here but when the owner passes the texts to processCorvaneConfiguration or
// processTrelliswareConfiguration.
void DiscoveryManager::handleUrlRetrievalCompletion(UrlRetriever* u, uint64_t opCode)
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    _AssetQuery_t* query = static_cast<_AssetQuery_t*>(u->getApplicationCtx());
    query->_opsFlags |= opCode;
    // Any status but 200, or an empty body, fails the whole query. One good TrellisWare part is
    // therefore dropped when the other part fails.
    if (u->getHttpStatus() == 200 && u->getBodySize() > 0)
    {
        std::string body(reinterpret_cast<const char*>(u->getBody()), u->getBodySize());
        // Only part B has its own slot. The Corvane document and TrellisWare part A both go to
        // _cfg1, as no query holds both.
        if (opCode == AQ_TRELLISWARE_PART_B)
            query->_cfg2.swap(body);
        else
            query->_cfg1.swap(body);
    }
    else
    {
        query->_failed = true;
    }

    _runningRetrievers.erase(u);
    if (g_globalVars != nullptr)
    {
        g_globalVars->discoveryManager_retrievers.erase(u);
        // Not deleted here, since this may be the retriever's own thread and deleting it waits for
        // that thread. startDueFetches or cancelRunningFetches does it later.
        g_globalVars->discoveryManager_retrieverTrash.push_back(u);
    }

    const bool trellisware = (opCode != AQ_CORVANE_CORE);
    // The first TrellisWare part to finish leaves here with the query still alive. The second goes
    // on and deletes it, so the query is freed once.
    if (!servicesQueryComplete(*query, trellisware))
        return;

    // The device may be fetched again (its next due fetch starts from the owner's next call).
    if (!query->_deviceId.empty())
    {
        auto device = _services.find(query->_deviceId);
        if (device != _services.end())
            device->second._fetchRunning = false;
    }

    // Cancellation and a departed gateway are tested before failure, so a fetch that was stopped
    // on purpose is not reported as a fetch error.
    if (query->_cancelled)
        LOG_D(TAG, "%s interrogation cancelled", trellisware ? "trellisware" : "corvane");
    else if (query->_gatewayGone)
        LOG_D(TAG, "%s interrogation of gateway '%s' ended after the gateway had gone: nothing of it is kept",
              trellisware ? "trellisware" : "corvane", query->_gatewayId.c_str());
    else if (query->_failed)
        refuseAsError(DiscoveryRefusals::rkFetchFailed, "%s interrogation failed for gateway '%s' at %s",
                      trellisware ? "trellisware" : "corvane", query->_gatewayId.c_str(),
                      query->_origin.empty() ? "an unknown address" : query->_origin.c_str());
    else if (query->_discoveryListener != nullptr)
    {
        LOG_D(TAG, "%s interrogation succeeded", trellisware ? "trellisware" : "corvane");
        // The text comes back through the owner's queue: where it came from comes back with it.
        ForwardedConfiguration f;
        // Hashed through c_str() because the listener gets C strings as well: a body with a zero
        // byte inside is cut at the same place on both sides, and the hashes still agree.
        f._textHash = trellisware ? configurationHash(query->_cfg1.c_str(), query->_cfg2.c_str())
                                  : configurationHash(query->_cfg1.c_str(), nullptr);
        f._origin = query->_origin;
        f._gatewayId = query->_gatewayId;
        f._deviceId = query->_deviceId;
        f._service = query->_service;
        // Dropping the oldest entry loses only its origin. If its text does come back, the
        // talkgroups are kept as those of an unknown gateway, and there is no later retry for what
        // the bounds refuse.
        if (_forwarded.size() >= SERVICES_FORWARDED_KEPT)
            _forwarded.pop_front();
        // Stored before the listener is called, because the owner may pass the text straight back
        // and takeForwarded must find it by then.
        _forwarded.push_back(f);
        if (trellisware)
            query->_discoveryListener->onForwardTrelliswareQueryToActiveDiscoveryManager(query->_cfg1.c_str(),
                                                                                       query->_cfg2.c_str());
        else
            query->_discoveryListener->onForwardCorvaneQueryToActiveDiscoveryManager(query->_cfg1.c_str());
    }
    // The texts given to the listener live in this query and end here, so a listener that passes
    // them on needs its own copy.
    delete query;
}

// Stops what is running and frees the retrievers. Marking comes first, then cancelling without the
// lock, then deleting, so each completion can run and see that its query was cancelled.
void DiscoveryManager::cancelRunningFetches()
{
    // Cancelled outside the lock: each completion takes it on its own thread before the join returns.
    std::vector<UrlRetriever*> running;
    {
        std::unique_lock<std::recursive_mutex> g = lockTrackers();
        for (UrlRetriever* u : _runningRetrievers)
        {
            static_cast<_AssetQuery_t*>(u->getApplicationCtx())->_cancelled = true;
            // A copy is needed because the completions erase from _runningRetrievers while this
            // list is being worked through.
            running.push_back(u);
        }
    }
    for (UrlRetriever* u : running)
        u->cancel();

    // Finished retrievers go now too: an engine that shuts down runs no further housekeeping.
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    if (g_globalVars != nullptr)
    {
        for (UrlRetriever* u : g_globalVars->discoveryManager_retrieverTrash)
            delete u;
        g_globalVars->discoveryManager_retrieverTrash.clear();
    }
    else
    {
        // Without g_globalVars the completions had no trash to put the retrievers in, so this list
        // is what still holds them. In the other branch the trash holds the same pointers, so
        // doing both would delete them twice.
        for (UrlRetriever* u : running)
            delete u;
    }
    _runningRetrievers.clear();
}

void DiscoveryManager::platformServiceUndiscovered(const char* pszId)
{
    if (!_started)
        return;
    LOG_E(TAG, "{%p} TODO platformServiceUndiscovered %s", static_cast<void*>(this), pszId ? pszId : "");
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    // Done under the same lock as the removal below. Otherwise a configuration still on its way
    // could bring the talkgroups back after they were removed.
    if (pszId != nullptr)
        forgetGatewayFetches(pszId);
    removeAssetsForService(pszId);
}

// Turns a Corvane document, handed back by the owner, into tracked assets. Parsing is done before
// the lock is taken. The text is then matched to the fetch it came from, which supplies the origin
// for the bounds. A text that matches nothing is still processed.
void DiscoveryManager::processCorvaneConfiguration(const char* pszCorvaneJson)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (pszCorvaneJson == nullptr || !CorvaneParser::parseToAssets(assets, pszCorvaneJson))
    {
        LOG_E(TAG, "failed to parse corvane configuration");
        return;
    }
    const uint64_t now = _clock();
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    ForwardedConfiguration from;
    takeForwarded(configurationHash(pszCorvaneJson, nullptr), from);
    if (from._gatewayGone)
    {
        LOG_D(TAG, "{%p} configuration of gateway '%s' dropped: the gateway went before it was taken",
              static_cast<void*>(this), from._gatewayId.c_str());
        return;
    }
    size_t refused = 0;
    std::string sender;
    for (const ConfigurationObjects::TalkgroupAsset& a : assets)
    {
        // A configuration whose origin is not known here shares its gateway's name instead.
        sender = !from._origin.empty() ? from._origin : "gateway '" + a.nodeId + "'";
        // Corvane assets are keyed by group id and record their nodeId as service, which is what
        // removeAssetsForService compares.
        if (!keepGatewayAsset(a, a.group.id, true, sender, from._origin))
            refused++;
    }
    keptGatewayConfiguration(from, sender, refused, now);
}

// Does for a TrellisWare pair what processCorvaneConfiguration does for one document, and needs
// both texts. Assets are keyed by nodeId here, and those of unknown origin share a single sender
// name, and so a single share of the bounds.
void DiscoveryManager::processTrelliswareConfiguration(const char* pszTwwConfig, const char* pszVgConfig)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (pszTwwConfig == nullptr || pszVgConfig == nullptr ||
        !TrelliswareParser::parseToAssets(assets, pszTwwConfig, pszVgConfig))
    {
        LOG_E(TAG, "failed to parse trellisware configuration");
        return;
    }
    const uint64_t now = _clock();
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    ForwardedConfiguration from;
    takeForwarded(configurationHash(pszTwwConfig, pszVgConfig), from);
    if (from._gatewayGone)
    {
        LOG_D(TAG, "{%p} configuration of gateway '%s' dropped: the gateway went before it was taken",
              static_cast<void*>(this), from._gatewayId.c_str());
        return;
    }
    const std::string sender = !from._origin.empty() ? from._origin : "a trellisware gateway";
    size_t refused = 0;
    for (const ConfigurationObjects::TalkgroupAsset& a : assets)
    {
        if (!keepGatewayAsset(a, a.nodeId, false, sender, from._origin))
            refused++;
    }
    keptGatewayConfiguration(from, sender, refused, now);
}

void DiscoveryManager::keptGatewayConfiguration(const ForwardedConfiguration& from, const std::string& sender,
                                                size_t refused, uint64_t now)
{
    // Only a configuration fetched here can be fetched again; one whose gateway is not known is
    // taken again at its gateway's next report.
    if (from._gatewayId.empty())
        return;
    // A configuration kept in full settles whatever an earlier fetch of the same gateway was
    // refused.
    if (refused == 0)
        _refusedGateways.erase(from._gatewayId);
    else
        noteRefusedGateway(from, sender, refused, now);
}

// Adds or updates one asset and tells the listener. It returns false only when the bounds refuse a
// new asset. A known one is updated without asking them, so a gateway repeating its configuration
// on a full table loses nothing.
bool DiscoveryManager::keepGatewayAsset(const ConfigurationObjects::TalkgroupAsset& a, const std::string& key,
                                        bool namesItsService, const std::string& sender, const std::string& origin)
{
    auto found = _assets.find(key);
    const bool isNew = (found == _assets.end());
    if (isNew)
    {
        std::string what = "asset '" + key + "' of gateway '" + a.nodeId + "'";
        if (!origin.empty())
            what += " at " + origin;
        if (!admitNewAsset(sender, true, what))
            return false;
        found = addAsset(key, sender, true);
        if (namesItsService)
            found->second->_serviceId = a.nodeId;
    }
    TgAssetTracker* t = found->second;
    t->_asset = a;
    t->_json = a.group.serialize();
    // A gateway's asset does not age out by the clock. It stays until it is removed, for instance
    // with its service.
    t->_staleAt = SERVICES_NEVER_STALE;
    LOG_D(TAG, "{%p} %s asset [%s]", static_cast<void*>(this), isNew ? "discovered" : "rediscovered", key.c_str());
    if (_pDiscoveryListener == nullptr)
        return true;
    // The listener is given the group id, not the key of the table. The two differ for TrellisWare
    // assets, which are keyed by nodeId.
    if (isNew)
        _pDiscoveryListener->onAssetDiscovered(a.group.id.c_str(), t->_json.c_str());
    else
        _pDiscoveryListener->onAssetRediscovered(a.group.id.c_str(), t->_json.c_str());
    return true;
}

// Removes the assets that recorded this service, ignoring case. A null or empty id ends it at
// once, because an empty one would match every tracker that has no service recorded. The caller
// holds the tracker lock.
void DiscoveryManager::removeAssetsForService(const char* pszId)
{
    if (pszId == nullptr || pszId[0] == 0 || _assets.empty())
        return;
    std::vector<std::string> removed;
    for (auto it = _assets.begin(); it != _assets.end();)
    {
        if (strcasecmp(it->second->_serviceId.c_str(), pszId) != 0)
        {
            ++it;
            continue;
        }
        removed.push_back(it->first);
        // Told before the tracker is given up, as the id and JSON passed on are the tracker's own
        // strings.
        if (_pDiscoveryListener != nullptr)
            _pDiscoveryListener->onAssetUndiscovered(it->second->_asset.group.id.c_str(), it->second->_json.c_str());
        // The iterator moves on before forgetAsset gets the old position, so the loop does not
        // continue from an erased entry.
        forgetAsset(it++);
    }
    // Three removals give three lines, four give the single summary.
    if (removed.size() > SERVICES_NAMED_REMOVALS)
    {
        LOG_W(TAG, "%zu assets have removed due to their hosting service '%s' being removed", removed.size(), pszId);
        return;
    }
    for (const std::string& key : removed)
        LOG_W(TAG, "asset '%s' has removed due to it's hosting service being removed", key.c_str());
}
