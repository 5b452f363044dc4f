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
}
