/*
 * Describes two requests, one for a recording to a file and one for a timeline query, and converts
 * them to and from JSON. from_json calls clear() first, so nothing of a reused object survives,
 * and then reads key by key. to_json writes the fields under the same keys, defaults included.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    SV_CONFIG_DECLARE_JSON_HOOKS(FileRecordingRequest)
    SV_CONFIG_DECLARE_JSON_HOOKS(TimelineQueryParameters)

    // ---- FileRecordingRequest ---------------------------------------------------------------------

    FileRecordingRequest::FileRecordingRequest() { clear(); }

    void FileRecordingRequest::clear()
    {
        id.clear();
        fileName.clear();
        maxMs = 60000;
    }

    void FileRecordingRequest::initForDocumenting()
    {
        // Clearing first means a field without a sample value would show its default. The maxMs of
        // 10000 below is a sample; the default is 60000.
        clear();
        id = "1-2-3-4-5-6-7-8-9";
        fileName = "/tmp/test.wav";
        maxMs = 10000;
    }

    SV_CONFIG_DEFINE_TEXT_IO(FileRecordingRequest)

    void from_json(const json& j, FileRecordingRequest& c)
    {
        c.clear();
        // These two keys have no default to fall back on; only "maxMs" may be left out.
        getRequired("id", c.id, j);
        getRequired("fileName", c.fileName, j);
        getOptional("maxMs", c.maxMs, j, 60000);
    }

    void to_json(json& j, const FileRecordingRequest& c)
    {
        // Starting from an empty object drops whatever j held before; assigning by key to an array
        // or a string would throw.
        j = json::object();
        j["id"] = c.id;
        j["fileName"] = c.fileName;
        j["maxMs"] = c.maxMs;
    }

    // ---- TimelineQueryParameters ------------------------------------------------------------------

    TimelineQueryParameters::TimelineQueryParameters() { clear(); }

    void TimelineQueryParameters::clear()
    {
        maxCount = 50;
        mostRecentFirst = true;
        // The same 0 is what from_json gives for a missing key, so a filter set to 0 and one left
        // out look alike afterwards.
        startedOnOrAfter = 0;
        endedOnOrBefore = 0;
        onlyDirection = 0;
        onlyType = 0;
        onlyCommitted = true;
        onlyAlias.clear();
        onlyNodeId.clear();
        onlyTxId = 0;
        sql.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(TimelineQueryParameters)

    // A document that leaves out "mostRecentFirst" asks for the oldest first, unlike a new object.
    void from_json(const json& j, TimelineQueryParameters& c)
    {
        c.clear();
        getOptional("maxCount", c.maxCount, j, 50);
        getOptional("mostRecentFirst", c.mostRecentFirst, j, false);
        getOptional("startedOnOrAfter", c.startedOnOrAfter, j, 0);
        getOptional("endedOnOrBefore", c.endedOnOrBefore, j, 0);
        getOptional("onlyDirection", c.onlyDirection, j, 0);
        getOptional("onlyType", c.onlyType, j, 0);
        getOptional("onlyCommitted", c.onlyCommitted, j, true);
        getOptional("onlyAlias", c.onlyAlias, j, EMPTY_STRING);
        getOptional("onlyNodeId", c.onlyNodeId, j, EMPTY_STRING);
        getOptional("onlyTxId", c.onlyTxId, j, 0);
        getOptional("sql", c.sql, j, EMPTY_STRING);
    }

    void to_json(json& j, const TimelineQueryParameters& c)
    {
        j = json::object();
        j["maxCount"] = c.maxCount;
        // Has to be written even when it equals a new object's true: a document without the key
        // reads back as false, which would reverse the order asked for.
        j["mostRecentFirst"] = c.mostRecentFirst;
        j["startedOnOrAfter"] = c.startedOnOrAfter;
        j["endedOnOrBefore"] = c.endedOnOrBefore;
        j["onlyDirection"] = c.onlyDirection;
        j["onlyType"] = c.onlyType;
        j["onlyCommitted"] = c.onlyCommitted;
        j["onlyAlias"] = c.onlyAlias;
        j["onlyNodeId"] = c.onlyNodeId;
        j["onlyTxId"] = c.onlyTxId;
        j["sql"] = c.sql;
    }
}
