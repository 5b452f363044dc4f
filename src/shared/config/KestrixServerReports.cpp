/*
 * Supplies the defaults and the JSON reading for a server's status report, link graph, route map
 * and stream statistics settings. The types share one pattern: the constructor calls clear(), and
 * from_json calls clear() again before it looks up its keys, so values from an earlier reading do
 * not linger in a reused object. Defaults stand twice, in clear() and as the fallback arguments in
 * from_json, so a change to one needs the same change to the other. The stream statistics format
 * is the exception, where the two differ on purpose.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    namespace
    {
        // Both stylings are complete Graphviz attribute lists, brackets included. clear() and
        // from_json share these constants, so one edit here changes both.
        const char* const DEFAULT_CORE_KX_STYLING = "[shape=hexagon color=firebrick style=filled]";
        const char* const DEFAULT_LEAF_KX_STYLING = "[shape=box color=gray style=filled]";
    }

    // ---- KestrixServerStatusReportConfiguration -----------------------------------------------------

    KestrixServerStatusReportConfiguration::KestrixServerStatusReportConfiguration()
    {
        clear();
    }

    void KestrixServerStatusReportConfiguration::clear()
    {
        fileName.clear();
        intervalSecs = 60;
        enabled = false;
        includeLinks = false;
        includePeerLinkDetails = false;
        includeClientLinkDetails = false;
        runCmd.clear();
    }

    void from_json(const json& j, KestrixServerStatusReportConfiguration& c)
    {
        c.clear();
        getOptional("fileName", c.fileName, j, EMPTY_STRING);
        getOptional("intervalSecs", c.intervalSecs, j, 60);
        // Reporting must be switched on explicitly: {"fileName": "s.json"} alone leaves
        // intervalSecs at 60 and enabled at false.
        getOptional("enabled", c.enabled, j, false);
        getOptional("includeLinks", c.includeLinks, j, false);
        getOptional("includePeerLinkDetails", c.includePeerLinkDetails, j, false);
        getOptional("includeClientLinkDetails", c.includeClientLinkDetails, j, false);
        getOptional("runCmd", c.runCmd, j, EMPTY_STRING);
    }

    // ---- KestrixServerLinkGraph ---------------------------------------------------------------------

    KestrixServerLinkGraph::KestrixServerLinkGraph()
    {
        clear();
    }

    void KestrixServerLinkGraph::clear()
    {
        fileName.clear();
        minRefreshSecs = 5;
        enabled = false;
        // Unlike the other flags of these report types, this one starts as true. The fallback in
        // from_json has to stay true as well, or a configuration that omits the key would lose the
        // enclosure.
        includeDigraphEnclosure = true;
        includeClients = false;
        coreKxStyling = DEFAULT_CORE_KX_STYLING;
        leafKxStyling = DEFAULT_LEAF_KX_STYLING;
        clientStyling.clear();
        runCmd.clear();
    }

    void from_json(const json& j, KestrixServerLinkGraph& c)
    {
        c.clear();
        getOptional("fileName", c.fileName, j, EMPTY_STRING);
        getOptional("minRefreshSecs", c.minRefreshSecs, j, 5);
        getOptional("enabled", c.enabled, j, false);
        getOptional("includeDigraphEnclosure", c.includeDigraphEnclosure, j, true);
        getOptional("includeClients", c.includeClients, j, false);
        // The std::string wrapper gives the fallback the type of the field instead of const char*.
        getOptional("coreKxStyling", c.coreKxStyling, j, std::string(DEFAULT_CORE_KX_STYLING));
        getOptional("leafKxStyling", c.leafKxStyling, j, std::string(DEFAULT_LEAF_KX_STYLING));
        getOptional("clientStyling", c.clientStyling, j, EMPTY_STRING);
        getOptional("runCmd", c.runCmd, j, EMPTY_STRING);
    }

    // ---- KestrixServerRouteMap ----------------------------------------------------------------------

    KestrixServerRouteMap::KestrixServerRouteMap()
    {
        clear();
    }

    void KestrixServerRouteMap::clear()
    {
        fileName.clear();
        minRefreshSecs = 5;
        enabled = false;
        runCmd.clear();
    }

    void from_json(const json& j, KestrixServerRouteMap& c)
    {
        c.clear();
        getOptional("fileName", c.fileName, j, EMPTY_STRING);
        getOptional("minRefreshSecs", c.minRefreshSecs, j, 5);
        getOptional("enabled", c.enabled, j, false);
        getOptional("runCmd", c.runCmd, j, EMPTY_STRING);
    }

    // ---- KestrixServerStreamStatsExport -------------------------------------------------------------

    KestrixServerStreamStatsExport::KestrixServerStreamStatsExport()
    {
        clear();
    }

    void KestrixServerStreamStatsExport::clear()
    {
        fileName.clear();
        intervalSecs = 60;
        enabled = false;
        resetCountersAfterExport = false;
        runCmd.clear();
        // An object that was only built or cleared has JSON, while one read from {"enabled": true}
        // ends with CSV, because the fallback in from_json replaces the value set here. Changing
        // that fallback to match would alter the export of configurations that leave the format
        // out.
        format = fmtJson;
    }

    void from_json(const json& j, KestrixServerStreamStatsExport& c)
    {
        c.clear();
        getOptional("fileName", c.fileName, j, EMPTY_STRING);
        getOptional("intervalSecs", c.intervalSecs, j, 60);
        getOptional("enabled", c.enabled, j, false);
        getOptional("resetCountersAfterExport", c.resetCountersAfterExport, j, false);
        getOptional("runCmd", c.runCmd, j, EMPTY_STRING);
        // Existing configuration files that name the export without a format rely on getting CSV.
        getOptional("format", c.format, j, KestrixServerStreamStatsExport::fmtCsv);
    }
}
