// The engine's side of discovery: the manager's settings and start, the listener slots, and the
// host's notices (services its own browser found, platform changes), each moved onto "engineMainQ".

#include "Engine.h"

#include "DiscoveryManager.h"
#include "GlobalVars.h"
#include "ILogger.h"
#include "Leaf.h"
#include "PlatformChangeList.h"

#include <string>

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* NETWORK_OFFLINE = "SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE";
    constexpr const char* NETWORK_ONLINE = "SONVEK_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE";

    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? s : "";
    }
}

void Engine::setupAndStartDiscovery()
{
    if (_discoveryManager == nullptr)
    {
        return;
    }

    // The manager was made at initialisation with the default; the policy applied since decides.
    _discoveryManager->multicastRejoinSecs = _policy.networking.multicastRejoinSecs;

    ConfigurationObjects::DiscoveryConfiguration& d = _policy.discovery;
    if (!d.corvane.enabled && !d.ssdp.enabled && !d.sap.enabled && !d.cistech.enabled && !d.trellisware.enabled)
    {
        if (g_logger) g_logger->i(TAG, "discovery has been disabled");
        return;
    }

    for (std::string* nic : {&d.corvane.interfaceName, &d.ssdp.interfaceName, &d.sap.interfaceName,
                             &d.cistech.interfaceName})
    {
        if (nic->empty())
        {
            *nic = _policy.networking.defaultNic;
        }
    }

    if (d.corvane.enabled && (d.corvane.security.certificate.empty() || d.corvane.security.key.empty()))
    {
        d.corvane.security.certificate = _policy.security.certificate.certificate;
        d.corvane.security.key = _policy.security.certificate.key;
        if (g_logger) g_logger->i(TAG, "assigned engine default certificate and key for corvane discovery");
    }

    if (_discoveryManager->configure(&d))
    {
        _discoveryManager->start();
    }
}

void Engine::platformNotifyChanges(const char* jsonChangesArray)
{
    const std::string text = copyOf(jsonChangesArray);
    _te->submit("platformNotifyChanges", [this, text]() { runPlatformNotifyChanges(text); }, 0, 0, -1);
}

void Engine::runPlatformNotifyChanges(const std::string& text)
{
    PlatformChangeList::Outcome_t outcome = PlatformChangeList::pclMalformed;
    try
    {
        outcome = PlatformChangeList::forEachName(text, [this](const std::string& name) {
            if (g_logger) g_logger->d(TAG, "platformNotifyChanges '%s'", name.c_str());

            if (name == NETWORK_OFFLINE || name == NETWORK_ONLINE)
            {
                const bool online = (name == NETWORK_ONLINE);
                if (g_globalVars != nullptr)
                {
                    g_globalVars->networkAvailable.store(online);
                }
                for (Leaf* leaf : _leaves)
                {
                    leaf->networkConnected(online);
                }
            }

            PlatformChangeList::notifyPlatform(name);
        });
    }
    catch (...)
    {
        outcome = PlatformChangeList::pclMalformed;
    }

    if (outcome == PlatformChangeList::pclNotAnArray)
    {
        if (g_logger) g_logger->e(TAG, "platformNotifyChanges was not passed an array '%s'", text.c_str());
    }
    else if (outcome == PlatformChangeList::pclMalformed)
    {
        if (g_logger) g_logger->e(TAG, "exception in platformNotifyChanges!");
    }
}

void Engine::platformServiceDiscovered(const char* pszId, const char* pszInfoJson)
{
    const std::string id = copyOf(pszId);
    const std::string json = copyOf(pszInfoJson);
    _te->submit(
        "platformServiceDiscovered",
        [this, id, json]() {
            if (_discoveryManager != nullptr)
                _discoveryManager->platformServiceDiscovered(id.c_str(), json.c_str());
        },
        0, 0, -1);
}

void Engine::platformServiceRediscovered(const char* pszId, const char* pszInfoJson)
{
    const std::string id = copyOf(pszId);
    const std::string json = copyOf(pszInfoJson);
    _te->submit(
        "platformServiceRediscovered",
        [this, id, json]() {
            if (_discoveryManager != nullptr)
                _discoveryManager->platformServiceRediscovered(id.c_str(), json.c_str());
        },
        0, 0, -1);
}

void Engine::platformServiceUndiscovered(const char* pszId)
{
    const std::string id = copyOf(pszId);
    _te->submit(
        "platformServiceUndiscovered",
        [this, id]() {
            if (_discoveryManager != nullptr)
                _discoveryManager->platformServiceUndiscovered(id.c_str());
        },
        0, 0, -1);
}

void Engine::onAssetDiscovered(const char* pszId, const char* pszNodeJson)
{
    onGroupAssetDiscovered(pszId, pszNodeJson, nullptr);
}

void Engine::onAssetRediscovered(const char* pszId, const char* pszNodeJson)
{
    onGroupAssetRediscovered(pszId, pszNodeJson, nullptr);
}

void Engine::onAssetUndiscovered(const char* pszId, const char* pszNodeJson)
{
    onGroupAssetUndiscovered(pszId, pszNodeJson, nullptr);
}

void Engine::onGroupDiscovered(const char* pszId, const char* pszGroupJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupDiscovered %s = [%s]", copyOf(pszId).c_str(), copyOf(pszGroupJson).c_str());
}

void Engine::onGroupRediscovered(const char* pszId, const char* pszGroupJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupRediscovered %s = [%s]", copyOf(pszId).c_str(),
                              copyOf(pszGroupJson).c_str());
}

void Engine::onGroupUndiscovered(const char* pszId, const char* pszGroupJson)
{
    if (g_logger) g_logger->d(TAG, "onGroupUndiscovered %s = [%s]", copyOf(pszId).c_str(),
                              copyOf(pszGroupJson).c_str());
}

void Engine::onForwardCorvaneQueryToActiveDiscoveryManager(const char* pszCorvaneJson)
{
    const std::string json = copyOf(pszCorvaneJson);
    _te->submit(
        "onForwardCorvaneQueryToActiveDiscoveryManager",
        [this, json]() {
            if (_discoveryManager != nullptr)
                _discoveryManager->processCorvaneConfiguration(json.c_str());
        },
        0, 0, -1);
}

void Engine::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* pszTwwConfig, const char* pszVgConfig)
{
    const std::string tww = copyOf(pszTwwConfig);
    const std::string vg = copyOf(pszVgConfig);
    _te->submit(
        "onForwardTrelliswareQueryToActiveDiscoveryManager",
        [this, tww, vg]() {
            if (_discoveryManager != nullptr)
                _discoveryManager->processTrelliswareConfiguration(tww.c_str(), vg.c_str());
        },
        0, 0, -1);
}
