#pragma once

// Sections of the engine policy: networking, identity, logging and internals, audio, audio device
// lists, external codec modules and the codec map, timelines.

#include "ConfigurationObjectsGroup.h"
#include "ConfigurationObjectsTlsCerts.h"

namespace ConfigurationObjects
{
    // ---- networking -------------------------------------------------------------------------------

    /** Address families used when a host name is resolved, and their order. */
    typedef enum : uint32_t
    {
        arpIpv4Only = 4,
        arpIpv6Only = 6,
        arpIpv4ThenIpv6 = 46,
        arpIpv6ThenIpv4 = 64
    } AddressResolutionPolicy_t;

    /** Streaming of media to relay servers over UDP. */
    class EngineNetworkingKxUdpStreaming : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        int32_t port = 0;
        int32_t keepaliveIntervalSecs = 15;
        TxPriority_t priority = priVoice;
        int32_t ttl = 64;

        EngineNetworkingKxUdpStreaming();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Does nothing. */
        void initForDocumenting() override;
    };

    /** The "networking" section of the engine policy. */
    class EnginePolicyNetworking : public ConfigurationObjectBase
    {
    public:
        std::string defaultNic;
        int32_t multicastRejoinSecs = 8;
        int32_t kestrixRtTestIntervalMs = 60000;
        bool logRtpJitterBufferStats = false;
        bool preventMulticastFailover = false;
        EngineNetworkingKxUdpStreaming kxUdpStreaming;
        RtpProfile rtpProfile;
        AddressResolutionPolicy_t addressResolutionPolicy = arpIpv6ThenIpv4;

        EnginePolicyNetworking();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- logging and internals --------------------------------------------------------------------

    /** The "logging" section of the engine policy. */
    class EnginePolicyLogging : public ConfigurationObjectBase
    {
    public:
        int32_t maxLevel = 4;           // numbered as ILogger::Level
        bool enableSyslog = false;

        EnginePolicyLogging();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Settings of the watchdog of a task queue. */
    class WatchdogSettings : public ConfigurationObjectBase
    {
    public:
        bool enabled = true;
        int32_t intervalMs = 5000;
        int32_t hangDetectionMs = 2000;
        bool abortOnHang = true;
        int32_t slowExecutionThresholdMs = 100;

        WatchdogSettings();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Sets the defaults; the object is not marked as documenting. */
        void initForDocumenting() override;
    };

    /** Limits of the engine's object pools; 0 leaves a limit unset. */
    class TuningSettings : public ConfigurationObjectBase
    {
    public:
        uint32_t maxPooledRtpMb = 0;
        uint32_t maxPooledRtpObjects = 0;
        uint32_t maxActiveRtpObjects = 0;
        uint32_t maxPooledBlobMb = 0;
        uint32_t maxPooledBlobObjects = 0;
        uint32_t maxActiveBlobObjects = 0;
        uint32_t maxPooledBufferMb = 0;
        uint32_t maxPooledBufferObjects = 0;
        uint32_t maxActiveBufferObjects = 0;
        uint32_t maxActiveRtpProcessors = 0;

        TuningSettings();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Sets every limit to 0; the object is not marked as documenting. */
        void initForDocumenting() override;
    };

    /** The "internals" section of the engine policy. */
    class EnginePolicyInternals : public ConfigurationObjectBase
    {
    public:
        WatchdogSettings watchdog;
        int32_t housekeeperIntervalMs = 1000;
        int32_t maxTxSecs = 30;
        int32_t maxRxSecs = 0;
        int32_t logTaskQueueStatsIntervalMs = 0;
        bool enableLazySpeakerClosure = false;
        int32_t uriStreamingIntervalMs = 60;
        KestrixCluster::ConnectionStrategy_t kxClusterStrategy = KestrixCluster::csRoundRobin;
        int32_t kxClusterRolloverSecs = 10;
        int32_t rtpExpirationCheckIntervalMs = 250;
        int32_t kxConnectionTimeoutSecs = 0;
        int32_t kxTransactionTimeoutMs = 0;
        int32_t stickyTidHangSecs = 10;
        int32_t delayedMicrophoneClosureSecs = 15;
        TuningSettings tuning;

        EnginePolicyInternals();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- identity ---------------------------------------------------------------------------------

    /** The user and node on whose behalf an engine runs; also embedded in presence records. */
    class Identity : public ConfigurationObjectBase
    {
    public:
        std::string nodeId;
        std::string userId;
        std::string displayName;
        std::string avatar;

        Identity();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Does nothing. */
        void initForDocumenting() override;
    };

    // ---- audio device lists -----------------------------------------------------------------------

    /** An application-defined device that stands in for a platform device. */
    class AudioRegistryDevice : public ConfigurationObjectBase
    {
    public:
        std::string hardwareId;
        bool isDefault = false;
        std::string name;
        std::string manufacturer;
        std::string model;
        std::string serialNumber;
        std::string type;
        std::string extra;

        AudioRegistryDevice();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** "hardwareId=..., isDefault=1, name=..., ...", at most 2047 characters. */
        std::string toString() override;
    };

    /** Devices listed in place of the platform's own lists; an empty list keeps the platform's. */
    class AudioRegistry : public ConfigurationObjectBase
    {
    public:
        std::vector<AudioRegistryDevice> inputs;
        std::vector<AudioRegistryDevice> outputs;

        AudioRegistry();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;

        /** Always the empty string. */
        std::string toString() override;
    };

    /** A device merged into the engine's audio device registry. */
    class NamedAudioDevice : public ConfigurationObjectBase
    {
    public:
        std::string name;
        std::string manufacturer;
        std::string model;
        std::string id;                 // hardware identifier
        std::string serialNumber;
        std::string type;
        std::string extra;
        bool isDefault = false;

        NamedAudioDevice();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** The "namedAudioDevices" section of the engine policy. */
    class EnginePolicyNamedAudioDevices : public ConfigurationObjectBase
    {
    public:
        std::vector<NamedAudioDevice> inputs;
        std::vector<NamedAudioDevice> outputs;

        EnginePolicyNamedAudioDevices();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- audio ------------------------------------------------------------------------------------

    /** Echo cancellation. */
    class Aec : public ConfigurationObjectBase
    {
    public:
        typedef enum : uint32_t
        {
            aecmDefault = 0,
            aecmLow = 1,
            aecmMedium = 2,
            aecmHigh = 3,
            aecmVeryHigh = 4,
            aecmHighest = 5
        } Mode_t;

        bool enabled = false;
        Mode_t mode = aecmDefault;
        int32_t speakerTailMs = 60;
        bool cng = true;

        Aec();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Voice activity detection on microphones. */
    class Vad : public ConfigurationObjectBase
    {
    public:
        typedef enum : uint32_t
        {
            vamDefault = 0,
            vamLowBitRate = 1,
            vamAggressive = 2,
            vamVeryAggressive = 3
        } Mode_t;

        bool enabled = false;
        Mode_t mode = vamDefault;

        Vad();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Parameters of Android audio streams, passed to the stream library unchanged. */
    class AndroidAudio : public ConfigurationObjectBase
    {
    public:
        /** Stands for the host application's audio session. */
        static constexpr int32_t INVALID_SESSION_ID = -9999;

        int32_t api = 0;                // 1 forces AAudio, 2 OpenSL ES, anything else lets the stream choose
        int32_t sharingMode = 0;
        int32_t performanceMode = 12;
        int32_t usage = 2;
        int32_t contentType = 1;
        int32_t inputPreset = 7;
        int32_t sessionId = INVALID_SESSION_ID;
        int32_t engineMode = 0;         // 0 native streams, 1 audio exchanged with the Java host

        AndroidAudio();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Automatic gain control. */
    class Agc : public ConfigurationObjectBase
    {
    public:
        bool enabled = false;
        int32_t minLevel = 0;
        int32_t maxLevel = 255;
        int32_t compressionGainDb = 25;
        bool enableLimiter = false;
        int32_t targetLevelDb = 3;

        Agc();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** The "audio" section of the engine policy. */
    class EnginePolicyAudio : public ConfigurationObjectBase
    {
    public:
        bool enabled = true;
        bool hardwareEnabled = true;
        int32_t internalRate = 16000;
        int32_t internalChannels = 2;
        bool muteTxOnTx = false;
        Aec aec;
        Vad vad;
        AndroidAudio android;
        Agc inputAgc;
        Agc outputAgc;
        bool denoiseInput = false;
        bool denoiseOutput = false;
        bool saveInputPcm = false;
        bool saveOutputPcm = false;
        AudioRegistry registry;

        EnginePolicyAudio();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- external codec modules and the codec map -------------------------------------------------

    /** A codec module the engine loads at run time. */
    class ExternalModule : public ConfigurationObjectBase
    {
    public:
        std::string name;
        std::string file;
        JsonValue configuration;        // handed to the module as compact JSON text

        ExternalModule();
        /** Empties configuration but keeps its JSON kind ({} stays an object, null stays null). */
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** What a loaded module says about its codec; read only. */
    class ExternalCodecDescriptor : public ConfigurationObjectBase
    {
    public:
        int32_t rtpPayloadType = -1;
        int32_t samplingRate = -1;
        int32_t channels = -1;
        int32_t rtpTsMultiplier = 0;    // -1 after reading a document without it

        ExternalCodecDescriptor();
        bool deserialize(const char* text);
    };

    /** One row of the codec map. */
    class RtpMapEntry : public ConfigurationObjectBase
    {
    public:
        std::string name;
        int32_t sonvekType = -1;        // a TxAudio::TxCodec_t value; -1 for an external codec
        int32_t rtpPayloadType = -1;

        RtpMapEntry();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    // ---- timelines --------------------------------------------------------------------------------

    /** The "timelines" section of the engine policy: the timeline and recording store. */
    class EnginePolicyTimelines : public ConfigurationObjectBase
    {
    public:
        bool enabled = true;
        std::string storageRoot;
        int32_t maxStorageMb = 1024;    // read only: the default of maxMemMb and maxDiskMb; never written
        int32_t maxMemMb = 1024;        // quotas in units of 1,000,000 bytes
        int32_t maxAudioEventMemMb = 1024;
        int32_t maxDiskMb = 1024;
        int32_t maxEventAgeSecs = 2592000;
        int32_t maxEvents = 1000;
        int32_t groomingIntervalSecs = 1800;
        SecurityCertificate security;   // signs the recorded event files
        int32_t autosaveIntervalSecs = 5;
        bool disableSigningAndVerification = false;
        bool ephemeral = false;

        EnginePolicyTimelines();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };
}
