#pragma once

// The bridge status report's measurements and its document: rates of the main queue and of the
// health checks with their moving averages, and the compact JSON text written at every report.
// Runs on "bridgeSrvMainQ".

#include "BridgeTrackers.h"
#include "TaskExecutor.h"

#include <cstdint>
#include <string>

class BridgeStatusReport
{
public:
    typedef struct _StatusStats_t
    {
        uint64_t _lastMeasurementTs;    // tick ms of the previous report; 0 before the first
        uint64_t _timePeriods;          // whole seconds measured, the weight of the averages
        uint64_t _queueOps;
        double _queueRate;
        double _queueRateEma;
        uint64_t _healthChecks;
        double _healthCheckRate;
        double _healthCheckRateEma;
    } StatusStats_t;

    // What a report shows beside the measurements and the trackers.
    struct Inputs_t
    {
        std::string id;
        std::string version;
        uint64_t wallclockMs = 0;
        uint64_t processStartMs = 0;
        double systemCpuLoad = 0;
        TaskExecutor::Stats_t queue{};
        bool includeGroupDetail = false;
        bool includeBridgeDetail = false;
        bool includeBridgeGroupDetail = false;
    };

    // Every measurement back to 0; the schedule too, so the next tick reports.
    void reset();
    void resetSchedule() { _nextStatusReportTs = 0; }
    bool isDue(uint64_t nowMs) const { return nowMs >= _nextStatusReportTs; }

    // One report's measurement at tick nowMs, with the counts at that moment; the next report falls
    // due intervalSecs later.
    void measure(uint64_t nowMs, uint64_t healthChecks, uint64_t opsExecuted, int intervalSecs);

    const StatusStats_t& stats() const { return _statusStats; }

    // Rounded up to three decimals.
    static double roundRate(double value);

    // The document, compact, every object's keys in ascending byte order.
    static std::string buildDocument(const Inputs_t& in, const StatusStats_t& stats, const BridgeTrackers& trackers);

private:
    StatusStats_t _statusStats{};
    uint64_t _nextStatusReportTs = 0;   // tick ms
};
