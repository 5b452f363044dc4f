#pragma once

// Group and bridge descriptors and the small types they share with the engine policy.

#include "ConfigurationObjectsBase.h"

namespace ConfigurationObjects
{
    /** Transmit priority of a socket; the socket layer turns it into a DSCP marking. */
    typedef enum : uint32_t
    {
        priBestEffort = 0,
        priSignaling = 1,
        priVideo = 2,
        priVoice = 3
    } TxPriority_t;

    /** An address (host name, IP address or, in a relay server entry, a URL) and a port. */
    class NetworkAddress : public ConfigurationObjectBase
    {
    public:
        std::string address;
        int32_t port = 0;

        NetworkAddress();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /**
     * Receive timing profile: jitter buffer and inbound stream timing, all times in milliseconds.
     * The engine policy holds the default one, a group descriptor its own.
     * Reading an object without "jitterMinMs" gives 20 (not the 100 of clear()), and without
     * "signalledInboundProcessorInactivityMs" four times the inboundProcessorInactivityMs just read.
     */
    class RtpProfile : public ConfigurationObjectBase
    {
    public:
        typedef enum : uint32_t
        {
            jmStandard = 0,
            jmLowLatency = 1,
            jmReleaseOnTxEnd = 2
        } JitterMode_t;

        JitterMode_t mode = jmStandard;
        int32_t jitterMaxMs = 10000;
        int32_t jitterMinMs = 100;
        int32_t jitterMaxFactor = 8;
        int32_t latePacketSequenceRange = 5;
        int32_t latePacketTimestampRangeMs = 2000;
        int32_t jitterTrimPercentage = 10;
        int32_t jitterUnderrunReductionThresholdMs = 1500;
        int32_t jitterUnderrunReductionAger = 100;
        int32_t jitterForceTrimAtMs = 0;
        int32_t jitterMaxTrimMs = 250;
        int32_t jitterMaxExceededClipPerc = 10;
        int32_t jitterMaxExceededClipHangMs = 1500;
        int32_t inboundProcessorInactivityMs = 500;
        int32_t rtcpPresenceTimeoutMs = 45000;
        int32_t zombieLifetimeMs = 15000;
        int32_t signalledInboundProcessorInactivityMs = 2000;

        RtpProfile();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };


    // ---- transport options ------------------------------------------------------------------------

    /** Transmit options of a group's datagram socket; a ttl of 0 or less keeps the system's default. */
    class NetworkTxOptions : public ConfigurationObjectBase
    {
    public:
        TxPriority_t priority = priVoice;
        int32_t ttl = 1;

        NetworkTxOptions();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Does nothing. */
        void initForDocumenting() override;
    };

    /** Transmit options of a relay link's TCP socket; the ttl defaults to -1 (system default). */
    class TcpNetworkTxOptions : public NetworkTxOptions
    {
    public:
        TcpNetworkTxOptions();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Routes a group's media through an application transport instead of a UDP socket. */
    class GroupAppTransport : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        std::string id;                 // name of a registered application transport; "blackhole" opens none

        GroupAppTransport();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Capture of one direction of a group's packets to a pcap file. */
    class PacketCapturer : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        uint32_t maxMb = 10;
        std::string filePrefix;

        PacketCapturer();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Artificial loss and jitter imposed on a group's packets, for testing. */
    class TransportImpairment : public ConfigurationObjectBase
    {
    public:
        int32_t applicationPercentage = 0;
        int32_t jitterMs = 0;
        int32_t lossPercentage = 0;

        TransportImpairment();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /**
     * Ranger packets sent ahead of a transmission after a silence. A cleared object sends none
     * (hangTimerSecs -1); one read from JSON without "hangTimerSecs" gets 11.
     */
    class RangerPackets : public ConfigurationObjectBase
    {
    public:
        int32_t hangTimerSecs = -1;
        int32_t count = 5;

        RangerPackets();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Does nothing. */
        void initForDocumenting() override;
    };

    // ---- relay server entries and clusters --------------------------------------------------------

    /**
     * One relay server entry of a group. Zero or empty values are completed from the cluster and the
     * engine policy when a group is created. "host" is required when reading.
     */
    class Kestrix : public ConfigurationObjectBase
    {
    public:
        /** Relay link protocol. */
        typedef enum : int32_t
        {
            kxpInvalid = -1,
            kxpTlsTcp = 0,
            kxpTlsWs = 1
        } KxProtocol_t;

