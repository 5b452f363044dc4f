#pragma once

// The bridge service's own configuration document: BridgingServerConfiguration with its parts. A
// reader only: the service never writes this document. Every class is a plain value: copies take
// every member, the base's included.

#include "ConfigurationObjects.h"
#include "ConfigurationObjectsServices.h"

#include <nlohmann/json_fwd.hpp>

namespace ConfigurationObjects
{
    class BridgingServerStatusReportConfiguration : public ConfigurationObjectBase
    {
    public:
        std::string fileName;           // "${id}" and environment placeholders resolved at load
        int32_t intervalSecs = 60;
        bool enabled = false;
        std::string runCmd;
        bool includeGroupDetail = false;
        bool includeBridgeDetail = false;
        bool includeBridgeGroupDetail = false;

        BridgingServerStatusReportConfiguration();
        void clear();
    };

    class BridgingServerInternals : public ConfigurationObjectBase
    {
    public:
        WatchdogSettings watchdog;      // of the main task queue
        int32_t housekeeperIntervalMs = 1000;
        TuningSettings tuning;

        BridgingServerInternals();
        void clear();
    };

    class BridgingServerConfiguration : public ConfigurationObjectBase
    {
    public:
        // How the groups of the bridging document are set up.
        typedef enum : int32_t
        {
            omRaw = 0,
            omMultistream = 1,
            omMixedStream = 2,
            omADictatedByGroup = 3
        } OpMode_t;

        // Far above a real bridging file, whose hundreds of groups take some hundred kilobytes.
        static constexpr int64_t DEFAULT_BRIDGING_CONFIGURATION_FILE_MAX_BYTES = 16 * 1024 * 1024;
        static constexpr int32_t DEFAULT_BRIDGING_CONFIGURATION_FILE_MAX_ENTRIES = 4096;

        std::string id;
        OpMode_t mode = omRaw;
        std::string bridgingConfigurationFileName;
        std::string bridgingConfigurationFileCommand;   // used only when no file name is given
        int32_t bridgingConfigurationFileCheckSecs = 60;
        // The largest bridging file taken: a bigger one is refused unread (a command's output is
        // bounded by the command runner).
        int64_t bridgingConfigurationFileMaxBytes = DEFAULT_BRIDGING_CONFIGURATION_FILE_MAX_BYTES;
        // The most bridges, and the most groups, one bridging document may list: each becomes a
        // tracker and an object in the engine, so a small but dense file must not make millions.
        int32_t bridgingConfigurationFileMaxEntries = DEFAULT_BRIDGING_CONFIGURATION_FILE_MAX_ENTRIES;
        BridgingServerStatusReportConfiguration statusReport;
        ExternalHealthCheckResponder externalHealthCheckResponder;
        BridgingServerInternals internals;
        std::string certStoreFileName;
        std::string certStorePasswordHex;
        EnginePolicy enginePolicy;                      // required in the document
        std::string configurationCheckSignalName;
        FipsCryptoSettings fipsCrypto;
        NsmConfiguration nsm;

        BridgingServerConfiguration();
        void clear();
    };

    // The bridging document: the bridges the bridge service keeps and the groups they join, from a
    // file or a command's output. Read only; the service never writes it.
    class BridgingConfiguration : public ConfigurationObjectBase
    {
    public:
        std::vector<Bridge> bridges;
        std::vector<Group> groups;

        BridgingConfiguration();
        void clear();

        // False, and the document keeps what it held, for a null or empty text, one that is not
        // strict JSON, and one whose "bridges" or "groups" is not an array or holds an entry that
        // cannot be read as written (one that is not an object, lacks a key its reader needs, holds a
        // value of the wrong type, out of range or with a fraction for a whole number, or holds a key
        // no reader knows): taking such an entry or list with defaults could remove a live bridge or
        // group over one bad edit. *fault then names what was refused, each value or key by its path,
        // the first eight of them, with the entries after those counted unread; it is left empty for
        // text that is not JSON. Otherwise true: keys that are absent, and a root that is not an
        // object, give empty lists. A list of more than maxEntries elements (when not 0) is refused
        // too. Every reading warns about each unknown key beside the two lists, naming source when
        // given.
        bool deserialize(const char* text, std::string* fault = nullptr, const char* source = nullptr,
                         size_t maxEntries = 0);
    };

    // Readers: each resets its object first, then reads the keys it finds; a key that is absent or
    // of another type leaves its default. The root's reader throws (RequiredKeyError) when the value
    // is not an object or has no "enginePolicy".
    void from_json(const nlohmann::json& j, BridgingServerStatusReportConfiguration& c);
    void from_json(const nlohmann::json& j, BridgingServerInternals& c);
    void from_json(const nlohmann::json& j, BridgingServerConfiguration& c);
}
