// Gateway configurations fetched from the network: the discovery core's talkgroup document and the
// Trellisware radio and voice-gateway pair. The first byte picks the parser (odd, as 'C': discovery
// core; even, as 'T': Trellisware); for Trellisware the rest is the radio text, a NUL, then the
// voice-gateway text.
// Beyond not crashing, every accepted document must give assets that the engine can take as they are,
// with IP addresses and ports of 1 to 65535 wherever a side is given. Each document then goes through
// a discovery manager with small asset bounds, which must keep what it tracks within them.

#include "FuzzSupport.h"

#include "ConfigurationObjects.h"
#include "CorvaneParser.h"
#include "DiscoveryManager.h"
#include "GlobalVars.h"
#include "IDiscoveryListener.h"
#include "RefPtr.h"
#include "TrelliswareParser.h"
#include "UtilsNet.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
    using ConfigurationObjects::Group;
    using ConfigurationObjects::TalkgroupAsset;

    std::vector<TalkgroupAsset> fuzzPrefilled()
    {
        TalkgroupAsset earlier;
        earlier.nodeId = "earlier";
        return {earlier};
    }

    void fuzzCheckOutcome(bool ok, const std::vector<TalkgroupAsset>& assets, const std::string& input)
    {
        if (!ok && !assets.empty())
            FuzzSupport::fail("a refused document left assets in the list", input, assets[0].nodeId);
        if (ok && (assets.empty() || assets[0].nodeId != "earlier"))
            FuzzSupport::fail("an accepted document lost the assets the list held", input, "");
    }

    // The engine creates the group from this JSON: it must read back as the same group.
    void fuzzCheckGroupRoundTrip(const Group& g, const std::string& input)
    {
        const std::string once = g.serialize(-1);
        Group back;
        if (!back.deserialize(once.c_str()) || back.serialize(-1) != once)
            FuzzSupport::fail("an asset's group does not read back", input, once);
    }

    // A side the engine would open a socket on: an IP address and a port of 1 to 65535.
    bool fuzzSideUsable(const ConfigurationObjects::NetworkAddress& a)
    {
        return Utils::isIpAddress(a.address.c_str()) && a.port >= 1 && a.port <= 65535;
    }

    bool fuzzIsUpperHex32(const std::string& s)
    {
        if (s.size() != 32)
            return false;
        for (char c : s)
        {
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
                return false;
        }
        return true;
    }

    constexpr size_t FUZZ_MAX_ASSETS = 5;
    constexpr size_t FUZZ_MAX_ASSETS_PER_SENDER = 3;

    class FuzzAssetListener : public IDiscoveryListener
    {
    public:
        std::string input;
        size_t assets = 0;

        void onAssetDiscovered(const char*, const char*) override
        {
            if (++assets > FUZZ_MAX_ASSETS)
                FuzzSupport::fail("the manager kept more assets than its bound", input, "");
        }
        void onAssetRediscovered(const char*, const char*) override {}
        void onAssetUndiscovered(const char*, const char*) override { assets--; }
        void onGroupDiscovered(const char*, const char*) override {}
        void onGroupRediscovered(const char*, const char*) override {}
        void onGroupUndiscovered(const char*, const char*) override {}
        void onForwardCorvaneQueryToActiveDiscoveryManager(const char*) override {}
        void onForwardTrelliswareQueryToActiveDiscoveryManager(const char*, const char*) override {}
    };

    // A manager that is never started: it fetches nothing, and its stop forgets what it keeps.
    struct FuzzManager
    {
        FuzzManager()
        {
            g_globalVars = new GlobalVars();
            manager = RefPtr<DiscoveryManager>(new DiscoveryManager());
            manager->setDiscoveryListener(&listener);
            ConfigurationObjects::DiscoveryConfiguration c;
            c.limits.maxAssets = FUZZ_MAX_ASSETS;
            c.limits.maxAssetsPerSender = FUZZ_MAX_ASSETS_PER_SENDER;
            c.limits.maxGatewayAssetsPerAddress = FUZZ_MAX_ASSETS_PER_SENDER;
            manager->configure(&c);
        }

        FuzzAssetListener listener;
        unsigned inputs = 0;
        RefPtr<DiscoveryManager> manager;
    };

    FuzzManager& fuzzManager()
    {
        static FuzzManager m;
        return m;
    }

    void fuzzTrellisware(const std::string& input)
    {
        const size_t nul = input.find('\0');
        const std::string radio = input.substr(0, nul);
        const std::string gateway = nul == std::string::npos ? std::string() : input.substr(nul + 1);

        std::vector<TalkgroupAsset> assets = fuzzPrefilled();
        const bool ok = TrelliswareParser::parseToAssets(assets, radio.c_str(), gateway.c_str());
        fuzzCheckOutcome(ok, assets, input);
        for (size_t i = 1; i < assets.size(); i++)
        {
            const Group& g = assets[i].group;
            if (!fuzzIsUpperHex32(g.id) || assets[i].nodeId != g.id)
                FuzzSupport::fail("a channel id is not an upper-case MD5", input, g.id);
            if (g.type != Group::gtAudio || g.name.empty() || g.source != TrelliswareParser::GROUP_SOURCE)
                FuzzSupport::fail("a channel's group is not a named Trellisware audio group", input, g.serialize(-1));
            if (!fuzzSideUsable(g.rx) || g.rx.address != g.tx.address || g.rx.port != g.tx.port)
                FuzzSupport::fail("a channel passed validation with unusable addresses", input, g.serialize(-1));
            if (g.txAudio.encoder != ConfigurationObjects::TxAudio::ctAmrNb5900 || g.txAudio.framingMs != 20 ||
                !g.cryptoPassword.empty())
                FuzzSupport::fail("a channel's group audio or encryption is not the fixed one", input, g.serialize(-1));
            fuzzCheckGroupRoundTrip(g, input);
        }
        fuzzManager().manager->processTrelliswareConfiguration(radio.c_str(), gateway.c_str());
    }

    void fuzzCorvane(const std::string& input)
    {
        std::vector<TalkgroupAsset> assets = fuzzPrefilled();
        const bool ok = CorvaneParser::parseToAssets(assets, input.c_str());
        fuzzCheckOutcome(ok, assets, input);
        for (size_t i = 1; i < assets.size(); i++)
        {
            if (assets[i].nodeId != assets[1].nodeId)
                FuzzSupport::fail("talkgroups of one document name different cores", input, assets[i].nodeId);
            const Group& g = assets[i].group;
            for (const ConfigurationObjects::NetworkAddress* side : {&g.rx, &g.tx})
            {
                if (!(side->address.empty() && side->port == 0) && !fuzzSideUsable(*side))
                    FuzzSupport::fail("a talkgroup was kept with an unusable address or port", input, g.serialize(-1));
            }
            fuzzCheckGroupRoundTrip(assets[i].group, input);
        }
        fuzzManager().manager->processCorvaneConfiguration(input.c_str());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string rest = FuzzSupport::text(data + 1, size - 1);
    FuzzManager& m = fuzzManager();
    m.listener.input = rest;
    if ((data[0] & 1) != 0)
        fuzzCorvane(rest.substr(0, rest.find('\0')));
    else
        fuzzTrellisware(rest);
    if (m.manager->assetCount() > FUZZ_MAX_ASSETS)
        FuzzSupport::fail("the manager's asset table outgrew its bound", rest, "");
    // Gateway assets never age: every eighth input the manager forgets them all.
    if (++m.inputs % 8 == 0)
    {
        m.manager->stop();
        if (m.listener.assets != 0 || m.manager->assetCount() != 0)
            FuzzSupport::fail("a stop left assets behind", rest, "");
    }
    return 0;
}
