#pragma once

// The relay server's own documents: its configuration (KestrixServer with its parts) and the peering
// document. Readers only, through from_json (ConfigJson.h); the peering document also reads text.
// Every class is a plain value: copies and moves take every member, the base's included.

#include "ConfigurationObjects.h"
#include "ConfigurationObjectsServices.h"

namespace ConfigurationObjects
{
    // ---- reports and exports ------------------------------------------------------------------------

    class KestrixServerStatusReportConfiguration : public ConfigurationObjectBase
    {
    public:
        std::string fileName;
        int32_t intervalSecs = 60;
        bool enabled = false;
        bool includeLinks = false;
        bool includePeerLinkDetails = false;
        bool includeClientLinkDetails = false;
        std::string runCmd;

        KestrixServerStatusReportConfiguration();
        void clear();
    };

    class KestrixServerLinkGraph : public ConfigurationObjectBase
    {
    public:
        std::string fileName;
        int32_t minRefreshSecs = 5;
        bool enabled = false;
        bool includeDigraphEnclosure = true;
        bool includeClients = false;
        std::string coreKxStyling;      // DOT attributes of relay nodes that are not mesh leaves
        std::string leafKxStyling;      // DOT attributes of relay nodes that are mesh leaves
        std::string clientStyling;
        std::string runCmd;

        KestrixServerLinkGraph();
        void clear();
    };

    class KestrixServerRouteMap : public ConfigurationObjectBase
    {
    public:
        std::string fileName;
        int32_t minRefreshSecs = 5;
        bool enabled = false;
        std::string runCmd;

        KestrixServerRouteMap();
        void clear();
    };

    /**
     * A new object exports JSON, but reading an object that lacks "format" selects CSV: a document
     * that names the export without a format gets CSV, one that omits the export keeps JSON.
     */
    class KestrixServerStreamStatsExport : public ConfigurationObjectBase
    {
    public:
        typedef enum : int32_t
        {
            fmtCsv = 0,
            fmtJson = 1
        } ExportFormat_t;

        std::string fileName;
        int32_t intervalSecs = 60;
        bool enabled = false;
        bool resetCountersAfterExport = false;
        std::string runCmd;
        ExportFormat_t format = fmtJson;

        KestrixServerStreamStatsExport();
        void clear();
    };

    // ---- limits, restrictions and timing ------------------------------------------------------------

    class KestrixServerLimits : public ConfigurationObjectBase
    {
    public:
        uint32_t maxClients = 0;
        uint32_t maxPeers = 0;
        uint32_t maxMulticastReflectors = 0;
        uint32_t maxRegisteredStreams = 0;
        uint32_t maxStreamPaths = 0;
        uint32_t maxRxPacketsPerSec = 0;
        uint32_t maxTxPacketsPerSec = 0;
        uint32_t maxRxBytesPerSec = 0;
        uint32_t maxTxBytesPerSec = 0;
        uint32_t maxQOpsPerSec = 0;
        uint32_t maxInboundBacklog = 64;
        uint32_t lowPriorityQueueThreshold = 64;
        uint32_t normalPriorityQueueThreshold = 256;
        uint32_t denyNewConnectionCpuThreshold = 75;
        uint32_t warnAtCpuThreshold = 65;
        // One link may not take the whole token space from every other link.
        uint32_t maxRegisteredStreamsPerLink = 4096;
        // An inbound TLS handshake not done by then closes its link (0: no limit).
        uint32_t handshakeTimeoutSecs = 10;
        // A link's output not yet taken by its far end: stream messages beyond it are dropped
        // (0: no limit), and a link whose output stays that full for the timeout is closed.
        uint32_t maxPendingOutputBytes = 4 * 1024 * 1024;
        uint32_t pendingOutputFullTimeoutSecs = 10;

        KestrixServerLimits();
        void clear();
    };

    /** The receive and transmit sides of one multicast reflection. */
    class NetworkAddressRxTx : public ConfigurationObjectBase
    {
    public:
        NetworkAddress rx;
        NetworkAddress tx;

        NetworkAddressRxTx();
        void clear();
    };

    class NetworkAddressRestrictionList : public ConfigurationObjectBase
    {
    public:
        RestrictionType_t type = rtUndefined;
        std::vector<NetworkAddressRxTx> elements;

        NetworkAddressRestrictionList();
        void clear();
    };

    class IgmpSnooping : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        int32_t queryIntervalMs = 125000;
        int32_t subscriptionTimeoutMs = 0;

