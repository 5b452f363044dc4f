/*
 * Converts the parameters of a transmission to and from JSON, with the audio source as an object
 * nested under "audioUri". AdvancedTxParams clears, reads and writes that member through the
 * functions of TxAudioUri. Both from_json functions clear first and then pass defaults equal to
 * those in clear(), so a new object and one read from a document with none of the keys hold the
 * same values.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- TxAudioUri -------------------------------------------------------------------------------

    TxAudioUri::TxAudioUri()
    {
        clear();
    }

    void TxAudioUri::clear()
    {
        uri.clear();
        repeatCount = 0;
    }

    void TxAudioUri::initForDocumenting()
    {
    }

    SV_CONFIG_DEFINE_TEXT_IO(TxAudioUri)

    void from_json(const json& j, TxAudioUri& c)
    {
        c.clear();
        getOptional("uri", c.uri, j, EMPTY_STRING);
        getOptional("repeatCount", c.repeatCount, j, 0);
    }

    void to_json(json& j, const TxAudioUri& c)
    {
        j = json::object();
        j["uri"] = c.uri;
        j["repeatCount"] = c.repeatCount;
    }

    // ---- AdvancedTxParams -------------------------------------------------------------------------

    AdvancedTxParams::AdvancedTxParams()
    {
        clear();
    }

    void AdvancedTxParams::clear()
    {
        flags = 0;
        priority = 0;
        subchannelTag = 0;
        includeNodeId = false;
        alias.clear();
        muted = false;
        txId = 0;
        // Resets the nested object as well, to an empty uri and a repeatCount of 0.
        audioUri.clear();
        aliasSpecializer = 0;
        receiverRxMuteForAliasSpecializer = false;
        reBegin = false;
    }

    void AdvancedTxParams::initForDocumenting()
    {
    }

    SV_CONFIG_DEFINE_TEXT_IO(AdvancedTxParams)

    void from_json(const json& j, AdvancedTxParams& c)
    {
        c.clear();
        getOptional("flags", c.flags, j, 0);
        getOptional("priority", c.priority, j, 0);
        getOptional("subchannelTag", c.subchannelTag, j, 0);
        getOptional("includeNodeId", c.includeNodeId, j, false);
        getOptional("alias", c.alias, j, EMPTY_STRING);
        getOptional("muted", c.muted, j, false);
        getOptional("txId", c.txId, j, 0u);
        // The nested keys have their own defaults: an "audioUri" that holds only "uri" gets a
        // repeatCount of 0.
        getNested("audioUri", c.audioUri, j);
        getOptional("aliasSpecializer", c.aliasSpecializer, j, 0);
        getOptional("receiverRxMuteForAliasSpecializer", c.receiverRxMuteForAliasSpecializer, j, false);
        getOptional("reBegin", c.reBegin, j, false);
    }

    void to_json(json& j, const AdvancedTxParams& c)
    {
        j = json::object();
        j["flags"] = c.flags;
        j["priority"] = c.priority;
        j["subchannelTag"] = c.subchannelTag;
        j["includeNodeId"] = c.includeNodeId;
        j["alias"] = c.alias;
        j["muted"] = c.muted;
        j["txId"] = c.txId;
        // Written as an object even when no audio is set; its "uri" is then empty, not absent.
        j["audioUri"] = c.audioUri;
        j["aliasSpecializer"] = c.aliasSpecializer;
        j["receiverRxMuteForAliasSpecializer"] = c.receiverRxMuteForAliasSpecializer;
        j["reBegin"] = c.reBegin;
    }
}
