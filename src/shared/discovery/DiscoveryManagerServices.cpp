// Services the discovery manager learned of (from SSDP or from the host platform) and the talkgroup
// assets their configurations gave.

#include "DiscoveryManager.h"
#include "Log.h"

#include <mutex>

#include <strings.h>

uint64_t DiscoveryManager::serviceStaleAt(const char* pszId)
{
    std::unique_lock<std::recursive_mutex> g = lockTrackers();
    auto it = _services.find(pszId != nullptr ? pszId : "");
    return (it != _services.end()) ? it->second._staleAt : 0;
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
