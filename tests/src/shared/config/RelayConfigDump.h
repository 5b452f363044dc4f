#pragma once

// Renders the relay server's documents, which have no writer of their own, as JSON with the same keys,
// so a test can compare a whole document read from text with the text it came from, or with the
// defaults written out by hand. Parts shared with the engine use the library's own writers.

#include "ConfigJson.h"

namespace RelayConfigDump
{
    using namespace ConfigurationObjects;
    using nlohmann::json;

    inline json dump(const SecurityCertificate& c)
    {
        return {{"certificate", c.certificate}, {"key", c.key}};
    }

    inline json dump(const FipsCryptoSettings& c)
    {
        return {{"enabled", c.enabled}, {"path", c.path}, {"debug", c.debug}, {"curves", c.curves}, {"ciphers", c.ciphers}};
    }

    inline json dump(const ExternalHealthCheckResponder& c)
    {
        return {{"listenPort", c.listenPort}, {"immediateClose", c.immediateClose}};
    }

    inline json dump(const NsmConfiguration& c)
    {
        const NsmNetworking& n = c.networking;
        json networking = {{"interfaceName", n.interfaceName}, {"address", n.address},        {"ttl", n.ttl},
                           {"tos", n.tos},                     {"txOversend", n.txOversend},   {"rxImpairment", n.rxImpairment},
                           {"txImpairment", n.txImpairment},   {"cryptoPassword", n.cryptoPassword}};
        return {{"id", c.id},
                {"favorUptime", c.favorUptime},
                {"networking", networking},
                {"resources", c.resources},
                {"tokenStart", c.tokenStart},
                {"tokenEnd", c.tokenEnd},
                {"intervalSecs", c.intervalSecs},
                {"transitionSecsFactor", c.transitionSecsFactor}};
    }

    inline json dump(const KestrixPeer& c)
    {
        return {{"id", c.id},
                {"enabled", c.enabled},
                {"host", c.host},
                {"certificate", dump(c.certificate)},
                {"connectionTimeoutSecs", c.connectionTimeoutSecs},
                {"forceIsMeshLeaf", c.forceIsMeshLeaf},
                {"outboundLeafPolicy", static_cast<int>(c.outboundLeafPolicy)},
                {"protocol", static_cast<int>(c.protocol)},
                {"path", c.path},
                {"additionalProtocols", c.additionalProtocols}};
    }

    inline json dump(const PeeringConfiguration& c)
    {
        json peers = json::array();
        for (const auto& p : c.peers)
            peers.push_back(dump(p));
        return {{"id", c.id}, {"version", c.version}, {"comments", c.comments}, {"peers", peers}};
    }

    inline json dump(const KestrixReflector& c)
    {
        return {{"id", c.id},
                {"rx", c.rx},
                {"tx", c.tx},
                {"multicastInterfaceName", c.multicastInterfaceName},
                {"additionalTx", c.additionalTx},
                {"directionRestriction", static_cast<int>(c.directionRestriction)}};
    }

    inline json dump(const KestrixUdpStreamingIpvX& c)
    {
        return {{"enabled", c.enabled}, {"external", c.external}};
    }

    template <class T>
    json dumpList(const std::vector<T>& v)
    {
        json a = json::array();
        for (const auto& e : v)
            a.push_back(dump(e));
        return a;
    }

