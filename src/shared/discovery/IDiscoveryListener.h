#pragma once

// What the discovery manager reports: assets and groups found, seen again and lost (an id and a JSON
// text each), and configurations fetched from discovered services, to be handed back to the active
// discovery manager. Called on the discovery manager's threads; the texts are lent for the call.
class IDiscoveryListener
{
public:
    virtual ~IDiscoveryListener() {}

    virtual void onAssetDiscovered(const char* pszId, const char* pszNodeJson) = 0;
    virtual void onAssetRediscovered(const char* pszId, const char* pszNodeJson) = 0;
    virtual void onAssetUndiscovered(const char* pszId, const char* pszNodeJson) = 0;
    virtual void onGroupDiscovered(const char* pszId, const char* pszGroupJson) = 0;
    virtual void onGroupRediscovered(const char* pszId, const char* pszGroupJson) = 0;
    virtual void onGroupUndiscovered(const char* pszId, const char* pszGroupJson) = 0;
    virtual void onForwardCorvaneQueryToActiveDiscoveryManager(const char* pszCorvaneJson) = 0;
    virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* pszTwwConfig,
                                                                   const char* pszVgConfig) = 0;
};
