/*
 * Pairs the radio's channels with the voice gateway's elements by position and turns the pairs
 * that hold up into talkgroup assets. internalParse first collects the named channels, then fills
 * in their gateway sides, then validates each one; parseToAssets copies out those marked valid. A
 * fault in the structure of either text fails the whole call, while a bad channel just stays
 * invalid and is left out. The readers leave their target untouched on failure, so the struct
 * defaults mark what was never read.
 */
#include "TrelliswareParser.h"

#include "ConfigJson.h"
#include "Crypto.h"
#include "GatewayJson.h"
#include "Log.h"

#include <cstring>
#include <limits>

using ConfigurationObjects::json;

namespace
{
    // Members of an object, elements of an array, nothing for null and one for any single value.
    size_t trelliswareElementCount(const json& v)
    {
        if (v.is_null())
            return 0;
        if (v.is_array() || v.is_object())
            return v.size();
        // A gateway text that is a single value thus passes the emptiness check in internalParse,
        // but trelliswareElement finds nothing in it and each channel stays invalid.
        return 1;
    }

    // Only array elements describe channels: an object's members have no position to pair by.
    const json* trelliswareElement(const json& container, size_t i)
    {
        if (!container.is_array() || i >= container.size())
            return nullptr;
        return &container[i];
    }

    bool trelliswareReadString(const json& object, const char* key, std::string& out)
    {
        const json* v = Discovery::gatewayMember(object, key);
        if (v == nullptr || !v->is_string())
            return false;
        out = v->get_ref<const std::string&>();
        return true;
    }

    bool trelliswareReadBool(const json& object, const char* key, bool& out)
    {
        const json* v = Discovery::gatewayMember(object, key);
        if (v == nullptr || !v->is_boolean())
            return false;
        out = v->get<bool>();
        return true;
    }

    // Whole numbers only, and only those an int holds: a wrapped value could pass as a real port.
    bool trelliswareReadInt(const json& object, const char* key, int& out)
    {
        const json* v = Discovery::gatewayMember(object, key);
        if (v == nullptr || !v->is_number_integer())
            return false;
        // Unsigned values are compared as unsigned, because one above the int64_t range would turn
        // negative in the signed read below. Without the limit, 4294967376 would narrow to port
        // 80.
        if (v->is_number_unsigned())
        {
            uint64_t u = v->get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int>::max()))
                return false;
            out = static_cast<int>(u);
            return true;
        }
        int64_t s = v->get<int64_t>();
        if (s < std::numeric_limits<int>::min() || s > std::numeric_limits<int>::max())
            return false;
        out = static_cast<int>(s);
        return true;
    }

    // Stores ingress then egress, value by value; the first missing or mistyped value ends the element
    // and what was stored before it stays.
    void trelliswareReadGatewayElement(const json& element, TrelliswareParser::_TrelliswareChannel_t& ch)
    {
        // Both sides must be present before anything is stored; an element with only one of them
        // leaves the channel at its defaults.
        const json* ingress = Discovery::gatewayMember(element, "ingress");
        const json* egress = Discovery::gatewayMember(element, "egress");
        if (ingress == nullptr || egress == nullptr)
            return;
        if (!trelliswareReadBool(*ingress, "enable", ch.ingress.enable) ||
            !trelliswareReadString(*ingress, "address", ch.ingress.address) ||
            !trelliswareReadInt(*ingress, "port", ch.ingress.port) ||
            !trelliswareReadBool(*egress, "enable", ch.egress.enable) ||
            !trelliswareReadString(*egress, "address", ch.egress.address))
            return;
        // The result needs no check: a failed read leaves the port at 0, which
        // trelliswareSidesUsable rejects.
        trelliswareReadInt(*egress, "port", ch.egress.port);
    }

    bool trelliswareSidesUsable(const TrelliswareParser::TrelliswareVgAddress_t& a)
    {
        // These tests catch the defaults of a side that was never filled in: disabled, no address,
        // port 0.
        return a.enable && !a.address.empty() && a.port > 0;
    }

    // Sets id and valid together, and only after the last check; each early return leaves valid
    // false, which makes parseToAssets skip the channel. The plain emptiness checks come first, so
    // a channel without gateway data gets one error and no warnings about its address or port.
    void trelliswareValidate(TrelliswareParser::_TrelliswareChannel_t& ch)
    {
        if (ch.name.empty())
        {
            LOG_E(TrelliswareParser::TAG, "internalParse no channel name");
            return;
        }
        if (!trelliswareSidesUsable(ch.ingress) || !trelliswareSidesUsable(ch.egress))
        {
            LOG_E(TrelliswareParser::TAG, "internalParse top-level checks for ingress and egress failed");
            return;
        }
        // Port 70000 passes the check above and is refused here. A refused ingress ends the test,
        // so the egress of that channel is then not reported.
        if (!Discovery::gatewaySideUsable(TrelliswareParser::TAG, "channel", ch.name, "ingress", ch.ingress.address,
                                          ch.ingress.port) ||
            !Discovery::gatewaySideUsable(TrelliswareParser::TAG, "channel", ch.name, "egress", ch.egress.address,
                                          ch.egress.port))
            return;
        // The comparison is on the text, so two spellings of one address count as different.
        if (ch.ingress.address != ch.egress.address)
        {
            LOG_E(TrelliswareParser::TAG, "internalParse ingress and egress addresses do not match");
            return;
        }
        if (ch.ingress.port != ch.egress.port)
        {
            LOG_E(TrelliswareParser::TAG, "internalParse ingress and egress ports do not match");
            return;
        }
        std::string digestOf = ch.nameForDigest();
        ch.id = Crypto::md5Digest(reinterpret_cast<const uint8_t*>(digestOf.data()), digestOf.size());
        ch.valid = true;
    }
}

