#include "CorvaneParser.h"

#include "ConfigJson.h"
#include "GatewayJson.h"
#include "Log.h"

using ConfigurationObjects::json;

namespace
{
    // Members of an object, elements of an array, nothing for null or a missing key, one for any
    // single value.
    size_t corvaneElementCount(const json* v)
    {
        if (v == nullptr || v->is_null())
            return 0;
        if (v->is_array() || v->is_object())
            return v->size();
        return 1;
    }

    // A side left out (no address, no port) is no socket, as in a group reached through a relay
    // only; a side given must be usable.
    bool corvaneSideUsable(const ConfigurationObjects::Group& g, const char* side,
                           const ConfigurationObjects::NetworkAddress& a)
    {
        if (a.address.empty() && a.port == 0)
            return true;
        return Discovery::gatewaySideUsable(CorvaneParser::TAG, "talkgroup", g.id, side, a.address, a.port);
    }
}

bool CorvaneParser::parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* text)
{
    json doc;
    if (text == nullptr || *text == '\0' || !ConfigurationObjects::ConfigJson::parseDocument(text, doc))
    {
        assets.clear();
        return false;
    }

    const json* talkGroups = Discovery::gatewayMember(doc, "talkGroups");
    size_t count = corvaneElementCount(talkGroups);
    if (count == 0)
    {
        LOG_E(TAG, "no talk group elements found");
        assets.clear();
        return false;
    }

    const json* thingInfo = Discovery::gatewayMember(doc, "thingInfo");
    const json* nodeId = thingInfo != nullptr ? Discovery::gatewayMember(*thingInfo, "id") : nullptr;

    for (size_t i = 0; i < count; i++)
    {
        // Only array elements are talkgroups; every one of them belongs to the device named in the
        // document, so without that name none can be kept.
        if (!talkGroups->is_array() || nodeId == nullptr || !nodeId->is_string())
            continue;
        ConfigurationObjects::TalkgroupAsset asset;
        asset.nodeId = nodeId->get_ref<const std::string&>();
        // A descriptor without its required keys is no group to create.
        if (!ConfigurationObjects::convert((*talkGroups)[i], asset.group))
            continue;
        if (!corvaneSideUsable(asset.group, "rx", asset.group.rx) || !corvaneSideUsable(asset.group, "tx", asset.group.tx))
            continue;
        assets.push_back(std::move(asset));
    }
    return true;
}
