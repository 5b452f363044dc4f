#pragma once

// Bridge events, which the engine's bridge operations raise to the API layer's subscriber on
// "engineMainQ". The engine calls it and does not implement it.
class IBridgeNotifications
{
public:
    virtual ~IBridgeNotifications() {}

    virtual void onBridgeCreated(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onBridgeCreateFailed(const char* pszId, const char* pszEventExtraJson) = 0;
    virtual void onBridgeDeleted(const char* pszId, const char* pszEventExtraJson) = 0;
};
