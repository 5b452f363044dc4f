/*
 * Defines the default state of the server's top-level configuration and reads it from JSON.
 * clear() sets every default, and from_json calls it first and then overlays the keys one by one.
 * Larger sections are objects of their own types, which carry their own defaults and parsing, so
 * this code just names the key and the member for each. Plain values repeat their default as a
 * fallback, and the two copies have to stay equal. Lists and nested sections are read without a
 * fallback and depend on what clear() left in them.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    namespace
    {
        // Shared by clear() and from_json, so the constructed default and the fallback for a
        // missing key cannot drift apart.
        const char* const DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME = "yzk.2h073o7.${ff}";
    }

    KestrixServer::KestrixServer()
    {
        clear();
    }

    // Nested settings are reset by assigning a newly constructed object, which keeps each
    // section's defaults with its own type: limits, for instance, comes back with a
    // maxInboundBacklog of 64. A new member needs a line here as well as in from_json, or a second
    // read into the same object could keep its old value.
    void KestrixServer::clear()
    {
        streamIdPrivacyType = sptDefault;
        streamIdPrivacySaltHex.clear();
        requireClientAuthentication = false;
        fipsCrypto = FipsCryptoSettings();
        watchdog = WatchdogSettings();
        id.clear();
        // Differs from the default ports of UDP streaming (7444) and the websocket listener
        // (8443), so the three do not start out on the same number. The value is repeated as the
        // fallback in from_json.
        listenPort = 7443;
        ipFamily = ifIp4;
        interfaceName.clear();
        certificate = SecurityCertificate();
        peeringConfigurationFileName.clear();
        peeringConfigurationFileCommand.clear();
        peeringConfigurationFileCheckSecs = 60;
        allowMulticastForwarding = false;
        ioPools = -1;
        statusReport = KestrixServerStatusReportConfiguration();
        limits = KestrixServerLimits();
        linkGraph = KestrixServerLinkGraph();
        externalHealthCheckResponder = ExternalHealthCheckResponder();
        allowPeerForwarding = false;
        multicastInterfaceName.clear();
        tls = Tls();
        discovery = DiscoveryConfiguration();
        forwardDiscoveredGroups = false;
        forwardMulticastAddressing = false;
        // Reset here but not read by from_json, so reading JSON into an object that already has a
        // peering configuration empties it. Code that fills this member has to do so after
        // from_json, not before.
        peeringConfiguration = PeeringConfiguration();
        isMeshLeaf = false;
        disableMessageSigning = false;
        multicastRestrictions = NetworkAddressRestrictionList();
        igmpSnooping = IgmpSnooping();
        staticReflectors.clear();
        // The two option sets differ in their default ttl: -1 from TcpNetworkTxOptions here, 1
        // from NetworkTxOptions for multicast.
        tcpTxOptions = TcpNetworkTxOptions();
        multicastTxOptions = NetworkTxOptions();
        certStoreFileName.clear();
        certStorePasswordHex.clear();
        groupRestrictions = StringRestrictionList();
        groupRestrictionAccessPolicyType = graptPermissive;
        extendedGroupRestrictions.clear();
        configurationCheckSignalName = DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME;
        udpStreaming = KestrixUdpStreaming();
        normalTaskQueueBias = 0;
        enableLeafReflectionReverseSubscription = false;
        disableLoopDetection = false;
        maxSecurityLevel = 0;
        routeMap = KestrixServerRouteMap();
        streamStatsExport = KestrixServerStreamStatsExport();
        maxOutboundPeerConnectionIntervalDeltaSecs = 15;
        // In milliseconds, unlike the member above, which is in seconds: 60000 is one minute.
        peerRtTestIntervalMs = 60000;
        peerRtBehaviors.clear();
        websocket = KestrixWebsocketSettings();
        nsm = NsmConfiguration();
        advertising = KestrixAdvertisingSettings();
        // Receive and transmit capture are separate objects, both starting disabled with a maxMb
        // of 10, so one can be switched on, or given another size, without touching the other.
        rxCapture = PacketCapturer();
        txCapture = PacketCapturer();
        domainName.clear();
        allowedDomains.clear();
        blockedDomains.clear();
        allowedInboundPeers.clear();
        extraDomains.clear();
        tuning = TuningSettings();
        additionalIdentities.clear();
    }

    // Nothing at this level is required and nothing is reported: each key is read on its own, so one
    // bad value costs only its own member. The peering configuration comes from its own source.
    void from_json(const json& j, KestrixServer& c)
    {
        // Has to come before the reads: the lists and nested sections below are given no fallback,
        // so this is what stops entries from an earlier configuration from staying in place.
        c.clear();
        getOptional("streamIdPrivacyType", c.streamIdPrivacyType, j, KestrixServer::sptDefault);
        getOptional("streamIdPrivacySaltHex", c.streamIdPrivacySaltHex, j, EMPTY_STRING);
        getOptional("requireClientAuthentication", c.requireClientAuthentication, j, false);
        getNested("fipsCrypto", c.fipsCrypto, j);
        getNested("watchdog", c.watchdog, j);
        getOptional("id", c.id, j, EMPTY_STRING);
        // Ports are read with bounds as well as a fallback. The bounds come from ConfigJson, which
        // the UDP, websocket and advertising ports use too, so one change there applies to them
        // all.
        getOptionalWithin("listenPort", c.listenPort, j, 7443, ConfigJson::MIN_PORT, ConfigJson::MAX_PORT);
        getOptional("ipFamily", c.ipFamily, j, KestrixServer::ifIp4);
        getOptional("interfaceName", c.interfaceName, j, EMPTY_STRING);
        getNested("certificate", c.certificate, j);
        getOptional("peeringConfigurationFileName", c.peeringConfigurationFileName, j, EMPTY_STRING);
        getOptional("peeringConfigurationFileCommand", c.peeringConfigurationFileCommand, j, EMPTY_STRING);
        getOptional("peeringConfigurationFileCheckSecs", c.peeringConfigurationFileCheckSecs, j, 60);
        getOptional("allowMulticastForwarding", c.allowMulticastForwarding, j, false);
        getOptional("ioPools", c.ioPools, j, -1);
        getNested("statusReport", c.statusReport, j);
        getNested("limits", c.limits, j);
        getNested("linkGraph", c.linkGraph, j);
        getNested("externalHealthCheckResponder", c.externalHealthCheckResponder, j);
        getOptional("allowPeerForwarding", c.allowPeerForwarding, j, false);
        getOptional("multicastInterfaceName", c.multicastInterfaceName, j, EMPTY_STRING);
        getNested("tls", c.tls, j);
        getNested("discovery", c.discovery, j);
        getOptional("forwardDiscoveredGroups", c.forwardDiscoveredGroups, j, false);
        getOptional("forwardMulticastAddressing", c.forwardMulticastAddressing, j, false);
        getOptional("isMeshLeaf", c.isMeshLeaf, j, false);
        getOptional("disableMessageSigning", c.disableMessageSigning, j, false);
        getNested("multicastRestrictions", c.multicastRestrictions, j);
        getNested("igmpSnooping", c.igmpSnooping, j);
        // Lists take no fallback; the empty list from clear() is the default. A single reflector
        // without id, rx or tx makes its from_json throw, which costs the whole list but leaves
        // the server's other members as read.
        getOptional("staticReflectors", c.staticReflectors, j);
        getNested("tcpTxOptions", c.tcpTxOptions, j);
        getNested("multicastTxOptions", c.multicastTxOptions, j);
        getOptional("certStoreFileName", c.certStoreFileName, j, EMPTY_STRING);
        getOptional("certStorePasswordHex", c.certStorePasswordHex, j, EMPTY_STRING);
        getNested("groupRestrictions", c.groupRestrictions, j);
        getOptional("groupRestrictionAccessPolicyType", c.groupRestrictionAccessPolicyType, j,
                    KestrixServer::graptPermissive);
        getOptional("extendedGroupRestrictions", c.extendedGroupRestrictions, j);
        // The constant is a plain character pointer, so it is turned into a std::string to give
        // the fallback the type of the text being read.
        getOptional("configurationCheckSignalName", c.configurationCheckSignalName, j,
                    std::string(DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME));
        getNested("udpStreaming", c.udpStreaming, j);
        getOptional("normalTaskQueueBias", c.normalTaskQueueBias, j, 0);
        getOptional("enableLeafReflectionReverseSubscription", c.enableLeafReflectionReverseSubscription, j, false);
        getOptional("disableLoopDetection", c.disableLoopDetection, j, false);
        getOptional("maxSecurityLevel", c.maxSecurityLevel, j, 0);
        getNested("routeMap", c.routeMap, j);
        getNested("streamStatsExport", c.streamStatsExport, j);
        getOptional("maxOutboundPeerConnectionIntervalDeltaSecs", c.maxOutboundPeerConnectionIntervalDeltaSecs, j, 15);
        getOptional("peerRtTestIntervalMs", c.peerRtTestIntervalMs, j, 60000);
        getOptional("peerRtBehaviors", c.peerRtBehaviors, j);
        getNested("websocket", c.websocket, j);
        getNested("nsm", c.nsm, j);
        getNested("advertising", c.advertising, j);
        getNested("rxCapture", c.rxCapture, j);
        getNested("txCapture", c.txCapture, j);
        getOptional("domainName", c.domainName, j, EMPTY_STRING);
        getOptional("allowedDomains", c.allowedDomains, j);
        getOptional("blockedDomains", c.blockedDomains, j);
        getOptional("allowedInboundPeers", c.allowedInboundPeers, j);
        getOptional("extraDomains", c.extraDomains, j);
        getNested("tuning", c.tuning, j);
        getOptional("additionalIdentities", c.additionalIdentities, j);
    }
}
