/*
 * Resets and reads the bridging server's settings, with separate readers for its status report and
 * internals sections. Each reader starts with clear(), so nothing from an earlier reading survives
 * and a section missing from the document keeps its reset state. The top reader passes most nested
 * objects through getNested, which ends a failed section quietly, but reads the engine policy
 * directly so that its failure reaches the caller. Several defaults stand both in clear() and in
 * the reader's getOptional calls, and the two must be changed together.
 */
#include "ConfigJson.h"
#include "ConfigurationObjectsBridgingServer.h"

namespace ConfigurationObjects
{
    namespace
    {
        // Used by clear() and by from_json(), so a new object and a document without the key end
        // up with the same name.
        const char* const DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME = "fju.0jl5294.${kb}";
    }

    // ---- BridgingServerStatusReportConfiguration ----------------------------------------------------

    BridgingServerStatusReportConfiguration::BridgingServerStatusReportConfiguration()
    {
        clear();
    }

    void BridgingServerStatusReportConfiguration::clear()
    {
        fileName.clear();
        intervalSecs = 60;
        enabled = false;
        runCmd.clear();
        includeGroupDetail = false;
        includeBridgeDetail = false;
        includeBridgeGroupDetail = false;
    }

    void from_json(const json& j, BridgingServerStatusReportConfiguration& c)
    {
        c.clear();
        getOptional("fileName", c.fileName, j, EMPTY_STRING);
        // A value that does not convert brings the default back: "intervalSecs": "30" is a string,
        // so the member becomes 60. No limit applies here beyond what the member's type can hold.
        getOptional("intervalSecs", c.intervalSecs, j, 60);
        getOptional("enabled", c.enabled, j, false);
        getOptional("runCmd", c.runCmd, j, EMPTY_STRING);
        getOptional("includeGroupDetail", c.includeGroupDetail, j, false);
        getOptional("includeBridgeDetail", c.includeBridgeDetail, j, false);
        getOptional("includeBridgeGroupDetail", c.includeBridgeGroupDetail, j, false);
    }

    // ---- BridgingServerInternals --------------------------------------------------------------------

    BridgingServerInternals::BridgingServerInternals()
    {
        clear();
    }

    void BridgingServerInternals::clear()
    {
        watchdog = WatchdogSettings();
        housekeeperIntervalMs = 1000;
        tuning = TuningSettings();
    }

    void from_json(const json& j, BridgingServerInternals& c)
    {
        c.clear();
        // getNested leaves the child as it is when the key is absent, so the fresh settings
        // assigned by clear() serve as the defaults. Without that reset, the watchdog settings of
        // an earlier document would stay in force.
        getNested("watchdog", c.watchdog, j);
        getOptional("housekeeperIntervalMs", c.housekeeperIntervalMs, j, 1000);
        getNested("tuning", c.tuning, j);
    }

    // ---- BridgingServerConfiguration ----------------------------------------------------------------

    BridgingServerConfiguration::BridgingServerConfiguration()
    {
        nsm.clear();
        clear();
    }

    void BridgingServerConfiguration::clear()
    {
        id.clear();
        mode = omRaw;
        bridgingConfigurationFileName.clear();
        bridgingConfigurationFileCommand.clear();
        bridgingConfigurationFileCheckSecs = 60;
        bridgingConfigurationFileMaxBytes = DEFAULT_BRIDGING_CONFIGURATION_FILE_MAX_BYTES;
        bridgingConfigurationFileMaxEntries = DEFAULT_BRIDGING_CONFIGURATION_FILE_MAX_ENTRIES;
        statusReport.clear();
        externalHealthCheckResponder.clear();
        internals.clear();
        certStoreFileName.clear();
        certStorePasswordHex.clear();
        enginePolicy.clear();
        configurationCheckSignalName = DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME;
        fipsCrypto.clear();
        nsm.clear();
    }

    // Each key is read on its own, so one bad value costs only its own member; only the engine
    // policy is required, and without it (or without an object to hold it) the document is refused.
    void from_json(const json& j, BridgingServerConfiguration& c)
    {
        c.clear();
        getOptional("id", c.id, j, EMPTY_STRING);
        // Numbers only (true is no mode); one that names no mode is refused, not taken for the last.
        getOptionalWithin("mode", c.mode, j, BridgingServerConfiguration::omRaw, BridgingServerConfiguration::omRaw,
                          BridgingServerConfiguration::omADictatedByGroup);
        getOptional("bridgingConfigurationFileName", c.bridgingConfigurationFileName, j, EMPTY_STRING);
        getOptional("bridgingConfigurationFileCommand", c.bridgingConfigurationFileCommand, j, EMPTY_STRING);
        getOptional("bridgingConfigurationFileCheckSecs", c.bridgingConfigurationFileCheckSecs, j, 60);
        // The lower bound is checked after the cut toward zero: 1.9 is taken as 1, while 0 and 0.5
        // both fall below 1 and give the default.
        getOptionalWithin("bridgingConfigurationFileMaxBytes", c.bridgingConfigurationFileMaxBytes, j,
                          BridgingServerConfiguration::DEFAULT_BRIDGING_CONFIGURATION_FILE_MAX_BYTES, int64_t(1),
                          std::numeric_limits<int64_t>::max());
        // A boolean is not a number, so it gets past the first range test, and a 32-bit member
        // accepts it: true becomes 1, while false becomes 0, fails the second test and gives the
        // default. The 64-bit limit above takes no booleans at all.
        getOptionalWithin("bridgingConfigurationFileMaxEntries", c.bridgingConfigurationFileMaxEntries, j,
                          BridgingServerConfiguration::DEFAULT_BRIDGING_CONFIGURATION_FILE_MAX_ENTRIES, int32_t(1),
                          std::numeric_limits<int32_t>::max());
        getNested("statusReport", c.statusReport, j);
        getNested("externalHealthCheckResponder", c.externalHealthCheckResponder, j);
        getNested("internals", c.internals, j);
        getOptional("certStoreFileName", c.certStoreFileName, j, EMPTY_STRING);
        getOptional("certStorePasswordHex", c.certStorePasswordHex, j, EMPTY_STRING);
        // Looked up by hand because getNested returns the same false for an absent key and for a
        // failed section, and swallows the exception. A key that is present with null counts as
        // found, and the null goes to the policy's reader.
        const json* policy = findKey(j, "enginePolicy");
        if (policy == nullptr)
        {
            if (j.is_object())
                if (ConfigJson::ReadAudit* a = ConfigJson::ReadAudit::current())
                    a->noteProblem(j, "lacks the required key \"enginePolicy\"", std::string(),
                                   ConfigJson::REQUIRED_KEY_OUTCOME);
            // RequiredKeyError keeps the pointer it is given, so the name has to be a literal. The
            // members read above keep their new values when this is thrown, and those read below
            // are still at their reset state, so a caller must not use the object after a failure.
            throw RequiredKeyError("enginePolicy");
        }
        // An exception from the policy's reader passes through here and ends the whole reading,
        // unlike one from the sections read with getNested.
        from_json(*policy, c.enginePolicy);
        getOptional("configurationCheckSignalName", c.configurationCheckSignalName, j,
                    std::string(DEFAULT_CONFIGURATION_CHECK_SIGNAL_NAME));
        getNested("fipsCrypto", c.fipsCrypto, j);
        getNested("nsm", c.nsm, j);
    }
}
