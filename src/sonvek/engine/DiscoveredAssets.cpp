#include "DiscoveredAssets.h"

#include "ConfigurationObjects.h"
#include "CryptoCertificates.h"
#include "EngineEvents.h"
#include "EngineSettings.h"
#include "EngineText.h"
#include "Group.h"
#include "GroupLifecycle.h"
#include "GroupRegistry.h"
#include "IGroupNotifications.h"
#include "Log.h"
#include "QueueAssert.h"

#include <algorithm>
#include <vector>

using EngineText::copyOf;

namespace
{
    constexpr const char* TAG = "Engine";

    // An asset id ends up in file names (captures, recordings): it must be one plain path component.
    bool isSafePathComponent(const std::string& id)
    {
        if (id.empty() || id == "." || id == "..")
        {
            return false;
        }
        for (unsigned char c : id)
        {
            if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            {
                return false;
            }
        }
        return true;
    }

    // Certificate texts that came over the network are data: literal PEM only, never a reference
    // this process would resolve against its own files or store.
    void keepLiteral(std::string& pem, bool isKey)
    {
        if (isKey)
        {
            Crypto::finalizeKeyPem(pem, Crypto::poReceived);
        }
        else
        {
            Crypto::finalizeCertPem(pem, Crypto::poReceived);
        }
        if (!pem.empty() && pem[0] == '@')
        {
            pem.clear();
        }
    }

    void keepLiteralCertificates(std::vector<ConfigurationObjects::Kestrix>& relays)
    {
        for (ConfigurationObjects::Kestrix& kx : relays)
        {
            keepLiteral(kx.certificate, false);
            keepLiteral(kx.certificateKey, true);
            for (std::string& ca : kx.caCertificates)
            {
                keepLiteral(ca, false);
            }
            kx.caCertificates.erase(std::remove(kx.caCertificates.begin(), kx.caCertificates.end(), std::string()),
                                    kx.caCertificates.end());
        }
    }

    // What a descriptor would do to this machine rather than to the group on the network: devices,
    // interfaces, files, captures and impairments stay as this engine's defaults.
    void resetLocalEffects(ConfigurationObjects::Group& g)
    {
        const ConfigurationObjects::Group defaults;
        g.interfaceName = defaults.interfaceName;
        g.audio = defaults.audio;
        g.timeline = defaults.timeline;
        g.rxCapture = defaults.rxCapture;
        g.txCapture = defaults.txCapture;
        g.rxImpairment = defaults.rxImpairment;
        g.txImpairment = defaults.txImpairment;
        g.appTransport = defaults.appTransport;
        g.allowLoopback = defaults.allowLoopback;
        g.bridgeTargetOutputDetail = defaults.bridgeTargetOutputDetail;
        g._attached.setNull();
        keepLiteralCertificates(g.kestrixs);
        keepLiteralCertificates(g.kestrixCluster.kestrixs);
    }
}

DiscoveredAssets::DiscoveredAssets(TaskExecutor& mainQueue, GroupRegistry& groups, EngineEvents& events,
                                   GroupLifecycle& lifecycle, const EngineSettings& settings)
    : _te(mainQueue), _groups(groups), _events(events), _lifecycle(lifecycle), _settings(settings)
{
}

void DiscoveredAssets::onGroupAssetDiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    _te.submit("onGroupAssetDiscovered", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
        runGroupAssetDiscovered(id, j, x);
    });
}

