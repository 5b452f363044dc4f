/*
 * Reads and writes the complete description of a group, passing the nested parts to their own
 * hooks. from_json clears the target, insists on a numeric type and an id, and gives other keys
 * defaults when they are missing. to_json writes nearly all fields unconditionally; the
 * attachment, the RTP profile and the kestrix entries come last and follow their own rules. The
 * flag _wasDeserialized_rtpProfile carries from reader to writer whether a profile was given.
 * clear() does not touch _attached, so the reader resets that itself.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    Group::Group()
    {
        clear();
    }

    // A new field needs a line here, in from_json and in to_json. If it is missed here, an object
    // that is reused keeps the value of the descriptor it held before.
    void Group::clear()
    {
        type = gtUnknown;
        bridgeTargetOutputDetail.clear();
        defaultAudioPriority.clear();
        id.clear();
        name.clear();
        spokenName.clear();
        interfaceName.clear();
        rx.clear();
        tx.clear();
        txOptions.clear();
        txAudio.clear();
        presence.clear();
        cryptoPassword.clear();
        lbCrypto = false;
        kestrixs.clear();
        kestrixCluster.clear();
        audio.clear();
        timeline.clear();
        alias.clear();
        blockAdvertising = false;
        source.clear();
        maxRxSecs = 0;
        enableMulticastFailover = false;
        // The 10 is repeated as the fallback in from_json, as are the 10 of stickyTidHangSecs and
        // the 66 of blobRtpPayloadType. Changing one side alone makes a new group differ from one
        // read without the key.
        multicastFailoverSecs = 10;
        rtcpPresenceRx.clear();
        presenceGroupAffinities.clear();
        disablePacketEvents = false;
        rfc4733RtpPayloadId = 0;
        inboundRtpPayloadTypeTranslations.clear();
        priorityTranslation.clear();
        stickyTidHangSecs = 10;
        anonymousAlias.clear();
        appTransport.clear();
        allowLoopback = false;
        rtpProfile.clear();
        rangerPackets.clear();
        // Reset together with the profile itself. If it stayed true, a reused group would write
        // out a profile of bare defaults as though it had been given.
        _wasDeserialized_rtpProfile = false;
        txImpairment.clear();
        rxImpairment.clear();
        specializerAffinities.clear();
        securityLevel = 0;
        ignoreSources.clear();
        languageCode.clear();
        synVoice.clear();
        rxCapture.clear();
        txCapture.clear();
        blobRtpPayloadType = 66;
        inboundAliasGenerationPolicy = iagpAnonymousAlias;
        gateIn.clear();
        ignoreAudioTraffic = false;
    }

    SV_CONFIG_DEFINE_TEXT_IO(Group)

    void from_json(const json& j, Group& c)
    {
        c.clear();
        // A descriptor read into an object that held another one must not carry that one's attachment.
        c._attached.setNull();

        const json* type = findKey(j, "type");
        // Checked by hand before any other key, since a group without a usable type is refused as
        // a whole. A text such as "type": "1" fails as well, because a string is not converted to
        // a number.
        if (type == nullptr || !type->is_number())
        {
            // current() may be null when nobody collects problems; the reports are then skipped
            // and only the exception tells the caller.
            if (ConfigJson::ReadAudit* a = ConfigJson::ReadAudit::current())
            {
                // For "type": "1" the message reads: has the wrong type (string, expected a
                // number). A missing key is reported at the surrounding object, because there is
                // no value to point at.
                if (type != nullptr)
                    a->noteProblem(*type, std::string("has the wrong type (") + type->type_name() + ", expected a number)",
                                   std::string(), ConfigJson::REQUIRED_KEY_OUTCOME);
                else if (j.is_object())
                    a->noteProblem(j, "lacks the required key \"type\"", std::string(), ConfigJson::REQUIRED_KEY_OUTCOME);
                // Noted whether the key was missing or of the wrong kind, and before the throw,
                // which ends the read.
                a->noteAbandoned(j);
            }
            // At this point c is cleared and its attachment is null, so a caller that catches the
            // error finds nothing of an earlier descriptor in it.
            throw RequiredKeyError("type");
        }
        // The key is known to be a number by now; the call is needed to turn it into the enum.
        getOptional("type", c.type, j, Group::gtUnknown);
        getNested("bridgeTargetOutputDetail", c.bridgeTargetOutputDetail, j);
        // There is no default for an id. When this fails, the type has already been stored, so the
        // object is not back in its cleared state.
        getRequired("id", c.id, j);

        getOptional("name", c.name, j, EMPTY_STRING);
        getOptional("spokenName", c.spokenName, j, EMPTY_STRING);
        getOptional("interfaceName", c.interfaceName, j, EMPTY_STRING);
        getNested("rx", c.rx, j);
        getNested("tx", c.tx, j);
        getNested("txOptions", c.txOptions, j);
        getOptional("cryptoPassword", c.cryptoPassword, j, EMPTY_STRING);
        getOptional("alias", c.alias, j, EMPTY_STRING);
        getNested("txAudio", c.txAudio, j);
        getNested("presence", c.presence, j);
        // The list forms take no default and build on clear() having emptied the lists; the same
        // holds for the affinities, the payload type translations and ignoreSources.
        getOptional("kestrixs", c.kestrixs, j);
        getNested("kestrixCluster", c.kestrixCluster, j);
        getNested("audio", c.audio, j);
        getNested("timeline", c.timeline, j);
        getOptional("blockAdvertising", c.blockAdvertising, j, false);
        getOptional("source", c.source, j, EMPTY_STRING);
        getOptional("maxRxSecs", c.maxRxSecs, j, 0);
        getOptional("enableMulticastFailover", c.enableMulticastFailover, j, false);
        getOptional("multicastFailoverSecs", c.multicastFailoverSecs, j, 10);
        getNested("rtcpPresenceRx", c.rtcpPresenceRx, j);
        getOptional("presenceGroupAffinities", c.presenceGroupAffinities, j);
        getOptional("disablePacketEvents", c.disablePacketEvents, j, false);
        getOptional("rfc4733RtpPayloadId", c.rfc4733RtpPayloadId, j, 0);
        getOptional("inboundRtpPayloadTypeTranslations", c.inboundRtpPayloadTypeTranslations, j);
        getNested("priorityTranslation", c.priorityTranslation, j);
        getNested("defaultAudioPriority", c.defaultAudioPriority, j);
        getOptional("stickyTidHangSecs", c.stickyTidHangSecs, j, 10);
        getOptional("anonymousAlias", c.anonymousAlias, j, EMPTY_STRING);
        getOptional("lbCrypto", c.lbCrypto, j, false);
        getNested("appTransport", c.appTransport, j);
        getOptional("allowLoopback", c.allowLoopback, j, false);
        // The result is kept because the member alone cannot tell a profile that was given from
        // one that holds defaults. Code that fills in rtpProfile by itself, without this flag,
        // will not see it in the output.
        c._wasDeserialized_rtpProfile = getNested("rtpProfile", c.rtpProfile, j);
        getNested("rangerPackets", c.rangerPackets, j);
        getNested("txImpairment", c.txImpairment, j);
        getNested("rxImpairment", c.rxImpairment, j);
        getOptional("specializerAffinities", c.specializerAffinities, j);
        getOptional("securityLevel", c.securityLevel, j, 0u);
        getOptional("ignoreSources", c.ignoreSources, j);
        getOptional("languageCode", c.languageCode, j, EMPTY_STRING);
        getOptional("synVoice", c.synVoice, j, EMPTY_STRING);
        getNested("rxCapture", c.rxCapture, j);
        getNested("txCapture", c.txCapture, j);
        getOptional("blobRtpPayloadType", c.blobRtpPayloadType, j, 66);
        getOptional("inboundAliasGenerationPolicy", c.inboundAliasGenerationPolicy, j, Group::iagpAnonymousAlias);
        getNested("gateIn", c.gateIn, j);
        getOptional("ignoreAudioTraffic", c.ignoreAudioTraffic, j, false);

        // Without this key the attachment stays null, as set at the start of the read.
        const json* attached = findKey(j, "_attached");
        if (attached != nullptr)
            from_json(*attached, c._attached);
    }

    void to_json(json& j, const Group& c)
    {
        // Drops whatever j held, so keys that are left out further down are really absent from the
        // result.
        j = json::object();
        j["type"] = enumValue(c.type);
        j["bridgeTargetOutputDetail"] = c.bridgeTargetOutputDetail;
        j["defaultAudioPriority"] = c.defaultAudioPriority;
        j["id"] = c.id;
        j["name"] = c.name;
        j["spokenName"] = c.spokenName;
        j["interfaceName"] = c.interfaceName;
        j["rx"] = c.rx;
        j["tx"] = c.tx;
        j["txOptions"] = c.txOptions;
        j["txAudio"] = c.txAudio;
        j["presence"] = c.presence;
        j["cryptoPassword"] = c.cryptoPassword;
        j["alias"] = c.alias;
        j["audio"] = c.audio;
        j["timeline"] = c.timeline;
        j["blockAdvertising"] = c.blockAdvertising;
        j["source"] = c.source;
        j["maxRxSecs"] = c.maxRxSecs;
        j["enableMulticastFailover"] = c.enableMulticastFailover;
        j["multicastFailoverSecs"] = c.multicastFailoverSecs;
        j["rtcpPresenceRx"] = c.rtcpPresenceRx;
        j["presenceGroupAffinities"] = c.presenceGroupAffinities;
        j["disablePacketEvents"] = c.disablePacketEvents;
        j["rfc4733RtpPayloadId"] = c.rfc4733RtpPayloadId;
        j["inboundRtpPayloadTypeTranslations"] = c.inboundRtpPayloadTypeTranslations;
        j["priorityTranslation"] = c.priorityTranslation;
        j["stickyTidHangSecs"] = c.stickyTidHangSecs;
        j["anonymousAlias"] = c.anonymousAlias;
        j["lbCrypto"] = c.lbCrypto;
        j["appTransport"] = c.appTransport;
        j["allowLoopback"] = c.allowLoopback;
        j["rangerPackets"] = c.rangerPackets;
        j["txImpairment"] = c.txImpairment;
        j["rxImpairment"] = c.rxImpairment;
        j["specializerAffinities"] = c.specializerAffinities;
        j["securityLevel"] = c.securityLevel;
        j["ignoreSources"] = c.ignoreSources;
        j["languageCode"] = c.languageCode;
        j["synVoice"] = c.synVoice;
        j["rxCapture"] = c.rxCapture;
        j["txCapture"] = c.txCapture;
        j["blobRtpPayloadType"] = c.blobRtpPayloadType;
        j["inboundAliasGenerationPolicy"] = enumValue(c.inboundAliasGenerationPolicy);
        j["gateIn"] = c.gateIn;
        j["ignoreAudioTraffic"] = c.ignoreAudioTraffic;

        // A throw ends inside this block, so the profile and the kestrix entries that follow are
        // still added to the fields already in j.
        try
        {
            writeAttached(j, c);
        }
        catch (...)
        {
            // An attachment that cannot be copied must not cost the descriptor itself.
        }

        // A profile that was never given stays out, so the engine applies its policy's profile instead.
        if (c._wasDeserialized_rtpProfile || c.isDocumenting())
            j["rtpProfile"] = c.rtpProfile;

        // Documentation shows both ways of naming kestrixs. Otherwise at most one is written, and
        // the cluster wins: with two kestrixs in the cluster and three in the plain list, only the
        // cluster goes out, and the list is empty after reading back.
        if (c.isDocumenting())
        {
            j["kestrixCluster"] = c.kestrixCluster;
            j["kestrixs"] = c.kestrixs;
        }
        else if (!c.kestrixCluster.kestrixs.empty())
        {
            // Tested by the cluster's own list, so a cluster with other settings but no kestrixs
            // does not count and the plain list gets its turn.
            j["kestrixCluster"] = c.kestrixCluster;
        }
        else if (!c.kestrixs.empty())
        {
            // Reached only when the cluster names no kestrix. If this list is empty too, neither
            // key appears, and reading the text back leaves both empty.
            j["kestrixs"] = c.kestrixs;
        }
    }
}
