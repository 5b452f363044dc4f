/*
 * Holds the engine's networking policy: the RTP jitter and timeout profile, the UDP streaming
 * settings, and the outer EnginePolicyNetworking that contains both. Constructors and from_json
 * start with clear(), then reading takes the keys one at a time, and to_json writes the fields
 * into a fresh object. The nested parts are cleared, read and written through their own functions.
 * Order matters in one place: in RtpProfile the fallback for the signalled inactivity is computed
 * from the inbound inactivity, which has to be read before it.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- RtpProfile -------------------------------------------------------------------------------

    RtpProfile::RtpProfile()
    {
        clear();
    }

    void RtpProfile::clear()
    {
        mode = jmStandard;
        jitterMaxMs = 10000;
        jitterMinMs = 100;
        jitterMaxFactor = 8;
        latePacketSequenceRange = 5;
        latePacketTimestampRangeMs = 2000;
        jitterTrimPercentage = 10;
        jitterUnderrunReductionThresholdMs = 1500;
        jitterUnderrunReductionAger = 100;
        jitterForceTrimAtMs = 0;
        jitterMaxTrimMs = 250;
        jitterMaxExceededClipPerc = 10;
        jitterMaxExceededClipHangMs = 1500;
        inboundProcessorInactivityMs = 500;
        rtcpPresenceTimeoutMs = 45000;
        zombieLifetimeMs = 15000;
        // Four times the inboundProcessorInactivityMs of 500 set above, the same ratio that
        // from_json uses for its fallback. Change either number and the other should follow, or a
        // new object and one read without these keys will differ.
        signalledInboundProcessorInactivityMs = 2000;
    }

    SV_CONFIG_DEFINE_TEXT_IO(RtpProfile)

    void from_json(const json& j, RtpProfile& c)
    {
        c.clear();
        // Here the enumerator carries its class name because from_json is not a member of
        // RtpProfile.
        getOptional("mode", c.mode, j, RtpProfile::jmStandard);
        getOptional("jitterMaxMs", c.jitterMaxMs, j, 10000);
        getOptional("jitterMinMs", c.jitterMinMs, j, 20);
        getOptional("jitterMaxFactor", c.jitterMaxFactor, j, 8);
        getOptional("jitterTrimPercentage", c.jitterTrimPercentage, j, 10);
        getOptional("jitterUnderrunReductionThresholdMs", c.jitterUnderrunReductionThresholdMs, j, 1500);
        getOptional("jitterUnderrunReductionAger", c.jitterUnderrunReductionAger, j, 100);
        getOptional("latePacketSequenceRange", c.latePacketSequenceRange, j, 5);
        getOptional("latePacketTimestampRangeMs", c.latePacketTimestampRangeMs, j, 2000);
        // This must stay ahead of the last read in the function, which multiplies the value by 4
        // for its fallback. A document with 800 here and no signalled value gets 3200; if the
        // order were reversed, the cleared 500 would be used and give 2000. A signalled value in
        // the document takes the place of the computed one.
        getOptional("inboundProcessorInactivityMs", c.inboundProcessorInactivityMs, j, 500);
        getOptional("jitterForceTrimAtMs", c.jitterForceTrimAtMs, j, 0);
        getOptional("rtcpPresenceTimeoutMs", c.rtcpPresenceTimeoutMs, j, 45000);
        getOptional("jitterMaxExceededClipPerc", c.jitterMaxExceededClipPerc, j, 10);
        getOptional("jitterMaxExceededClipHangMs", c.jitterMaxExceededClipHangMs, j, 1500);
        getOptional("zombieLifetimeMs", c.zombieLifetimeMs, j, 15000);
        getOptional("jitterMaxTrimMs", c.jitterMaxTrimMs, j, 250);
        // Wraps like the member itself, so an absurd inactivity cannot overflow into undefined behaviour.
        getOptional("signalledInboundProcessorInactivityMs", c.signalledInboundProcessorInactivityMs, j,
                    static_cast<int32_t>(static_cast<uint32_t>(c.inboundProcessorInactivityMs) * 4u));
    }

    void to_json(json& j, const RtpProfile& c)
    {
        j = json::object();
        j["mode"] = enumValue(c.mode);
        j["jitterMaxMs"] = c.jitterMaxMs;
        j["jitterMinMs"] = c.jitterMinMs;
        j["jitterMaxFactor"] = c.jitterMaxFactor;
        j["latePacketSequenceRange"] = c.latePacketSequenceRange;
        j["latePacketTimestampRangeMs"] = c.latePacketTimestampRangeMs;
        j["jitterTrimPercentage"] = c.jitterTrimPercentage;
        j["jitterUnderrunReductionThresholdMs"] = c.jitterUnderrunReductionThresholdMs;
        j["jitterUnderrunReductionAger"] = c.jitterUnderrunReductionAger;
        j["jitterForceTrimAtMs"] = c.jitterForceTrimAtMs;
        j["jitterMaxTrimMs"] = c.jitterMaxTrimMs;
        j["jitterMaxExceededClipPerc"] = c.jitterMaxExceededClipPerc;
        j["jitterMaxExceededClipHangMs"] = c.jitterMaxExceededClipHangMs;
        j["inboundProcessorInactivityMs"] = c.inboundProcessorInactivityMs;
        j["rtcpPresenceTimeoutMs"] = c.rtcpPresenceTimeoutMs;
        j["zombieLifetimeMs"] = c.zombieLifetimeMs;
        // Writing the value makes it explicit, so the link to inboundProcessorInactivityMs ends
        // there. If a written document holding 500 and 2000 has only the first edited to 800, it
        // reads back as 800 and 2000, not 3200; removing this key restores the calculation.
        j["signalledInboundProcessorInactivityMs"] = c.signalledInboundProcessorInactivityMs;
    }

    // ---- EngineNetworkingKxUdpStreaming -----------------------------------------------------------

    EngineNetworkingKxUdpStreaming::EngineNetworkingKxUdpStreaming()
    {
        clear();
    }

    void EngineNetworkingKxUdpStreaming::clear()
    {
        // Streaming is off and has port 0 until configured, so a usable setup names at least
        // "enabled" and "port".
        enabled = false;
        port = 0;
        keepaliveIntervalSecs = 15;
        priority = priVoice;
        ttl = 64;
    }

    void EngineNetworkingKxUdpStreaming::initForDocumenting()
    {
    }

    SV_CONFIG_DEFINE_TEXT_IO(EngineNetworkingKxUdpStreaming)

    void from_json(const json& j, EngineNetworkingKxUdpStreaming& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, false);
        // The port is the one number in this type that is read with limits; the helper gets the
        // fallback 0 first and the allowed range after it.
        getOptionalWithin("port", c.port, j, 0, ConfigJson::MIN_PORT, ConfigJson::MAX_PORT);
        getOptional("keepaliveIntervalSecs", c.keepaliveIntervalSecs, j, 15);
        getOptional("priority", c.priority, j, priVoice);
        getOptional("ttl", c.ttl, j, 64);
    }

    void to_json(json& j, const EngineNetworkingKxUdpStreaming& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["port"] = c.port;
        j["keepaliveIntervalSecs"] = c.keepaliveIntervalSecs;
        // The priority is an enumeration and goes through enumValue, while ttl and the port are
        // written as they are.
        j["priority"] = enumValue(c.priority);
        j["ttl"] = c.ttl;
    }

    // ---- EnginePolicyNetworking -------------------------------------------------------------------

    EnginePolicyNetworking::EnginePolicyNetworking()
    {
        clear();
    }

    void EnginePolicyNetworking::clear()
    {
        defaultNic.clear();
        multicastRejoinSecs = 8;
        // 60000 milliseconds is one minute, whereas the multicastRejoinSecs above counts seconds;
        // the suffix decides the unit.
        kestrixRtTestIntervalMs = 60000;
        logRtpJitterBufferStats = false;
        preventMulticastFailover = false;
        // Both nested parts need their own clear(), since reading into a used object would
        // otherwise start from the previous streaming and RTP settings.
        kxUdpStreaming.clear();
        rtpProfile.clear();
        addressResolutionPolicy = arpIpv6ThenIpv4;
    }

    SV_CONFIG_DEFINE_TEXT_IO(EnginePolicyNetworking)

    void from_json(const json& j, EnginePolicyNetworking& c)
    {
        c.clear();
        getOptional("defaultNic", c.defaultNic, j, EMPTY_STRING);
        getOptional("multicastRejoinSecs", c.multicastRejoinSecs, j, 8);
        getOptional("kestrixRtTestIntervalMs", c.kestrixRtTestIntervalMs, j, 60000);
        getOptional("logRtpJitterBufferStats", c.logRtpJitterBufferStats, j, false);
        getOptional("preventMulticastFailover", c.preventMulticastFailover, j, false);
        // Each nested object is optional and is completed key by key: {"kxUdpStreaming":
        // {"enabled": true}} keeps a keepalive of 15 seconds and a ttl of 64.
        getNested("kxUdpStreaming", c.kxUdpStreaming, j);
        getNested("rtpProfile", c.rtpProfile, j);
        // IPv6 before IPv4 is the policy when none is given, matching clear(). A different order
        // has to be configured.
        getOptional("addressResolutionPolicy", c.addressResolutionPolicy, j, arpIpv6ThenIpv4);
    }

    void to_json(json& j, const EnginePolicyNetworking& c)
    {
        j = json::object();
        j["defaultNic"] = c.defaultNic;
        j["multicastRejoinSecs"] = c.multicastRejoinSecs;
        j["kestrixRtTestIntervalMs"] = c.kestrixRtTestIntervalMs;
        j["logRtpJitterBufferStats"] = c.logRtpJitterBufferStats;
        j["preventMulticastFailover"] = c.preventMulticastFailover;
        j["kxUdpStreaming"] = c.kxUdpStreaming;
        // The profile is written through its own to_json, including the computed signalled
        // inactivity, so a saved policy fixes that value.
        j["rtpProfile"] = c.rtpProfile;
        j["addressResolutionPolicy"] = enumValue(c.addressResolutionPolicy);
    }
}