        NetworkAddress host;
        std::string certificate;
        std::string certificateKey;
        bool verifyPeer = true;
        bool allowSelfSignedCertificate = false;
        std::vector<std::string> caCertificates;
        int32_t transactionTimeoutMs = 0;
        bool disableMessageSigning = false;
        int32_t connectionTimeoutSecs = 0;
        TcpNetworkTxOptions tcpTxOptions;
        std::string sni;
        KxProtocol_t protocol = kxpTlsTcp;
        std::string path;
        std::string additionalProtocols;

        Kestrix();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /**
         * True when other names the same relay connection target with the same link settings. The
         * CA lists compare as multisets; the ttl and additionalProtocols are not compared.
         */
        bool matches(const Kestrix& other) const;
    };

    /** An ordered set of relay server entries with a connection strategy. */
    class KestrixCluster : public ConfigurationObjectBase
    {
    public:
        typedef enum : uint32_t
        {
            csRoundRobin = 0,
            csFailback = 1
        } ConnectionStrategy_t;

        ConnectionStrategy_t connectionStrategy = csRoundRobin;
        std::vector<Kestrix> kestrixs;
        int32_t rolloverSecs = 10;
        int32_t connectionTimeoutSecs = 5;
        int32_t transactionTimeoutMs = 10000;

        KestrixCluster();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- transmit requests ------------------------------------------------------------------------

    /** An audio source transmitted instead of the microphone. */
    class TxAudioUri : public ConfigurationObjectBase
    {
    public:
        std::string uri;                // file path, optionally with "file://"
        int32_t repeatCount = 0;        // negative repeats without end

        TxAudioUri();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Does nothing. */
        void initForDocumenting() override;
    };

    /** Parameters of a request to begin transmitting on a group. */
    class AdvancedTxParams : public ConfigurationObjectBase
    {
    public:
        uint16_t flags = 0;
        uint8_t priority = 0;           // 0: the group's default transmit priority
        uint16_t subchannelTag = 0;
        bool includeNodeId = false;
        std::string alias;
        bool muted = false;
        uint32_t txId = 0;
        TxAudioUri audioUri;
        uint16_t aliasSpecializer = 0;
        bool receiverRxMuteForAliasSpecializer = false;
        bool reBegin = false;

        AdvancedTxParams();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Does nothing. */
        void initForDocumenting() override;
    };

    // ---- presence, timeline, sources and bridging output ------------------------------------------

    /**
     * How a group announces and takes presence. A cleared object has format pfUnknown; one read from
     * JSON without "format" gets pfSonvek.
     */
    class Presence : public ConfigurationObjectBase
    {
    public:
        typedef enum : uint32_t
        {
            pfUnknown = 0,
            pfSonvek = 1,
            pfCot = 2
        } Format_t;

        static constexpr int32_t DEFAULT_MAX_NODES = 4096;

        Format_t format = pfUnknown;
        int32_t intervalSecs = 30;
        bool listenOnly = false;
        int32_t minIntervalSecs = 5;
        bool reduceImmediacy = false;
        /** Other nodes the group tracks at most; a new node beyond them is dropped, counted and
            warned about at most once a minute, naming this bound and the sender. While the table
            is full, a node silent for two minutes gives way, whatever horizon it promised. Below 1:
            the default, far beyond what a real site puts in one presence group. */
        int32_t maxNodes = DEFAULT_MAX_NODES;

        Presence();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Timeline recording of a group. */
    class GroupTimeline : public ConfigurationObjectBase
    {
    public:
        bool enabled = true;
        int32_t maxAudioTimeMs = 30000;
        bool recordAudio = true;

        GroupTimeline();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** A talker whose traffic a group ignores, named by node id or by alias. */
    class Source : public ConfigurationObjectBase
    {
    public:
        std::string nodeId;                         // GUID text
        uint8_t _internal_binary_nodeId[16] = {};   // wire form, filled by the group; never in JSON
        std::string alias;
        uint8_t _internal_binary_alias[16] = {};    // wire form, space padded, filled by the group

