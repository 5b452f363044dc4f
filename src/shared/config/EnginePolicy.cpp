/*
 * Holds the engine's policy document: defaults, reading and writing for the top-level policy and
 * for its security, database and status report sections. Text enters through the generated text
 * functions, the policy's reader clears the whole tree, and each section is then passed to the
 * reader of its own type. Writing walks the same tree and uses the same keys, so a written policy
 * can be read back. A new setting needs its default in clear, a matching fallback in the reader
 * and a line in the writer, or it is lost on the way.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- EnginePolicySecurity ---------------------------------------------------------------------

    EnginePolicySecurity::EnginePolicySecurity()
    {
        clear();
    }

    void EnginePolicySecurity::clear()
    {
        certificate.clear();
        caCertificates.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(EnginePolicySecurity)

    void from_json(const json& j, EnginePolicySecurity& c)
    {
        c.clear();
        // The single certificate is a nested object, while caCertificates is read as a plain
        // optional value without a fallback; clear() has already emptied both.
        getNested("certificate", c.certificate, j);
        getOptional("caCertificates", c.caCertificates, j);
    }

    void to_json(json& j, const EnginePolicySecurity& c)
    {
        j = json::object();
        // Assigning a class object to a JSON value makes the JSON library look up the to_json for
        // that type, so the certificate's type must have one visible here.
        j["certificate"] = c.certificate;
        j["caCertificates"] = c.caCertificates;
    }

    // ---- EnginePolicyDatabase ---------------------------------------------------------------------

    EnginePolicyDatabase::EnginePolicyDatabase()
    {
        clear();
    }

    void EnginePolicyDatabase::clear()
    {
        // This default stands again as the fallback in the reader; if the two differ, a new object
        // and one read from a document without "type" no longer agree.
        type = dbtFixedMemory;
        fixedFileName.clear();
        forceMaintenance = false;
        reclaimSpace = false;
    }

    SV_CONFIG_DEFINE_TEXT_IO(EnginePolicyDatabase)

    void from_json(const json& j, EnginePolicyDatabase& c)
    {
        c.clear();
        getOptional("type", c.type, j, EnginePolicyDatabase::dbtFixedMemory);
        getOptional("fixedFileName", c.fixedFileName, j, EMPTY_STRING);
        getOptional("forceMaintenance", c.forceMaintenance, j, false);
        getOptional("reclaimSpace", c.reclaimSpace, j, false);
    }

    void to_json(json& j, const EnginePolicyDatabase& c)
    {
        j = json::object();
        // The enum is converted by enumValue before it is stored, and the reader takes the same
        // key straight back into the enum.
        j["type"] = enumValue(c.type);
        j["fixedFileName"] = c.fixedFileName;
        j["forceMaintenance"] = c.forceMaintenance;
        j["reclaimSpace"] = c.reclaimSpace;
    }

    // ---- EngineStatusReportConfiguration ----------------------------------------------------------

    EngineStatusReportConfiguration::EngineStatusReportConfiguration()
    {
        clear();
    }

    void EngineStatusReportConfiguration::clear()
    {
        fileName.clear();
        // The reader repeats this 60 as its fallback: {"enabled":true} gives an enabled report
        // with intervalSecs 60, while {"enabled":true,"intervalSecs":5} gives 5.
        intervalSecs = 60;
        enabled = false;
        runCmd.clear();
        includeMemoryDetail = false;
        includeTaskQueueDetail = false;
    }

    SV_CONFIG_DEFINE_TEXT_IO(EngineStatusReportConfiguration)

    void from_json(const json& j, EngineStatusReportConfiguration& c)
    {
        c.clear();
        getOptional("fileName", c.fileName, j, EMPTY_STRING);
        getOptional("intervalSecs", c.intervalSecs, j, 60);
        getOptional("enabled", c.enabled, j, false);
        getOptional("runCmd", c.runCmd, j, EMPTY_STRING);
        getOptional("includeMemoryDetail", c.includeMemoryDetail, j, false);
        getOptional("includeTaskQueueDetail", c.includeTaskQueueDetail, j, false);
    }

    void to_json(json& j, const EngineStatusReportConfiguration& c)
    {
        j = json::object();
        j["fileName"] = c.fileName;
        j["intervalSecs"] = c.intervalSecs;
        j["enabled"] = c.enabled;
        j["runCmd"] = c.runCmd;
        j["includeMemoryDetail"] = c.includeMemoryDetail;
        j["includeTaskQueueDetail"] = c.includeTaskQueueDetail;
    }

    // ---- EnginePolicy -----------------------------------------------------------------------------

    EnginePolicy::EnginePolicy()
    {
        clear();
    }

    // Goes down the tree: each section resets its own members, so security.clear() in turn clears
    // the certificate. A section left out here would keep its old settings when the same policy
    // object is read again.
    void EnginePolicy::clear()
    {
        dataDirectory.clear();
        security.clear();
        networking.clear();
        audio.clear();
        discovery.clear();
        logging.clear();
        internals.clear();
        timelines.clear();
        database.clear();
        namedAudioDevices.clear();
        externalCodecs.clear();
        rtpMap.clear();
        statusReport.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(EnginePolicy)

    void from_json(const json& j, EnginePolicy& c)
    {
        // Must come before the sections are read, so that all of them start from their defaults.
        // For {"database":{"forceMaintenance":true}} the database reader changes that one flag and
        // type stays dbtFixedMemory, while the other sections have nothing to take from the
        // document.
        c.clear();
        getOptional("dataDirectory", c.dataDirectory, j, EMPTY_STRING);
        getNested("security", c.security, j);
        getNested("networking", c.networking, j);
        getNested("audio", c.audio, j);
        getNested("discovery", c.discovery, j);
        getNested("logging", c.logging, j);
        getNested("internals", c.internals, j);
        getNested("timelines", c.timelines, j);
        getNested("database", c.database, j);
        getNested("namedAudioDevices", c.namedAudioDevices, j);
        // These two are read as plain optional values without a fallback, unlike the sections
        // around them, so they rely on the clear above to be empty beforehand.
        getOptional("externalCodecs", c.externalCodecs, j);
        getOptional("rtpMap", c.rtpMap, j);
        getNested("statusReport", c.statusReport, j);
    }

    void to_json(json& j, const EnginePolicy& c)
    {
        j = json::object();
        j["dataDirectory"] = c.dataDirectory;
        // From here on, each section is converted by the to_json of its own type. All sections are
        // written, also those still at their defaults, so the output shows the complete policy and
        // not just what was changed.
        j["security"] = c.security;
        j["networking"] = c.networking;
        j["audio"] = c.audio;
        j["discovery"] = c.discovery;
        j["logging"] = c.logging;
        j["internals"] = c.internals;
        j["timelines"] = c.timelines;
        j["database"] = c.database;
        j["namedAudioDevices"] = c.namedAudioDevices;
        j["externalCodecs"] = c.externalCodecs;
        j["rtpMap"] = c.rtpMap;
        j["statusReport"] = c.statusReport;
    }
}
