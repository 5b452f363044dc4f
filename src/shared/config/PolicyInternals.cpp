/*
 * Holds the engine's internal policy: logging limits, the watchdog, pool and object limits, and
 * the timers and cluster settings that EnginePolicyInternals gathers around the last two.
 * Construction and reading both begin with clear(), and the fallbacks in from_json repeat the
 * values set there, so a key that is left out gives the same result as a newly built object.
 * EnginePolicyInternals passes its watchdog and tuning parts to their own functions when clearing,
 * reading and writing. EnginePolicyLogging stands by itself and is not part of that object.
 */
#include "ConfigJson.h"

namespace ConfigurationObjects
{
    // ---- EnginePolicyLogging ----------------------------------------------------------------------

    EnginePolicyLogging::EnginePolicyLogging()
    {
        clear();
    }

    void EnginePolicyLogging::clear()
    {
        // Keep this equal to the fallback in from_json, so that a missing key and a newly built
        // object log at the same level.
        maxLevel = 4;
        enableSyslog = false;
    }

    SV_CONFIG_DEFINE_TEXT_IO(EnginePolicyLogging)

    void from_json(const json& j, EnginePolicyLogging& c)
    {
        c.clear();
        getOptional("maxLevel", c.maxLevel, j, 4);
        getOptional("enableSyslog", c.enableSyslog, j, false);
    }

    void to_json(json& j, const EnginePolicyLogging& c)
    {
        j = json::object();
        j["maxLevel"] = c.maxLevel;
        j["enableSyslog"] = c.enableSyslog;
    }

    // ---- WatchdogSettings -------------------------------------------------------------------------

    WatchdogSettings::WatchdogSettings()
    {
        clear();
    }

    void WatchdogSettings::clear()
    {
        // The watchdog and its abort on a hang are both on by default, so a deployment that wants
        // neither has to say so; {"enabled": false} leaves abortOnHang at true but switches the
        // watchdog setting off.
        enabled = true;
        // The values are in milliseconds, as the field names say: 5000 is an interval of 5 seconds
        // and 2000 a hang limit of 2 seconds.
        intervalMs = 5000;
        hangDetectionMs = 2000;
        abortOnHang = true;
        slowExecutionThresholdMs = 100;
    }