        Source();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Does nothing. */
        void initForDocumenting() override;
    };

    /** How a group that is the target of a bridge sends what the bridge feeds into it. */
    class GroupBridgeTargetOutputDetail : public ConfigurationObjectBase
    {
    public:
        typedef enum : uint32_t
        {
            bomRaw = 0,
            bomMultistream = 1,
            bomMixedStream = 2,
            bomNone = 3
        } BridgingOpMode_t;

        BridgingOpMode_t mode = bomRaw;
        AdvancedTxParams mixedStreamTxParams;

        GroupBridgeTargetOutputDetail();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Resets the object as clear() does; the object is not marked as documenting. */
        void initForDocumenting() override;
    };

    // ---- audio ------------------------------------------------------------------------------------

    /**
     * A group's transmit audio settings. A cleared object has encoder ctUnknown; one read from JSON
     * without a numeric "encoder" gets ctOpus8000.
     */
    class TxAudio : public ConfigurationObjectBase
    {
    public:
        /** The engine's codec identifiers; the codec map uses the same numbers. */
        typedef enum : int32_t
        {
            ctExternal = -1,
            ctUnknown = 0,
            ctG711ulaw = 1,
            ctG711alaw = 2,
            ctGsm610 = 3,
            ctG729a = 4,
            ctPcm = 5,
            ctAmrNb4750 = 10,
            ctAmrNb5150 = 11,
            ctAmrNb5900 = 12,
            ctAmrNb6700 = 13,
            ctAmrNb7400 = 14,
            ctAmrNb7950 = 15,
            ctAmrNb10200 = 16,
            ctAmrNb12200 = 17,
            ctOpus6000 = 20,
            ctOpus8000 = 21,
            ctOpus10000 = 22,
            ctOpus12000 = 23,
            ctOpus14000 = 24,
            ctOpus16000 = 25,
            ctOpus18000 = 26,
            ctOpus20000 = 27,
            ctOpus22000 = 28,
            ctOpus24000 = 29,
            ctSpxNb2150 = 30,
            ctSpxNb3950 = 31,
            ctSpxNb5950 = 32,
            ctSpxNb8000 = 33,
            ctSpxNb11000 = 34,
            ctSpxNb15000 = 35,
            ctSpxNb18200 = 36,
            ctSpxNb24600 = 37,
            ctC2450 = 40,
            ctC2700 = 41,
            ctC21200 = 42,
            ctC21300 = 43,
            ctC21400 = 44,
            ctC21600 = 45,
            ctC22400 = 46,
            ctC23200 = 47,
            ctMelpe600 = 50,
            ctMelpe1200 = 51,
            ctMelpe2400 = 52,
            ctCvsd = 60
        } TxCodec_t;

        bool enabled = true;
        TxCodec_t encoder = ctUnknown;
        std::string encoderName;        // codec map entry name; the only key for ctExternal
        int32_t framingMs = 60;
        int32_t blockCount = 0;
        bool fdx = false;
        bool noHdrExt = false;
        int32_t maxTxSecs = 0;
        int32_t extensionSendInterval = 10;
        int32_t initialHeaderBurst = 5;
        int32_t trailingHeaderBurst = 5;
        int32_t startTxNotifications = 5;
        int32_t customRtpPayloadType = -1;
        uint32_t internalKey = 0;       // codec map key resolved at group creation; never in JSON
        bool resetRtpOnTx = true;
        bool enableSmoothing = true;
        bool dtx = false;
        int32_t smoothedHangTimeMs = 0;

        TxAudio();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** The audio devices of a group and their levels. */
    class Audio : public ConfigurationObjectBase
    {
    public:
        bool enabled = true;
        int32_t inputId = 0;
        std::string inputHardwareId;
        int32_t inputGain = 0;
        int32_t outputId = 0;
        std::string outputHardwareId;
        int32_t outputGain = 0;
        int32_t outputLevelLeft = 100;
        int32_t outputLevelRight = 100;
        bool outputMuted = false;

        Audio();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** An audio level gate. */
    class AudioGate : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        bool useVad = false;
        uint32_t hangMs = 1500;
        uint32_t windowMin = 25;
        uint32_t windowMax = 125;
        double coefficient = 1.75;

