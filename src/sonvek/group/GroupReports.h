#pragma once

#include "ConfigurationObjects.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class GroupContext;

namespace AudioUtils
{
    class WindowedPcmPower;
}

// Runs on: engineMainQ, where the receive and transmit work also count. The group's health report
// (the receive errors by kind, the error line and the report going out at most once per 30 s), its
// stats report, and the power of its input and output while the engine tracks them.
class GroupReports
{
public:
    explicit GroupReports(GroupContext& ctx);
    ~GroupReports();

    GroupReports(const GroupReports&) = delete;
    GroupReports& operator=(const GroupReports&) = delete;

    void resetForJoin();

    void generateHealthReport();
    void generateStatsReport(const ConfigurationObjects::TrafficCounter& rx, const ConfigurationObjects::TrafficCounter& tx);

    // Counts one receive result (an InboundRtpProcessor::ProcessResult_t); detail is the size or
    // payload type the error line names.
    void accountReceiveResult(int processResult, size_t detail);
    void countPresenceDeserializationFailure();
    const ConfigurationObjects::GroupHealthReport& health() const { return _healthReport; }

    void trackInputPcmPower(bool trackIt);
    void trackInputPcmPower(const int16_t* samples, size_t count);
    double getInputPcmPower() const;
    void trackOutputPcmPower(bool trackIt);
    double getOutputPcmPower() const;
    bool isPcmPowerTracked() const { return _inputPcmPowerTracker != nullptr || _outputPcmPowerTracker != nullptr; }

private:
    GroupContext& _ctx;
    ConfigurationObjects::GroupHealthReport _healthReport;
    uint64_t _lastHealthReportNotification = 0;
    std::unique_ptr<AudioUtils::WindowedPcmPower> _inputPcmPowerTracker;    // owned
    // Nothing feeds it yet, so a tracking group reports 0.
    std::unique_ptr<AudioUtils::WindowedPcmPower> _outputPcmPowerTracker;   // owned
};