void DiscoveredAssets::runGroupAssetDiscovered(const std::string& id, const std::string& json, const std::string& extra)
{
    SV_ASSERT_ON_QUEUE(&_te);
    LOG_D(TAG, "onGroupAssetDiscovered: %s", id.c_str());

    ConfigurationObjects::Group g;
    if (json.empty() || !g.deserialize(json.c_str()))
    {
        LOG_E(TAG, "onGroupAssetDiscovered: %s - cannot read its group json", id.c_str());
        return;
    }
    // The group is made under the descriptor's id and looked up under the event's: both must be the
    // same, or a later undiscovery would delete a group it never made.
    if (g.id != id)
    {
        LOG_E(TAG, "onGroupAssetDiscovered: %s - its group json carries another id", id.c_str());
        return;
    }
    if (!isSafePathComponent(id))
    {
        LOG_E(TAG, "onGroupAssetDiscovered: refused an asset whose id is not a plain name");
        return;
    }
    auto making = _groupsBeingMade.find(id);
    if (making != _groupsBeingMade.end())
    {
        // Found again while its group is still being made: whatever undiscovery came between is undone.
        making->second._undiscovered = false;
        LOG_D(TAG, "onGroupAssetDiscovered: %s - its group is being made", id.c_str());
        return;
    }
    if (_groups.find(id.c_str()) != nullptr)
    {
        LOG_W(TAG, "onGroupAssetDiscovered: %s - group is already known", id.c_str());
        return;
    }

    IGroupNotifications* gn = _events.groupSubscriber();
    if (gn != nullptr)
    {
        gn->onGroupAssetDiscovered(id.c_str(), json.c_str(), extra.c_str());
    }

    resetLocalEffects(g);
    // Whether a talkgroup is recorded is this engine's choice: without timelines there is nothing to
    // record into, and each of a gateway's groups would say so.
    g.timeline.enabled = g.timeline.enabled && _settings.policy().timelines.enabled;
    _lifecycle.createGroup(g.serialize().c_str());
    // Runs right behind the creation: remembers which group it made, if it made one. An undiscovery
    // may already wait on the queue ahead of the creation (the asset aged out while its discovery
    // waited its turn): it finds no group, so it is held until the group exists and acted on here.
    _groupsBeingMade[id] = BeingMade();
    if (!_te.submit("onGroupAssetDiscovered/created", [this, id]() { groupOfAssetMade(id); }))
    {
        _groupsBeingMade.erase(id);
    }
}

void DiscoveredAssets::groupOfAssetMade(const std::string& id)
{
    SV_ASSERT_ON_QUEUE(&_te);
    auto making = _groupsBeingMade.find(id);
    if (making == _groupsBeingMade.end())
    {
        return;
    }
    const BeingMade made = making->second;
    _groupsBeingMade.erase(making);
    Group* group = _groups.find(id.c_str());
    if (group != nullptr && _groupsFromAssets.count(id) == 0)
    {
        _groupsFromAssets[id] = group->getNumericId();
    }
    if (made._undiscovered)
    {
        runGroupAssetUndiscovered(id, made._json, made._extra);
    }
}

bool DiscoveredAssets::isGroupFromAsset(const std::string& id)
{
    SV_ASSERT_ON_QUEUE(&_te);
    auto it = _groupsFromAssets.find(id);
    Group* group = _groups.find(id.c_str());
    return it != _groupsFromAssets.end() && group != nullptr && group->getNumericId() == it->second;
}

void DiscoveredAssets::onGroupAssetRediscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    _te.submit("onGroupAssetRediscovered", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
        runGroupAssetRediscovered(id, j, x);
    });
}

void DiscoveredAssets::runGroupAssetRediscovered(const std::string& id, const std::string& json,
                                                 const std::string& extra)
{
    SV_ASSERT_ON_QUEUE(&_te);
    LOG_D(TAG, "onGroupAssetRediscovered: %s", id.c_str());
    if (_groups.find(id.c_str()) == nullptr)
    {
        LOG_W(TAG, "onGroupAssetRediscovered: %s for an unknown group!", id.c_str());
        return;
    }
    IGroupNotifications* gn = _events.groupSubscriber();
    if (gn != nullptr)
    {
        gn->onGroupAssetRediscovered(id.c_str(), json.c_str(), extra.c_str());
    }
}

void DiscoveredAssets::onGroupAssetUndiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    _te.submit("onGroupAssetUndiscovered", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
        runGroupAssetUndiscovered(id, j, x);
    });
}

void DiscoveredAssets::runGroupAssetUndiscovered(const std::string& id, const std::string& json,
                                                 const std::string& extra)
{
    SV_ASSERT_ON_QUEUE(&_te);
    LOG_D(TAG, "onGroupAssetUndiscovered: %s", id.c_str());
    auto making = _groupsBeingMade.find(id);
    if (making != _groupsBeingMade.end())
    {
        making->second._undiscovered = true;
        making->second._json = json;
        making->second._extra = extra;
        LOG_D(TAG, "onGroupAssetUndiscovered: %s - its group is deleted once it is made", id.c_str());
        return;
    }
    if (_groups.find(id.c_str()) == nullptr)
    {
        _groupsFromAssets.erase(id);
        LOG_D(TAG, "onGroupAssetUndiscovered: %s for an unknown group!", id.c_str());
        return;
    }
    IGroupNotifications* gn = _events.groupSubscriber();
    if (gn != nullptr)
    {
        gn->onGroupAssetUndiscovered(id.c_str(), json.c_str(), extra.c_str());
    }
    if (!isGroupFromAsset(id))
    {
        LOG_W(TAG, "onGroupAssetUndiscovered: %s - not made from an asset, left in place", id.c_str());
        return;
    }
    _groupsFromAssets.erase(id);
    _lifecycle.deleteGroup(id.c_str());
}