        IgmpSnooping();
        void clear();
    };

    /** Regular-expression restrictions on the far end's certificate for one group id. */
    class KestrixExtendedGroupRestriction : public ConfigurationObjectBase
    {
    public:
        std::string id;
        std::vector<StringRestrictionList> restrictions;

        KestrixExtendedGroupRestriction();
        void clear();
    };

    /** What to do when a round trip to a peer reaches atOrAboveMs. */
    class KestrixKxRtTimingBehavior : public ConfigurationObjectBase
    {
    public:
        typedef enum : int32_t
        {
            btNone = 0,
            btReportInfo = 1,
            btReportWarn = 2,
            btReportError = 3,
            btDrop = 99
        } BehaviorType_t;

        BehaviorType_t behavior = btNone;
        uint32_t atOrAboveMs = 0;
        std::string runCmd;             // "${ms}" and "${peer}" are filled in when it runs

        KestrixKxRtTimingBehavior();
        void clear();
    };

    // ---- media, listeners and identities ------------------------------------------------------------

    class KestrixUdpStreamingIpvX : public ConfigurationObjectBase
    {
    public:
        bool enabled = true;
        NetworkAddress external;        // where clients are told to send media

        KestrixUdpStreamingIpvX();
        void clear();
    };

    /** The encrypted UDP media path of the relay server. */
    class KestrixUdpStreaming : public ConfigurationObjectBase
    {
    public:
        /** Cipher and IV form of the shared-key UDP media; the IV-table forms carry a 2-byte index. */
        typedef enum : int32_t
        {
            ctUnknown = 0,
            ctSharedKeyAes256FullIv = 1,
            ctSharedKeyAes256IdxIv = 2,
            ctSharedKeyChaCha20FullIv = 3,
            ctSharedKeyChaCha20IdxIv = 4
        } CryptoType_t;

        bool enabled = true;
        CryptoType_t cryptoType = ctSharedKeyAes256FullIv;
        int32_t listenPort = 7444;
        int32_t keepaliveIntervalSecs = 15;
        KestrixUdpStreamingIpvX ipv4;
        KestrixUdpStreamingIpvX ipv6;
        TxPriority_t priority = priVoice;
        int32_t ttl = 64;

        KestrixUdpStreaming();
        void clear();
    };

    class KestrixWebsocketSettings : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        int32_t listenPort = 8443;
        SecurityCertificate certificate;
        bool requireClientCertificate = false;
        bool requireTls = true;

        KestrixWebsocketSettings();
        void clear();
    };

    class KestrixAdvertisingSettings : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        std::string hostName;
        std::string serviceName;        // never empty after reading
        std::string interfaceName;
        int32_t port = 0;
        int32_t ttl = 60;

        KestrixAdvertisingSettings();
        void clear();
    };

    /** A multicast reflector set up at start; id, rx and tx are required. */
    class KestrixReflector : public ConfigurationObjectBase
    {
    public:
        typedef enum : int32_t
        {
            drNone = 0,
            drRxOnly = 1,
            drTxOnly = 2
        } DirectionRestriction_t;

        std::string id;
        NetworkAddress rx;
        NetworkAddress tx;
        std::string multicastInterfaceName;
        std::vector<NetworkAddress> additionalTx;
        DirectionRestriction_t directionRestriction = drNone;

        KestrixReflector();
        void clear();
    };

    /** A further TLS identity, chosen by the server name a client asks for. */
    class NamedIdentity : public ConfigurationObjectBase
    {
    public:
        std::string name;
        SecurityCertificate certificate;

        NamedIdentity();
        void clear();
    };

    // ---- the peering document -----------------------------------------------------------------------

    /** One outbound peer; id is required. */
    class KestrixPeer : public ConfigurationObjectBase
    {
    public:
        typedef enum : int32_t
        {
            olpUseKxConfiguration = 0,
            olpIsMeshLeaf = 1,
            olpNotMeshLeaf = 2
        } OutboundLeafPolicy_t;

        std::string id;
        bool enabled = true;
        NetworkAddress host;
        SecurityCertificate certificate;    // empty: the server's own is used
        int32_t connectionTimeoutSecs = 0;
        bool forceIsMeshLeaf = false;
        OutboundLeafPolicy_t outboundLeafPolicy = olpUseKxConfiguration;
        Kestrix::KxProtocol_t protocol = Kestrix::kxpTlsTcp;
        std::string path;
        std::string additionalProtocols;

        KestrixPeer();
        void clear();
    };

    /** The list of peers a relay server connects out to. */
    class PeeringConfiguration : public ConfigurationObjectBase
    {
    public:
        std::string id;
        int32_t version = 0;
        std::string comments;
        std::vector<KestrixPeer> peers;

        PeeringConfiguration();
        void clear();

        /**
         * False for a null or empty text or one that is not JSON. Otherwise id, comments and version
         * are reset and read, and true is returned, also for JSON that is not an object. The peers
         * are replaced only by a list whose every entry reads: a bad entry keeps the peers held before.
         */
        bool deserialize(const char* text);

        /**
         * As deserialize(), taking only a document that reads whole, as a watched document is taken:
         * false, with *fault saying why and this object unchanged, for text that is not JSON (the
         * parser's reason, line and column), JSON that is not an object, and a peer list holding a
         * value that could not be taken (each such value by its path). source, when given, names
         * the document in the reading's warnings; documentPath, when given, is the file the text
         * came from, whose folder its relative file references are read from.
         */
        bool deserializeWhole(const char* text, std::string* fault, const char* source, const char* documentPath);
    };

    // ---- the whole configuration --------------------------------------------------------------------

    class KestrixServer : public ConfigurationObjectBase
    {
    public:
        typedef enum : int32_t
        {
            sptDefault = 0,
            sptCertificate = 1,
            sptCertPublicKey = 2,
            sptCertSubject = 3,
            sptCertIssuer = 4,
            sptCertFingerprint = 5,
            sptCertSerial = 6,
            sptSubjectC = 7,
            sptSubjectST = 8,
            sptSubjectL = 9,
            sptSubjectO = 10,
            sptSubjectOU = 11,
            sptSubjectCN = 12,
            sptIssuerC = 13,
            sptIssuerST = 14,
            sptIssuerL = 15,
            sptIssuerO = 16,
            sptIssuerOU = 17,
            sptIssuerCN = 18
        } StreamIdPrivacyType_t;

        typedef enum : int32_t
        {
            ifIpUnspec = 0,
            ifIp4 = 4,
            ifIp6 = 6
        } IpFamilyType_t;

        typedef enum : int32_t
        {
            graptPermissive = 0,
            graptStrict = 1
        } GroupRestrictionAccessPolicyType_t;

        StreamIdPrivacyType_t streamIdPrivacyType = sptDefault;
        // Hexadecimal text mixed into every transformed stream id; empty = the relay's shared default.
        std::string streamIdPrivacySaltHex;
        // Each client proves, right after its handshake, that it holds its certificate's key.
        bool requireClientAuthentication = false;
        FipsCryptoSettings fipsCrypto;
        WatchdogSettings watchdog;
        std::string id;
        int32_t listenPort = 7443;
        IpFamilyType_t ipFamily = ifIp4;
        std::string interfaceName;
        SecurityCertificate certificate;
        std::string peeringConfigurationFileName;
        std::string peeringConfigurationFileCommand;
        int32_t peeringConfigurationFileCheckSecs = 60;
        bool allowMulticastForwarding = false;
        int32_t ioPools = -1;
        KestrixServerStatusReportConfiguration statusReport;
        KestrixServerLimits limits;
        KestrixServerLinkGraph linkGraph;
        ExternalHealthCheckResponder externalHealthCheckResponder;
        bool allowPeerForwarding = false;
        std::string multicastInterfaceName;
        Tls tls;
        DiscoveryConfiguration discovery;
        bool forwardDiscoveredGroups = false;
        bool forwardMulticastAddressing = false;
        PeeringConfiguration peeringConfiguration;      // filled from the peering source, never read here
        bool isMeshLeaf = false;
        bool disableMessageSigning = false;
        NetworkAddressRestrictionList multicastRestrictions;
        IgmpSnooping igmpSnooping;
        std::vector<KestrixReflector> staticReflectors;
        TcpNetworkTxOptions tcpTxOptions;
        NetworkTxOptions multicastTxOptions;
        std::string certStoreFileName;
        std::string certStorePasswordHex;
        StringRestrictionList groupRestrictions;
        GroupRestrictionAccessPolicyType_t groupRestrictionAccessPolicyType = graptPermissive;
        std::vector<KestrixExtendedGroupRestriction> extendedGroupRestrictions;
        std::string configurationCheckSignalName;
        KestrixUdpStreaming udpStreaming;
        uint32_t normalTaskQueueBias = 0;
        bool enableLeafReflectionReverseSubscription = false;
        bool disableLoopDetection = false;
        uint32_t maxSecurityLevel = 0;
        KestrixServerRouteMap routeMap;
        KestrixServerStreamStatsExport streamStatsExport;
        uint32_t maxOutboundPeerConnectionIntervalDeltaSecs = 15;
        int32_t peerRtTestIntervalMs = 60000;
        std::vector<KestrixKxRtTimingBehavior> peerRtBehaviors;
        KestrixWebsocketSettings websocket;
        NsmConfiguration nsm;
        KestrixAdvertisingSettings advertising;
        PacketCapturer rxCapture;
        PacketCapturer txCapture;
        std::string domainName;
        std::vector<std::string> allowedDomains;
        std::vector<std::string> blockedDomains;
        // Relay ids that may dial in as peers besides the entries of the peering document.
        std::vector<std::string> allowedInboundPeers;
        std::vector<std::string> extraDomains;
        TuningSettings tuning;
        std::vector<NamedIdentity> additionalIdentities;

        KestrixServer();

        /** Every member to its default, nested parts whole and the peering configuration emptied. */
        void clear();
    };
}
