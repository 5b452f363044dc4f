#pragma once

// The engine policy document as a whole.

#include "ConfigurationObjectsPolicy.h"
#include "ConfigurationObjectsTlsCerts.h"

namespace ConfigurationObjects
{
    /** The engine's own certificate and the authorities it trusts. */
    class EnginePolicySecurity : public ConfigurationObjectBase
    {
    public:
        SecurityCertificate certificate;            // private key may be inline: log redacted only
        std::vector<std::string> caCertificates;    // PEM texts or references, one per entry

        EnginePolicySecurity();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** Where the engine's database lives. */
    class EnginePolicyDatabase : public ConfigurationObjectBase
    {
    public:
        typedef enum : uint32_t
        {
            dbtFixedMemory = 0,
            dbtPagedMemory = 1,
            dbtFixedFile = 2
        } DatabaseType_t;

        DatabaseType_t type = dbtFixedMemory;
        std::string fixedFileName;      // used with dbtFixedFile
        bool forceMaintenance = false;
        bool reclaimSpace = false;

        EnginePolicyDatabase();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /** The engine's periodic status report file. */
    class EngineStatusReportConfiguration : public ConfigurationObjectBase
    {
    public:
        std::string fileName;
        int32_t intervalSecs = 60;
        bool enabled = false;
        std::string runCmd;             // launched after each report is written
        bool includeMemoryDetail = false;
        bool includeTaskQueueDetail = false;

        EngineStatusReportConfiguration();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };

    /**
     * Everything that configures one engine instance. The rendering can carry private keys inline:
     * log it only through serializeRedacted().
     */
    class EnginePolicy : public ConfigurationObjectBase
    {
    public:
        std::string dataDirectory;      // empty lets the engine derive one
        EnginePolicySecurity security;
        EnginePolicyNetworking networking;
        EnginePolicyAudio audio;
        DiscoveryConfiguration discovery;
        EnginePolicyLogging logging;
        EnginePolicyInternals internals;
        EnginePolicyTimelines timelines;
        EnginePolicyDatabase database;
        EnginePolicyNamedAudioDevices namedAudioDevices;
        std::vector<ExternalModule> externalCodecs;
        std::vector<RtpMapEntry> rtpMap;
        EngineStatusReportConfiguration statusReport;

        EnginePolicy();
        void clear();
        bool deserialize(const char* text);
        std::string serialize(int indent = -1) const;
    };
}
