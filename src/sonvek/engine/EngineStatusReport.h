#pragma once

#include "SysProcessMonitor.h"

#include <atomic>
#include <cstdint>
#include <string>

class EnginePools;
class EngineQueues;

namespace ConfigurationObjects
{
    class EngineStatusReportConfiguration;
}

// The status report file: the node's figures (uptime, load, queue and pool statistics) built on
// "engineMainQ" as the housekeeper's last step, written on "slowIo", then the configured command is
// run over it.
// Runs on: "engineMainQ"; the file and the command on "slowIo".
class EngineStatusReport
{
public:
    EngineStatusReport(EngineQueues& queues, EnginePools& pools);

    EngineStatusReport(const EngineStatusReport&) = delete;
    EngineStatusReport& operator=(const EngineStatusReport&) = delete;

    // The engine's start: the uptime counts from here, and a report is due at once.
    void start();
    void stop();

    void produceStatusReportIfNeeded(const ConfigurationObjects::EngineStatusReportConfiguration& cfg,
                                     const std::string& nodeId, const char* versionText);

private:
    // Runs on "slowIo": the report goes to a file beside the target, then replaces it.
    void writeStatusReport(const std::string& text, const std::string& fn, const std::string& runCmd);

    EngineQueues& _queues;                      // borrowed: the engine's queues
    EnginePools& _pools;                        // borrowed: the engine's pools
    Sys::ProcessMonitor _processMonitor;
    uint64_t _nextStatusReportTs = 0;
    std::atomic<uint64_t> _startTs{0};          // wall-clock ms of the last start
};
