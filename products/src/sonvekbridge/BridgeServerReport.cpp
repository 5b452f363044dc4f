// The status report: at its interval, on "bridgeSrvMainQ", the group statistics are asked for, the
// rates measured, the file replaced whole, and its command handed to "cmdLauncher".
#include "BridgeServer.h"

#include "BridgeEntry.h"
#include "Log.h"
#include "ReportFile.h"
#include "SonvekInterface.h"
#include "UtilsClock.h"

#include <string>

namespace
{
    const char* const TAG = "BridgeServer";
}

void BridgeServer::resetStats()
{
    _healthChecks = 0;
    _statusReport.reset();
}

void BridgeServer::produceStatusReportIfNeeded()
{
    const ConfigurationObjects::BridgingServerStatusReportConfiguration& cfg = _configuration.statusReport;
    if (!cfg.enabled)
    {
        return;
    }
    const uint64_t now = Utils::getTickMs();
    if (!_statusReport.isDue(now))
    {
        return;
    }

    // The answers queue behind this task: a report shows what arrived before it, normally the
    // answers to the previous report's requests.
    if (cfg.includeGroupDetail)
    {
        for (const auto& g : _trackers.groups())
        {
            const GroupTracker& t = *g.second;
            if (t._state != GroupTracker::tsNone && t._state != GroupTracker::tsCreating)
            {
                sonvekQueryGroupStats(t._id.c_str());
            }
        }
    }

    BridgeStatusReport::Inputs_t in;
    _te.getStats(&in.queue);
    _statusReport.measure(now, _healthChecks.load(), in.queue.ops.opsExecuted, cfg.intervalSecs);

    in.id = _configuration.id;
    in.version = SONVEKBRIDGE_VERSION_TEXT;
    in.wallclockMs = Utils::getWallclockMs();
    in.processStartMs = gg_processStartTs;
    in.systemCpuLoad = _processMonitor.getSystemCpuPercentageUse();
    in.includeGroupDetail = cfg.includeGroupDetail;
    in.includeBridgeDetail = cfg.includeBridgeDetail;
    in.includeBridgeGroupDetail = cfg.includeBridgeGroupDetail;
    const std::string text = BridgeStatusReport::buildDocument(in, _statusReport.stats(), _trackers);

    if (!ReportFile::write(TAG, cfg.fileName, text, "failed to write status report to '%s'"))
    {
        return;
    }
    if (cfg.runCmd.empty())
    {
        return;
    }
    _cmdLauncherTe.submit("produceStatusReportIfNeeded", [this, runCmd = cfg.runCmd, fileName = cfg.fileName] {
        ReportFile::runCommand(TAG, runCmd, fileName, &_reportCommandsCancelled);
    });
}
