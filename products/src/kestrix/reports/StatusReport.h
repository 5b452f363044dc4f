#pragma once

#include "MovingAverage.h"

#include <cstdint>
#include <memory>
#include <string>

class Kestrix;

// The status report: a JSON document of the server's connections, traffic, queue, pool and links,
// written every intervalSecs. "kxMainQ" only takes a copy of what it lists; the document is built,
// written and its command run on "cmdAndReporting", so a report never holds up routing.
// Runs on: kxMainQ (the snapshot and the rates); cmdAndReporting (the text and the file).
class StatusReport
{
public:
    struct StatusSnapshot;

    explicit StatusReport(Kestrix& kx) : _kx(kx) {}

    StatusReport(const StatusReport&) = delete;
    StatusReport& operator=(const StatusReport&) = delete;

    // At the server's start: the first report is due at once.
    void start() { _nextStatusReportTs = 0; }
    void produceStatusReportIfNeeded();
    // The snapshot as "kxMainQ" takes it (now is the monotonic time of the report).
    std::shared_ptr<StatusSnapshot> takeStatusSnapshot(uint64_t nowMs);
    static std::string buildStatusReportText(const StatusSnapshot& s);
    // The rates start again; on its caller's thread, as the console's reset asks.
    void resetStats();

private:
    struct StatusStats_t
    {
        uint64_t _queueOps = 0;
        MovingAverage _queueRateEma;
        uint64_t _rxBytes = 0;
        uint64_t _txBytes = 0;
        uint64_t _throughputBytes = 0;
        MovingAverage _rxRateEma;
        MovingAverage _txRateEma;
        MovingAverage _throughputRateEma;
        uint64_t _healthChecks = 0;
        double _healthCheckRate = 0;
        MovingAverage _healthCheckRateEma;
    };

    void takeLinks(StatusSnapshot& s);

    Kestrix& _kx;                   // borrowed: the owner
    StatusStats_t _statusStats;
    uint64_t _nextStatusReportTs = 0;
};