    inline json dump(const KestrixServer& c)
    {
        json j;
        j["streamIdPrivacyType"] = static_cast<int>(c.streamIdPrivacyType);
        j["fipsCrypto"] = dump(c.fipsCrypto);
        j["watchdog"] = c.watchdog;
        j["id"] = c.id;
        j["listenPort"] = c.listenPort;
        j["ipFamily"] = static_cast<int>(c.ipFamily);
        j["interfaceName"] = c.interfaceName;
        j["certificate"] = dump(c.certificate);
        j["peeringConfigurationFileName"] = c.peeringConfigurationFileName;
        j["peeringConfigurationFileCommand"] = c.peeringConfigurationFileCommand;
        j["peeringConfigurationFileCheckSecs"] = c.peeringConfigurationFileCheckSecs;
        j["allowMulticastForwarding"] = c.allowMulticastForwarding;
        j["ioPools"] = c.ioPools;
        const auto& sr = c.statusReport;
        j["statusReport"] = {{"fileName", sr.fileName},
                             {"intervalSecs", sr.intervalSecs},
                             {"enabled", sr.enabled},
                             {"includeLinks", sr.includeLinks},
                             {"includePeerLinkDetails", sr.includePeerLinkDetails},
                             {"includeClientLinkDetails", sr.includeClientLinkDetails},
                             {"runCmd", sr.runCmd}};
        const auto& l = c.limits;
        j["limits"] = {{"maxClients", l.maxClients},
                       {"maxPeers", l.maxPeers},
                       {"maxMulticastReflectors", l.maxMulticastReflectors},
                       {"maxRegisteredStreams", l.maxRegisteredStreams},
                       {"maxStreamPaths", l.maxStreamPaths},
                       {"maxRxPacketsPerSec", l.maxRxPacketsPerSec},
                       {"maxTxPacketsPerSec", l.maxTxPacketsPerSec},
                       {"maxRxBytesPerSec", l.maxRxBytesPerSec},
                       {"maxTxBytesPerSec", l.maxTxBytesPerSec},
                       {"maxQOpsPerSec", l.maxQOpsPerSec},
                       {"maxInboundBacklog", l.maxInboundBacklog},
                       {"lowPriorityQueueThreshold", l.lowPriorityQueueThreshold},
                       {"normalPriorityQueueThreshold", l.normalPriorityQueueThreshold},
                       {"denyNewConnectionCpuThreshold", l.denyNewConnectionCpuThreshold},
                       {"warnAtCpuThreshold", l.warnAtCpuThreshold}};
        const auto& lg = c.linkGraph;
        j["linkGraph"] = {{"fileName", lg.fileName},
                          {"minRefreshSecs", lg.minRefreshSecs},
                          {"enabled", lg.enabled},
                          {"includeDigraphEnclosure", lg.includeDigraphEnclosure},
                          {"includeClients", lg.includeClients},
                          {"coreKxStyling", lg.coreKxStyling},
                          {"leafKxStyling", lg.leafKxStyling},
                          {"clientStyling", lg.clientStyling},
                          {"runCmd", lg.runCmd}};
        j["externalHealthCheckResponder"] = dump(c.externalHealthCheckResponder);
        j["allowPeerForwarding"] = c.allowPeerForwarding;
        j["multicastInterfaceName"] = c.multicastInterfaceName;
        j["tls"] = c.tls;
        j["discovery"] = c.discovery;
        j["forwardDiscoveredGroups"] = c.forwardDiscoveredGroups;
        j["forwardMulticastAddressing"] = c.forwardMulticastAddressing;
        j["peeringConfiguration"] = dump(c.peeringConfiguration);
        j["isMeshLeaf"] = c.isMeshLeaf;
        j["disableMessageSigning"] = c.disableMessageSigning;
        json restrictions = json::array();
        for (const auto& e : c.multicastRestrictions.elements)
            restrictions.push_back({{"rx", e.rx}, {"tx", e.tx}});
        j["multicastRestrictions"] = {{"type", static_cast<int>(c.multicastRestrictions.type)}, {"elements", restrictions}};
        j["igmpSnooping"] = {{"enabled", c.igmpSnooping.enabled},
                             {"queryIntervalMs", c.igmpSnooping.queryIntervalMs},
                             {"subscriptionTimeoutMs", c.igmpSnooping.subscriptionTimeoutMs}};
        j["staticReflectors"] = dumpList(c.staticReflectors);
        j["tcpTxOptions"] = c.tcpTxOptions;
        j["multicastTxOptions"] = c.multicastTxOptions;
        j["certStoreFileName"] = c.certStoreFileName;
        j["certStorePasswordHex"] = c.certStorePasswordHex;
        j["groupRestrictions"] = c.groupRestrictions;
        j["groupRestrictionAccessPolicyType"] = static_cast<int>(c.groupRestrictionAccessPolicyType);
        json extended = json::array();
        for (const auto& e : c.extendedGroupRestrictions)
            extended.push_back({{"id", e.id}, {"restrictions", e.restrictions}});
        j["extendedGroupRestrictions"] = extended;
        j["configurationCheckSignalName"] = c.configurationCheckSignalName;
        const auto& u = c.udpStreaming;
        j["udpStreaming"] = {{"enabled", u.enabled},
                             {"cryptoType", static_cast<int>(u.cryptoType)},
                             {"listenPort", u.listenPort},
                             {"keepaliveIntervalSecs", u.keepaliveIntervalSecs},
                             {"ipv4", dump(u.ipv4)},
                             {"ipv6", dump(u.ipv6)},
                             {"priority", static_cast<int>(u.priority)},
                             {"ttl", u.ttl}};
        j["normalTaskQueueBias"] = c.normalTaskQueueBias;
        j["enableLeafReflectionReverseSubscription"] = c.enableLeafReflectionReverseSubscription;
        j["disableLoopDetection"] = c.disableLoopDetection;
        j["maxSecurityLevel"] = c.maxSecurityLevel;
        j["routeMap"] = {{"fileName", c.routeMap.fileName},
                         {"minRefreshSecs", c.routeMap.minRefreshSecs},
                         {"enabled", c.routeMap.enabled},
                         {"runCmd", c.routeMap.runCmd}};
        const auto& se = c.streamStatsExport;
        j["streamStatsExport"] = {{"fileName", se.fileName},
                                  {"intervalSecs", se.intervalSecs},
                                  {"enabled", se.enabled},
                                  {"resetCountersAfterExport", se.resetCountersAfterExport},
                                  {"runCmd", se.runCmd},
                                  {"format", static_cast<int>(se.format)}};
        j["maxOutboundPeerConnectionIntervalDeltaSecs"] = c.maxOutboundPeerConnectionIntervalDeltaSecs;
        j["peerRtTestIntervalMs"] = c.peerRtTestIntervalMs;
        j["peerRtBehaviors"] = c.peerRtBehaviors;
        j["websocket"] = {{"enabled", c.websocket.enabled},
                          {"listenPort", c.websocket.listenPort},
                          {"certificate", dump(c.websocket.certificate)},
                          {"requireClientCertificate", c.websocket.requireClientCertificate},
                          {"requireTls", c.websocket.requireTls}};
        j["nsm"] = dump(c.nsm);
        const auto& a = c.advertising;
        j["advertising"] = {{"enabled", a.enabled},   {"hostName", a.hostName}, {"serviceName", a.serviceName},
                            {"interfaceName", a.interfaceName}, {"port", a.port}, {"ttl", a.ttl}};
        j["rxCapture"] = c.rxCapture;
        j["txCapture"] = c.txCapture;
        j["domainName"] = c.domainName;
        j["allowedDomains"] = c.allowedDomains;
        j["blockedDomains"] = c.blockedDomains;
        j["extraDomains"] = c.extraDomains;
        j["tuning"] = c.tuning;
        json identities = json::array();
        for (const auto& i : c.additionalIdentities)
            identities.push_back({{"name", i.name}, {"certificate", dump(i.certificate)}});
        j["additionalIdentities"] = identities;
        return j;
    }
}
