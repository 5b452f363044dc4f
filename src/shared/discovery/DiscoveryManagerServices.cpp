// Services the discovery manager learned of (from SSDP or from the host platform): their interrogation
// over HTTP(S), and the talkgroup assets their configurations gave.

#include "CorvaneParser.h"
#include "DiscoveryManager.h"
#include "GlobalVars.h"
#include "Log.h"
#include "TrelliswareParser.h"
#include "UrlRetriever.h"

#include <strings.h>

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
    const bool core = (pds.type == CORVANE_CORE_MDNS_SERVICE_TYPE);
    if (!core && pds.type != TRELLISWARE_MDNS_SERVICE_TYPE)
    {
        LOG_W(TAG, "{%p} platformServiceRediscovered does not support '%s'", static_cast<void*>(this),
              pds.type.c_str());
        return;
    }

    _AssetQuery_t* query = new _AssetQuery_t();
    query->_discoveryListener = _pDiscoveryListener;
    if (core)
    {
        const bool useTls = strncasecmp(pds.uri.c_str(), SERVICES_HTTPS_SCHEME, strlen(SERVICES_HTTPS_SCHEME)) == 0;
        // The document decides which groups this node joins; fetched in clear, anyone on the path may
        // write it. Said once per location, as the same device announces itself over and over.
        if (!useTls && _plainHttpLocationsWarned.insert(pds.uri).second)
            LOG_W(TAG, "{%p} the configuration at '%s' is fetched without TLS: it is not authenticated",
                  static_cast<void*>(this), pds.uri.c_str());
        startFetch(query, AQ_CORVANE_CORE, pds.address.address, pds.address.port, pds.uri, useTls,
                   _configuration.corvane.security, &_configuration.corvane.tls);
    }
    else
    {
        startFetch(query, AQ_TRELLISWARE_PART_A, pds.address.address, SERVICES_TRELLISWARE_PORT,
                   SERVICES_TRELLISWARE_PART_A_URI, true, _configuration.trellisware.security,
                   &_configuration.trellisware.tls);
        startFetch(query, AQ_TRELLISWARE_PART_B, pds.address.address, SERVICES_TRELLISWARE_PORT,
                   SERVICES_TRELLISWARE_PART_B_URI, true, _configuration.trellisware.security,
                   &_configuration.trellisware.tls);
    }
}

void DiscoveryManager::startFetch(_AssetQuery_t* query, uint64_t bit, const std::string& host, int port,
                                  const std::string& uri, bool useTls,
                                  const ConfigurationObjects::SecurityCertificate& security,
                                  ConfigurationObjects::Tls* tls)
{
    UrlRetriever* u = new UrlRetriever();
    {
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
    u->setCompletionCb([this, bit](UrlRetriever* r) { handleUrlRetrievalCompletion(r, bit); });
    if (!u->beginFetch())
    {
        // No thread and no callback will come: this fetch ends here, failed, so its query still completes.
        LOG_W(TAG, "{%p} fetch of '%s' could not begin", static_cast<void*>(this), uri.c_str());
        handleUrlRetrievalCompletion(u, bit);
    }
}

void DiscoveryManager::handleUrlRetrievalCompletion(UrlRetriever* u, uint64_t opCode)
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    _AssetQuery_t* query = static_cast<_AssetQuery_t*>(u->getApplicationCtx());
    query->_opsFlags |= opCode;
    if (u->getHttpStatus() == 200 && u->getBodySize() > 0)
    {
        std::string body(reinterpret_cast<const char*>(u->getBody()), u->getBodySize());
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
        g_globalVars->discoveryManager_retrieverTrash.push_back(u);
    }

    const bool trellisware = (opCode != AQ_CORVANE_CORE);
    if (!servicesQueryComplete(*query, trellisware))
        return;

    if (query->_cancelled)
        LOG_D(TAG, "%s interrogation cancelled", trellisware ? "trellisware" : "corvane");
    else if (query->_failed)
        LOG_E(TAG, "%s interrogation failed", trellisware ? "trellisware" : "corvane");
    else if (query->_discoveryListener != nullptr)
    {
        LOG_D(TAG, "%s interrogation succeeded", trellisware ? "trellisware" : "corvane");
        if (trellisware)
            query->_discoveryListener->onForwardTrelliswareQueryToActiveDiscoveryManager(query->_cfg1.c_str(),
                                                                                       query->_cfg2.c_str());
        else
            query->_discoveryListener->onForwardCorvaneQueryToActiveDiscoveryManager(query->_cfg1.c_str());
    }
    delete query;
}

void DiscoveryManager::cancelRunningFetches()
{
    // Cancelled outside the lock: each completion takes it on its own thread before the join returns.
    std::vector<UrlRetriever*> running;
    {
        std::unique_lock<std::recursive_mutex> g = lockTrackers();
        for (UrlRetriever* u : _runningRetrievers)
        {
            static_cast<_AssetQuery_t*>(u->getApplicationCtx())->_cancelled = true;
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
    removeAssetsForService(pszId);
}

void DiscoveryManager::processCorvaneConfiguration(const char* pszCorvaneJson)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (pszCorvaneJson == nullptr || !CorvaneParser::parseToAssets(assets, pszCorvaneJson))
    {
        LOG_E(TAG, "failed to parse corvane configuration");
        return;
    }
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    for (const ConfigurationObjects::TalkgroupAsset& a : assets)
        keepGatewayAsset(a, a.group.id, true);
}

void DiscoveryManager::processTrelliswareConfiguration(const char* pszTwwConfig, const char* pszVgConfig)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (pszTwwConfig == nullptr || pszVgConfig == nullptr ||
        !TrelliswareParser::parseToAssets(assets, pszTwwConfig, pszVgConfig))
    {
        LOG_E(TAG, "failed to parse trellisware configuration");
        return;
    }
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    for (const ConfigurationObjects::TalkgroupAsset& a : assets)
        keepGatewayAsset(a, a.nodeId, false);
}

void DiscoveryManager::keepGatewayAsset(const ConfigurationObjects::TalkgroupAsset& a, const std::string& key,
                                        bool namesItsService)
{
    TgAssetTracker*& t = _assets[key];
    const bool isNew = (t == nullptr);
    if (isNew)
    {
        t = new TgAssetTracker();
        if (namesItsService)
            t->_serviceId = a.nodeId;
    }
    t->_asset = a;
    t->_json = a.group.serialize();
    t->_staleAt = SERVICES_NEVER_STALE;
    LOG_D(TAG, "{%p} %s asset [%s]", static_cast<void*>(this), isNew ? "discovered" : "rediscovered", key.c_str());
    if (_pDiscoveryListener == nullptr)
        return;
    if (isNew)
        _pDiscoveryListener->onAssetDiscovered(a.group.id.c_str(), t->_json.c_str());
    else
        _pDiscoveryListener->onAssetRediscovered(a.group.id.c_str(), t->_json.c_str());
}

void DiscoveryManager::removeAssetsForService(const char* pszId)
{
    if (pszId == nullptr || pszId[0] == 0 || _assets.empty())
        return;
    for (auto it = _assets.begin(); it != _assets.end();)
    {
        if (strcasecmp(it->second->_serviceId.c_str(), pszId) != 0)
        {
            ++it;
            continue;
        }
        LOG_W(TAG, "asset '%s' has removed due to it's hosting service being removed", it->first.c_str());
        if (_pDiscoveryListener != nullptr)
            _pDiscoveryListener->onAssetUndiscovered(it->second->_asset.group.id.c_str(), it->second->_json.c_str());
        delete it->second;
        it = _assets.erase(it);
    }
}
