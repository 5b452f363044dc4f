/*
 * Builds a JSON snapshot of the node's state at a configured interval, publishes it as a file and
 * optionally runs a shell command on it. The work is split over two queues: the main queue checks
 * the due time, collects the figures and renders the text, then a task on the slow I/O queue
 * writes the file and runs the command, so neither blocks the main queue. The task carries copies
 * of the text, file name and command, and uses no other state of the object. start() has to come
 * first, as it sets the base for the uptime and starts the process monitor that supplies the CPU
 * load.
 */
#include "EngineStatusReport.h"

#include "ConfigurationObjects.h"
#include "EnginePools.h"
#include "EngineQueues.h"
#include "InboundProcessorAdmission.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsClock.h"
#include "UtilsFiles.h"
#include "UtilsShellText.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr int STATUS_COMMAND_LIMIT_MS = 15000;
    constexpr const char* STATUS_FILE_VARIABLE = "SONVEK_STATUS_REPORT_FILE";

    // Percent with three decimals, rounded up, as the report has always shown it.
    double roundedUpPercent(float ratio)
    {
        // The value is not scaled by 100: 0.1231 becomes 123.1, is rounded up to 124 and is
        // returned as 0.124.
        return std::ceil(static_cast<double>(ratio) * 1000.0) / 1000.0;
    }

    nlohmann::json poolJson(IPoolBase& pool)
    {
        IPoolBase::PoolStats_t st{};
        pool.getStats(&st);
        nlohmann::json j;
        j["maxPooledBytes"] = static_cast<uint64_t>(st.maxPooledBytes);
        j["maxActiveObjects"] = static_cast<uint64_t>(st.maxActiveObjects);
        j["allocations"] = st.allocations;
        j["releases"] = st.releases;
        j["cacheHits"] = st.cacheHits;
        j["cacheMisses"] = st.cacheMisses;
        j["allocationDenials"] = st.allocationDenials;
        j["pooledObjects"] = static_cast<uint64_t>(st.pooledObjects);
        j["pooledBytes"] = st.pooledBytes;
        j["activeObjects"] = static_cast<uint64_t>(st.activeObjects);
        j["hitPercentage"] = roundedUpPercent(st.hitRatio);
        j["missPercentage"] = roundedUpPercent(st.missRatio);
        j["denialPercentage"] = roundedUpPercent(st.denialRatio);
        return j;
    }

    nlohmann::json mainQueueJson(TaskExecutor& te)
    {
        TaskExecutor::Stats_t st;
        te.getStats(&st);
        nlohmann::json main;
        main["lowPriorityQueueDepth"] = st.lowPriorityDepth;
        main["lowPriorityQueueMaxDepth"] = st.lowPriorityMaxDepth;
        main["lowPriorityQueueFailures"] = st.lowPriorityQueueSubmitFailures;
        main["normalPriorityQueueDepth"] = st.normalPriorityDepth;
        main["normalPriorityQueueMaxDepth"] = st.normalPriorityMaxDepth;
        main["normalPriorityQueueFailures"] = st.normalPriorityQueueSubmitFailures;
        main["wakeUps"] = st.wakeups;
        main["spuriousWakeups"] = st.spuriousWakeups;
        main["minExecNanos"] = st.ops.minExecTimeNanos;
        main["maxExecNanos"] = st.ops.maxExecTimeNanos;
        main["avgExecNanos"] = st.ops.avgExecTimeNanos;
        return main;
    }

    // The counters are loaded one after another, so under load the figures may belong to slightly
    // different moments.
    nlohmann::json inboundProcessorsJson()
    {
        nlohmann::json processors;
        processors["maxActiveObjects"] = static_cast<uint64_t>(effectiveMaxActiveRtpProcessors());
        processors["activeObjects"] = static_cast<uint64_t>(g_countOfInboundProcessors.load());
        processors["allocationsAllowed"] = g_newInboundProcessorsAllowed.load();
        processors["allocationsDenied"] = g_newInboundProcessorsDenied.load();
        return processors;
    }

    // Gives the directory part for the temporary file: "/var/r.json" gives "/var", "/r.json" gives
    // "/", and a bare "r.json" gives ".", the working directory.
    std::string directoryOf(const std::string& fn)
    {
        const size_t slash = fn.find_last_of('/');
        if (slash == std::string::npos)
        {
            return ".";
        }
        return (slash == 0) ? "/" : fn.substr(0, slash);
    }

    bool writeAll(int fd, const std::string& text)
    {
        size_t done = 0;
        while (done < text.size())
        {
            // write may accept only part of the data, so the loop continues from the bytes already
            // done. An interrupted call is repeated, and a result of 0 counts as failure so that
            // the loop cannot spin without progress.
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // A reader of the report sees the old one or the new one whole, never a half-written file;
    // false when any step fails, and then the target is untouched.
    bool replaceFileContent(const std::string& fn, const std::string& text)
    {
        if (fn.empty())
        {
            return false;
        }
        const std::string dir = directoryOf(fn);
        // The temporary file sits in the target's own directory because rename replaces a file
        // atomically only within one file system. mkstemp writes the final name into this string,
        // which the rename and unlink below rely on.
        std::string tmpl = dir + "/.statusReport-XXXXXX";
        const int fd = mkstemp(&tmpl[0]);
        if (fd < 0)
        {
            return false;
        }
        // mkstemp creates the file readable by its owner only; the wider mode lets other users
        // read the report.
        fchmod(fd, 0644);
        bool ok = writeAll(fd, text);
        // close stands first in the condition so that the descriptor is released even after a
        // failed write. Its result counts too, since a write error may surface only at close.
        ok = (close(fd) == 0) && ok;
        ok = ok && (rename(tmpl.c_str(), fn.c_str()) == 0);
        if (!ok)
        {
            unlink(tmpl.c_str());
        }
        return ok;
    }
}

EngineStatusReport::EngineStatusReport(EngineQueues& queues, EnginePools& pools) : _queues(queues), _pools(pools)
{
}

void EngineStatusReport::start()
{
    // No tick value is below 0, so the first call after a start passes the due check.
    _nextStatusReportTs = 0;
    _processMonitor.start();
    _startTs.store(Utils::getWallclockMs());
}

void EngineStatusReport::stop()
{
    _processMonitor.stop();
}

void EngineStatusReport::produceStatusReportIfNeeded(const ConfigurationObjects::EngineStatusReportConfiguration& cfg,
                                                     const std::string& nodeId, const char* versionText)
{
    SV_ASSERT_ON_QUEUE(&_queues.main());
    if (!cfg.enabled)
    {
        return;
    }

    const uint64_t now = Utils::getTickMs();
    if (now < _nextStatusReportTs)
    {
        return;
    }
    // Set before the report is built, so a report that fails is not retried until the next
    // interval. The time counts from now and not from the previous due time: at tick 50000 with 30
    // seconds, the next report is due at 80000. Widening before the multiplication keeps long
    // intervals exact, as 2592000 seconds is 2592000000 ms, beyond a signed 32-bit value.
    _nextStatusReportTs = now + static_cast<uint64_t>(static_cast<int64_t>(cfg.intervalSecs) * 1000);

    nlohmann::json report;
    report["nodeId"] = nodeId;
    report["version"] = versionText;
    report["ts"] = Utils::getWallclockMs() / 1000;
    report["tsNext"] = Utils::getWallclockMs() / 1000 + static_cast<uint64_t>(static_cast<int64_t>(cfg.intervalSecs));
    report["uptime"] = (Utils::getWallclockMs() - _startTs.load()) / 1000;
    report["systemCpuLoad"] = _processMonitor.getSystemCpuPercentageUse();

    // A section that is switched off is left out of the report altogether, so readers must not
    // expect its key.
    if (cfg.includeTaskQueueDetail)
    {
        report["taskQueues"]["main"] = mainQueueJson(_queues.main());
    }

    if (cfg.includeMemoryDetail)
    {
        report["memory"]["rtpProcessors"] = inboundProcessorsJson();
        report["memory"]["rtpPacketPool"] = poolJson(_pools.rtpPacketPool());
        report["memory"]["inboundPacketBufferPool"] = poolJson(_pools.inboundPacketBufferPool());
        report["memory"]["blobPacketPool"] = poolJson(_pools.blobPacketPool());
        report["memory"]["inputAudioBufferPool"] = poolJson(_pools.inputAudioBufferPool());
    }

    std::string text;
    try
    {
        // Writes compact JSON on one line. The replace handler swaps invalid UTF-8 for the
        // replacement character, where the default handler would throw and lose the whole report
        // over one bad byte.
        text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    catch (...)
    {
        return;
    }

    // The writer gets its own copies: the policy may change on "engineMainQ" while it runs.
    const std::string fn = cfg.fileName;
    const std::string runCmd = cfg.runCmd;
    // The task captures this as a raw pointer, so the object must outlive any task still queued.
    _queues.slowIo().submit("produceStatusReportIfNeeded",
                            [this, text, fn, runCmd]() { writeStatusReport(text, fn, runCmd); });
}

void EngineStatusReport::writeStatusReport(const std::string& text, const std::string& fn, const std::string& runCmd)
{
    // Returning here keeps the command from running on an old or absent report.
    if (!replaceFileContent(fn, text))
    {
        LOG_E(TAG, "failed to write status report to '%s'", fn.c_str());
        return;
    }

    if (runCmd.empty())
    {
        return;
    }

    // The file name reaches the command as a variable of its environment, referenced where "${fn}"
    // stood, and "$@{NAME}" placeholders become references the shell expands itself: neither can
    // change what the configured command does.
    const std::string cmd = Utils::replaceTextPlaceHolderWithShellVariable(runCmd.c_str(), "${fn}", STATUS_FILE_VARIABLE);
    LOG_D(TAG, "launching '%s'", cmd.c_str());
    // The entry has the form NAME=value: for "/tmp/r.json" it is
    // "SONVEK_STATUS_REPORT_FILE=/tmp/r.json", so the reference placed in cmd leads to the file
    // just written. The return value is not used, so the command's outcome does not affect later
    // reports.
    Utils::getOutputOfSystemCmdWithEnv(g_logger, TAG, cmd.c_str(), STATUS_COMMAND_LIMIT_MS,
                                       {std::string(STATUS_FILE_VARIABLE) + "=" + fn});
}
