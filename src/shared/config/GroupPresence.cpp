/*
 * Gives four group-level settings types their defaults and their JSON form. Each constructor hands
 * over to clear(), and each from_json calls clear() again before reading its keys, so a reused
 * object carries nothing over from an earlier read. The defaults appear a second time as
 * getOptional fallbacks, so changing one means changing both places. Each to_json starts from a
 * fresh object and writes the key names that from_json reads, which lets written settings be read
 * back.
 */
#include "ConfigJson.h"

#include <cstring>

namespace ConfigurationObjects
{
    // ---- Presence ---------------------------------------------------------------------------------

    Presence::Presence()
    {
        clear();
    }

    void Presence::clear()
    {
        // pfUnknown is what an object holds before any JSON has been read into it. Reading {}
        // gives pfSonvek instead, so a constructed object and one read from {} differ in this
        // member alone.
        format = pfUnknown;
        intervalSecs = 30;
        listenOnly = false;
        minIntervalSecs = 5;
        reduceImmediacy = false;
        maxNodes = DEFAULT_MAX_NODES;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Presence)

    void from_json(const json& j, Presence& c)
    {
        c.clear();
        // A group that gives "presence" at all speaks the engine's own format unless it says otherwise.
        getOptional("format", c.format, j, Presence::pfSonvek);
        getOptional("intervalSecs", c.intervalSecs, j, 30);
        getOptional("listenOnly", c.listenOnly, j, false);
        getOptional("minIntervalSecs", c.minIntervalSecs, j, 5);
        getOptional("reduceImmediacy", c.reduceImmediacy, j, false);
        getOptional("maxNodes", c.maxNodes, j, Presence::DEFAULT_MAX_NODES);
    }

    void to_json(json& j, const Presence& c)
    {
        j = json::object();
        j["format"] = enumValue(c.format);
        j["intervalSecs"] = c.intervalSecs;
        j["listenOnly"] = c.listenOnly;
        j["minIntervalSecs"] = c.minIntervalSecs;
        j["reduceImmediacy"] = c.reduceImmediacy;
        j["maxNodes"] = c.maxNodes;
    }

    // ---- GroupTimeline ----------------------------------------------------------------------------

    GroupTimeline::GroupTimeline()
    {
        clear();
    }

    void GroupTimeline::clear()
    {
        enabled = true;
        maxAudioTimeMs = 30000;
        recordAudio = true;
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupTimeline)

    void from_json(const json& j, GroupTimeline& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, true);
        getOptional("maxAudioTimeMs", c.maxAudioTimeMs, j, 30000);
        getOptional("recordAudio", c.recordAudio, j, true);
    }

    void to_json(json& j, const GroupTimeline& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["maxAudioTimeMs"] = c.maxAudioTimeMs;
        j["recordAudio"] = c.recordAudio;
    }

    // ---- Source -----------------------------------------------------------------------------------

    Source::Source()
    {
        clear();
    }

    void Source::clear()
    {
        nodeId.clear();
        // This relies on the member being an array: sizeof then covers the whole buffer, where on
        // a pointer it would cover just the pointer's own bytes. from_json fills neither this
        // buffer nor the alias one, so both are still zero after a read, even when nodeId and
        // alias hold text.
        std::memset(_internal_binary_nodeId, 0, sizeof(_internal_binary_nodeId));
        alias.clear();
        std::memset(_internal_binary_alias, 0, sizeof(_internal_binary_alias));
    }

    void Source::initForDocumenting()
    {
    }

    SV_CONFIG_DEFINE_TEXT_IO(Source)

    void from_json(const json& j, Source& c)
    {
        c.clear();
        getOptional("nodeId", c.nodeId, j, EMPTY_STRING);
        getOptional("alias", c.alias, j, EMPTY_STRING);
    }

    void to_json(json& j, const Source& c)
    {
        j = json::object();
        j["nodeId"] = c.nodeId;
        j["alias"] = c.alias;
    }

    // ---- GroupBridgeTargetOutputDetail ------------------------------------------------------------

    GroupBridgeTargetOutputDetail::GroupBridgeTargetOutputDetail()
    {
        clear();
    }

    void GroupBridgeTargetOutputDetail::clear()
    {
        mode = bomRaw;
        mixedStreamTxParams.clear();
    }

    void GroupBridgeTargetOutputDetail::initForDocumenting()
    {
        clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(GroupBridgeTargetOutputDetail)

    void from_json(const json& j, GroupBridgeTargetOutputDetail& c)
    {
        c.clear();
        getOptional("mode", c.mode, j, GroupBridgeTargetOutputDetail::bomRaw);
        // No fallback is passed for the nested object, so the defaults it starts from are the ones
        // clear() has just set.
        getNested("mixedStreamTxParams", c.mixedStreamTxParams, j);
    }

    void to_json(json& j, const GroupBridgeTargetOutputDetail& c)
    {
        j = json::object();
        j["mode"] = enumValue(c.mode);
        j["mixedStreamTxParams"] = c.mixedStreamTxParams;
    }
}