    void WatchdogSettings::initForDocumenting()
    {
        // The documented sample is simply the set of defaults, so it follows changes made in
        // clear() without an edit here.
        clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(WatchdogSettings)

    void from_json(const json& j, WatchdogSettings& c)
    {
        c.clear();
        getOptional("enabled", c.enabled, j, true);
        getOptional("intervalMs", c.intervalMs, j, 5000);
        getOptional("hangDetectionMs", c.hangDetectionMs, j, 2000);
        getOptional("abortOnHang", c.abortOnHang, j, true);
        getOptional("slowExecutionThresholdMs", c.slowExecutionThresholdMs, j, 100);
    }

    void to_json(json& j, const WatchdogSettings& c)
    {
        j = json::object();
        j["enabled"] = c.enabled;
        j["intervalMs"] = c.intervalMs;
        j["hangDetectionMs"] = c.hangDetectionMs;
        j["abortOnHang"] = c.abortOnHang;
        j["slowExecutionThresholdMs"] = c.slowExecutionThresholdMs;
    }

    // ---- TuningSettings ---------------------------------------------------------------------------

    TuningSettings::TuningSettings()
    {
        clear();
    }

    void TuningSettings::clear()
    {
        // All limits start at 0, and from_json falls back to 0 as well, so a document naming one
        // limit leaves the others exactly as in a new object.
        maxPooledRtpMb = 0;
        maxPooledRtpObjects = 0;
        maxActiveRtpObjects = 0;
        maxPooledBlobMb = 0;
        maxPooledBlobObjects = 0;
        maxActiveBlobObjects = 0;
        maxPooledBufferMb = 0;
        maxPooledBufferObjects = 0;
        maxActiveBufferObjects = 0;
        maxActiveRtpProcessors = 0;
    }

    void TuningSettings::initForDocumenting()
    {
        // As with the watchdog, the sample shows the defaults, which here means a zero for each
        // limit.
        clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(TuningSettings)

    void from_json(const json& j, TuningSettings& c)
    {
        c.clear();
        // The u suffix makes the fallback unsigned, unlike the signed literals used by the other
        // types here.
        getOptional("maxPooledRtpMb", c.maxPooledRtpMb, j, 0u);
        getOptional("maxPooledRtpObjects", c.maxPooledRtpObjects, j, 0u);
        getOptional("maxActiveRtpObjects", c.maxActiveRtpObjects, j, 0u);
        getOptional("maxPooledBlobMb", c.maxPooledBlobMb, j, 0u);
        getOptional("maxPooledBlobObjects", c.maxPooledBlobObjects, j, 0u);
        getOptional("maxActiveBlobObjects", c.maxActiveBlobObjects, j, 0u);
        getOptional("maxPooledBufferMb", c.maxPooledBufferMb, j, 0u);
        getOptional("maxPooledBufferObjects", c.maxPooledBufferObjects, j, 0u);
        getOptional("maxActiveBufferObjects", c.maxActiveBufferObjects, j, 0u);
        getOptional("maxActiveRtpProcessors", c.maxActiveRtpProcessors, j, 0u);
    }

    void to_json(json& j, const TuningSettings& c)
    {
        j = json::object();
        j["maxPooledRtpMb"] = c.maxPooledRtpMb;
        j["maxPooledRtpObjects"] = c.maxPooledRtpObjects;
        j["maxActiveRtpObjects"] = c.maxActiveRtpObjects;
        j["maxPooledBlobMb"] = c.maxPooledBlobMb;
        j["maxPooledBlobObjects"] = c.maxPooledBlobObjects;
        j["maxActiveBlobObjects"] = c.maxActiveBlobObjects;
        j["maxPooledBufferMb"] = c.maxPooledBufferMb;
        j["maxPooledBufferObjects"] = c.maxPooledBufferObjects;
        j["maxActiveBufferObjects"] = c.maxActiveBufferObjects;
        j["maxActiveRtpProcessors"] = c.maxActiveRtpProcessors;
    }

    // ---- EnginePolicyInternals --------------------------------------------------------------------

    EnginePolicyInternals::EnginePolicyInternals()
    {
        clear();
    }

    void EnginePolicyInternals::clear()
    {
        // Clearing the nested watchdog here, and tuning at the end, is what lets a reused object
        // return to its defaults; their constructors do not run again.
        watchdog.clear();
        housekeeperIntervalMs = 1000;
        // Units are mixed in this type and only the name suffix tells them apart: maxTxSecs of 30
        // means half a minute, while uriStreamingIntervalMs of 60 is well under a tenth of a
        // second.
        maxTxSecs = 30;
        maxRxSecs = 0;
        logTaskQueueStatsIntervalMs = 0;
        enableLazySpeakerClosure = false;
        uriStreamingIntervalMs = 60;
        kxClusterStrategy = KestrixCluster::csRoundRobin;
        kxClusterRolloverSecs = 10;
        rtpExpirationCheckIntervalMs = 250;
        kxConnectionTimeoutSecs = 0;
        kxTransactionTimeoutMs = 0;
        stickyTidHangSecs = 10;
        delayedMicrophoneClosureSecs = 15;
        tuning.clear();
    }

    SV_CONFIG_DEFINE_TEXT_IO(EnginePolicyInternals)

    void from_json(const json& j, EnginePolicyInternals& c)
    {
        c.clear();
        // A partial object is completed by its own reader: {"watchdog": {"intervalMs": 1000}}
        // changes the interval to 1000 and leaves hangDetectionMs at 2000 and abortOnHang at true.
        // Without the key, the state set by c.clear() stands.
        getNested("watchdog", c.watchdog, j);
        getOptional("housekeeperIntervalMs", c.housekeeperIntervalMs, j, 1000);
        // The keys are not read in the order of clear() or to_json. That is harmless, because no
        // fallback in this function is computed from another field.
        getOptional("logTaskQueueStatsIntervalMs", c.logTaskQueueStatsIntervalMs, j, 0);
        getOptional("maxTxSecs", c.maxTxSecs, j, 30);
        getOptional("maxRxSecs", c.maxRxSecs, j, 0);
        getOptional("enableLazySpeakerClosure", c.enableLazySpeakerClosure, j, false);
        // The strategy enumerators belong to KestrixCluster, not to this class, so the qualifier
        // is needed in clear() too.
        getOptional("kxClusterStrategy", c.kxClusterStrategy, j, KestrixCluster::csRoundRobin);
        getOptional("kxClusterRolloverSecs", c.kxClusterRolloverSecs, j, 10);
        getOptional("rtpExpirationCheckIntervalMs", c.rtpExpirationCheckIntervalMs, j, 250);
        getOptional("kxConnectionTimeoutSecs", c.kxConnectionTimeoutSecs, j, 0);
        getOptional("kxTransactionTimeoutMs", c.kxTransactionTimeoutMs, j, 0);
        getOptional("stickyTidHangSecs", c.stickyTidHangSecs, j, 10);
        getOptional("uriStreamingIntervalMs", c.uriStreamingIntervalMs, j, 60);
        getOptional("delayedMicrophoneClosureSecs", c.delayedMicrophoneClosureSecs, j, 15);
        getNested("tuning", c.tuning, j);
    }

    void to_json(json& j, const EnginePolicyInternals& c)
    {
        j = json::object();
        // The nested to_json runs here and for tuning below, so the output carries their full
        // contents, defaults included, and does not depend on defaults staying the same when it is
        // read back.
        j["watchdog"] = c.watchdog;
        j["housekeeperIntervalMs"] = c.housekeeperIntervalMs;
        j["maxTxSecs"] = c.maxTxSecs;
        j["maxRxSecs"] = c.maxRxSecs;
        j["logTaskQueueStatsIntervalMs"] = c.logTaskQueueStatsIntervalMs;
        j["enableLazySpeakerClosure"] = c.enableLazySpeakerClosure;
        j["uriStreamingIntervalMs"] = c.uriStreamingIntervalMs;
        j["kxClusterStrategy"] = enumValue(c.kxClusterStrategy);
        j["kxClusterRolloverSecs"] = c.kxClusterRolloverSecs;
        j["rtpExpirationCheckIntervalMs"] = c.rtpExpirationCheckIntervalMs;
        j["kxConnectionTimeoutSecs"] = c.kxConnectionTimeoutSecs;
        j["kxTransactionTimeoutMs"] = c.kxTransactionTimeoutMs;
        j["stickyTidHangSecs"] = c.stickyTidHangSecs;
        j["delayedMicrophoneClosureSecs"] = c.delayedMicrophoneClosureSecs;
        j["tuning"] = c.tuning;
    }
}