        AudioGate();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Default transmit and receive audio priorities of a group. */
    class GroupDefaultAudioPriority : public ConfigurationObjectBase
    {
    public:
        uint8_t tx = 0;                 // given to transmit requests with priority 0
        uint8_t rx = 0;                 // when not 0, given to audio received on the ordinary channel

        GroupDefaultAudioPriority();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Sets both priorities to 0; the object is not marked as documenting. */
        void initForDocumenting() override;
    };

    /** A second datagram channel of a group for priority traffic. "rx" and "tx" are required. */
    class GroupPriorityTranslation : public ConfigurationObjectBase
    {
    public:
        NetworkAddress rx;
        NetworkAddress tx;
        int32_t priority = 0;

        GroupPriorityTranslation();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Maps a received RTP payload type onto the engine's own. */
    class RtpPayloadTypeTranslation : public ConfigurationObjectBase
    {
    public:
        uint16_t external = 0;
        uint16_t sonvek = 0;

        RtpPayloadTypeTranslation();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- the group descriptor ---------------------------------------------------------------------

    /**
     * The descriptor of one group. "type" and "id" are required; every other key keeps its default
     * when absent or unreadable. The writer emits "rtpProfile" only when it was read (or when
     * documenting), and only one relay form outside documenting: "kestrixCluster" when the cluster
     * lists relays, else "kestrixs" when that lists any.
     */
    class Group : public ConfigurationObjectBase
    {
    public:
        typedef enum : uint32_t
        {
            gtUnknown = 0,
            gtAudio = 1,
            gtPresence = 2,
            gtRaw = 3
        } Type_t;

        typedef enum : uint32_t
        {
            iagpAnonymousAlias = 0,
            iagpSsrcInHex = 1
        } InboundAliasGenerationPolicy_t;

        Type_t type = gtUnknown;
        GroupBridgeTargetOutputDetail bridgeTargetOutputDetail;
        GroupDefaultAudioPriority defaultAudioPriority;
        std::string id;
        std::string name;
        std::string spokenName;
        std::string interfaceName;
        NetworkAddress rx;
        NetworkAddress tx;
        NetworkTxOptions txOptions;
        TxAudio txAudio;
        Presence presence;
        std::string cryptoPassword;
        bool lbCrypto = false;
        std::vector<Kestrix> kestrixs;
        KestrixCluster kestrixCluster;
        Audio audio;
        GroupTimeline timeline;
        std::string alias;
        bool blockAdvertising = false;
        std::string source;
        int32_t maxRxSecs = 0;
        bool enableMulticastFailover = false;
        int32_t multicastFailoverSecs = 10;
        NetworkAddress rtcpPresenceRx;
        std::vector<std::string> presenceGroupAffinities;
        bool disablePacketEvents = false;
        int32_t rfc4733RtpPayloadId = 0;
        std::vector<RtpPayloadTypeTranslation> inboundRtpPayloadTypeTranslations;
        GroupPriorityTranslation priorityTranslation;
        int32_t stickyTidHangSecs = 10;
        std::string anonymousAlias;
        GroupAppTransport appTransport;
        bool allowLoopback = false;
        RtpProfile rtpProfile;
        RangerPackets rangerPackets;
        bool _wasDeserialized_rtpProfile = false;   // set by the reader; when false the policy's profile applies
        TransportImpairment txImpairment;
        TransportImpairment rxImpairment;
        std::vector<uint16_t> specializerAffinities;
        uint32_t securityLevel = 0;
        std::vector<Source> ignoreSources;
        std::string languageCode;
        std::string synVoice;
        PacketCapturer rxCapture;
        PacketCapturer txCapture;
        uint16_t blobRtpPayloadType = 66;
        InboundAliasGenerationPolicy_t inboundAliasGenerationPolicy = iagpAnonymousAlias;
        AudioGate gateIn;
        bool ignoreAudioTraffic = false;

        Group();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- bridges ----------------------------------------------------------------------------------

    /** A bridge joining two or more groups; equal descriptors serialize to identical text. */
    class Bridge : public ConfigurationObjectBase
    {
    public:
        std::string id;
        std::string name;
        std::vector<std::string> groups;
        bool enabled = true;

        Bridge();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };
}