std::string TrelliswareParser::_TrelliswareChannel_t::nameForDigest() const
{
    // The order of the parts and the separators are part of the channel's identity: changing them
    // gives known channels new ids. Two channels that differ only in their ports share one id.
    return name + "|" + comsecKey + "|" + ingress.address + "|" + egress.address;
}

bool TrelliswareParser::parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& assets,
                                      const char* twwConfig, const char* vgConfig)
{
    TrelliswareConfiguration cfg;
    if (!internalParse(cfg, twwConfig, vgConfig))
    {
        // This also drops what the caller had in the list before the call.
        assets.clear();
        return false;
    }

    for (const auto& ch : cfg._channels)
    {
        if (!ch.valid)
            continue;
        ConfigurationObjects::TalkgroupAsset asset;
        asset.nodeId = ch.id;
        ConfigurationObjects::Group& g = asset.group;
        g.type = ConfigurationObjects::Group::gtAudio;
        g.id = ch.id;
        g.name = ch.name;
        g.source = GROUP_SOURCE;
        // Validation demanded equal addresses and ports, so rx and tx end up on the same ones.
        g.rx.address = ch.egress.address;
        g.rx.port = ch.egress.port;
        g.tx.address = ch.ingress.address;
        g.tx.port = ch.ingress.port;
        // The parse never sets vocoder or framingMs, so each asset carries the struct defaults;
        // the codec check in internalParse refuses radios set to another codec.
        g.txAudio.encoder = static_cast<ConfigurationObjects::TxAudio::TxCodec_t>(ch.vocoder);
        g.txAudio.framingMs = ch.framingMs;
        assets.push_back(std::move(asset));
    }
    return true;
}

bool TrelliswareParser::internalParse(TrelliswareConfiguration& cfg, const char* twwConfig, const char* vgConfig)
{
    json partA;
    if (!ConfigurationObjects::ConfigJson::parseDocument(twwConfig, partA))
    {
        LOG_E(TAG, "internalParse some kind of exception");
        return false;
    }

    // The radio text may be one object or an array, of which only the first element is read. An
    // empty array gives null here and fails at the codec check.
    const json* radio = &partA;
    if (partA.is_array())
        radio = trelliswareElement(partA, 0);

    const json* codec = radio != nullptr ? Discovery::gatewayMember(*radio, "voice_codec") : nullptr;
    if (codec == nullptr || !codec->is_string())
    {
        LOG_E(TAG, "internalParse some kind of exception");
        return false;
    }
    // The match is exact, including case and spacing.
    if (codec->get_ref<const std::string&>() != SUPPORTED_VOICE_CODEC)
    {
        LOG_E(TAG, "internalParse Unsupported voice codec");
        LOG_E(TAG, "internalParse some kind of exception");
        return false;
    }

    // Null is an empty list; a single value other than a list or object is no list at all.
    const json* channels = Discovery::gatewayMember(*radio, "voice_channels");
    if (channels == nullptr || !(channels->is_null() || channels->is_array() || channels->is_object()))
    {
        LOG_E(TAG, "internalParse some kind of exception");
        return false;
    }
    size_t channelCount = trelliswareElementCount(*channels);

    json partB;
    if (!ConfigurationObjects::ConfigJson::parseDocument(vgConfig, partB))
    {
        LOG_E(TAG, "internalParse some kind of exception");
        return false;
    }
    size_t gatewayCount = trelliswareElementCount(partB);

    // An object with members passes this check, but its members are no channels, so it fails
    // further down as having none.
    if (channelCount == 0 || gatewayCount == 0)
    {
        LOG_E(TAG, "internalParse No channels or voice gateway elements found");
        LOG_E(TAG, "internalParse some kind of exception");
        return false;
    }

    for (size_t i = 0; i < channelCount; i++)
    {
        const json* element = trelliswareElement(*channels, i);
        if (element == nullptr)
            continue;
        _TrelliswareChannel_t ch;
        // Both keys must be present as strings. An empty name is still kept here and holds its
        // place in the pairing; trelliswareValidate rejects it later.
        if (!trelliswareReadString(*element, "name", ch.name) ||
            !trelliswareReadString(*element, "comsec_key", ch.comsecKey))
            continue;
        cfg._channels.push_back(std::move(ch));
    }

    if (cfg._channels.empty())
    {
        LOG_E(TAG, "internalParse No channels found");
        LOG_E(TAG, "internalParse some kind of exception");
        return false;
    }

    // Pairing is by position among the channels kept, so a skipped channel element shifts it.
    for (size_t i = 0; i < channelCount && i < gatewayCount && i < cfg._channels.size(); i++)
    {
        // With channels A, B and C and B skipped, C sits at index 1 and takes gateway element 1,
        // not 2. Channels beyond the end of the gateway list keep their defaults.
        const json* element = trelliswareElement(partB, i);
        if (element != nullptr)
            trelliswareReadGatewayElement(*element, cfg._channels[i]);
    }

    // Unpaired channels go through here too, so each leaves an error in the log.
    for (auto& ch : cfg._channels)
        trelliswareValidate(ch);

    // True only means that channels were found; none of them need be valid.
    return true;
}
