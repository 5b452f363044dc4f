/*
 * Turns running counters into rates and moving averages, and writes them with the trackers' states
 * as one JSON text. The caller asks isDue, then calls measure, then passes stats() to
 * buildDocument, so the text shows the measurement just taken. Between reports _statusStats keeps
 * the previous tick and counts, from which measure forms its differences. buildDocument is static
 * and changes neither the measurements nor the trackers.
 */
#include "BridgeStatusReport.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace
{
    // Past this many seconds the averages restart at a lighter weight, so a long run keeps following
    // changes.
    constexpr uint64_t TIME_PERIODS_CEILING = 30000;
    // At 30000 seconds a new rate weighs 2/30001, about 0.00007; back at 10000 it weighs about
    // 0.0002, three times as much.
    constexpr uint64_t TIME_PERIODS_RESTART = 10000;
    constexpr double ROUNDING_SLACK = 1e-12;    // relative

    // alpha 2 / (periods + 1); the first update takes the rate itself, not twice it.
    double nextAverage(double average, double rate, uint64_t periodsBefore)
    {
        if (periodsBefore == 0)
        {
            return rate;
        }
        // After 60 measured seconds alpha is 2/61, about 0.033: an average of 10 and a new rate of
        // 20 give about 10.33.
        const double alpha = 2.0 / (static_cast<double>(periodsBefore) + 1.0);
        return average + alpha * (rate - average);
    }

    nlohmann::json traffic(const ConfigurationObjects::TrafficCounter& c)
    {
        nlohmann::json j = nlohmann::json::object();
        j["packets"] = c.packets;
        j["bytes"] = c.bytes;
        j["errors"] = c.errors;
        return j;
    }

    // Rounds only what is printed; the stored averages keep full precision, so rounding does not
    // build up from report to report.
    nlohmann::json rates(uint64_t count, double rate, double rateEma)
    {
        nlohmann::json j = nlohmann::json::object();
        j["count"] = count;
        j["rate"] = BridgeStatusReport::roundRate(rate);
        j["rateEma"] = BridgeStatusReport::roundRate(rateEma);
        return j;
    }
}

void BridgeStatusReport::reset()
{
    // A _lastMeasurementTs of 0 makes the next measure a first one, which only notes the time and
    // leaves the rates at 0.
    _statusStats = StatusStats_t{};
    _nextStatusReportTs = 0;
}

void BridgeStatusReport::measure(uint64_t nowMs, uint64_t healthChecks, uint64_t opsExecuted, int intervalSecs)
{
    StatusStats_t& s = _statusStats;
    if (s._lastMeasurementTs != 0)
    {
        // Whole seconds only: 61900 ms count as 61. A tick not past the last one gives 0 instead
        // of wrapping round.
        const uint64_t secs = (nowMs > s._lastMeasurementTs) ? (nowMs - s._lastMeasurementTs) / 1000 : 0;
        if (secs == 0)
        {
            // Less than a whole second since the last report: nothing to divide by; the next report
            // measures the whole span.
            _nextStatusReportTs = nowMs + static_cast<uint64_t>(intervalSecs) * 1000;
            return;
        }
        const double d = static_cast<double>(secs);
        // Both counts are unsigned and must not fall between measurements. From 1000 to 1120
        // checks in 60 seconds is a rate of 2.
        s._healthCheckRate = static_cast<double>(healthChecks - s._healthChecks) / d;
        s._healthCheckRateEma = nextAverage(s._healthCheckRateEma, s._healthCheckRate, s._timePeriods);
        s._healthChecks = healthChecks;
        s._queueRate = static_cast<double>(opsExecuted - s._queueOps) / d;
        s._queueRateEma = nextAverage(s._queueRateEma, s._queueRate, s._timePeriods);
        s._queueOps = opsExecuted;
        // Added after both averages, because nextAverage needs the seconds measured before this
        // span.
        s._timePeriods += secs;
        if (s._timePeriods > TIME_PERIODS_CEILING)
        {
            s._timePeriods = TIME_PERIODS_RESTART;
        }
    }
    s._lastMeasurementTs = nowMs;
    // Counted from now, not from the missed due time, so a late report moves the later ones
    // instead of bunching them. The cast makes the product 64 bits wide; intervalSecs must not be
    // negative.
    _nextStatusReportTs = nowMs + static_cast<uint64_t>(intervalSecs) * 1000;
}

double BridgeStatusReport::roundRate(double value)
{
    // A rate with three decimals can land a hair above the whole number once multiplied (32.2 * 1000
    // is 32200.000000000004): that hair must not round it up to 32.201.
    const double thousandths = value * 1000.0;
    // For 32.2 the slack is about 0.00000003, enough to bring the product just under 32200, and
    // ceil returns 32.2; 32.2004 still goes up to 32.201.
    return std::ceil(thousandths - std::fabs(thousandths) * ROUNDING_SLACK) / 1000.0;
}

std::string BridgeStatusReport::buildDocument(const Inputs_t& in, const StatusStats_t& s, const BridgeTrackers& trackers)
{
    using nlohmann::json;
    // json keeps an object's keys sorted, so the order of the assignments below does not show in
    // the text.
    json root = json::object();
    root["id"] = in.id;
    root["version"] = in.version;
    root["ts"] = static_cast<uint64_t>(in.wallclockMs / 1000);
    // Both times are wall clock; a clock set back to before the start gives 0.
    root["uptime"] = static_cast<uint64_t>((in.wallclockMs > in.processStartMs) ? (in.wallclockMs - in.processStartMs) / 1000 : 0);
    root["systemCpuLoad"] = in.systemCpuLoad;
    root["healthChecks"] = rates(s._healthChecks, s._healthCheckRate, s._healthCheckRateEma);

    const TaskExecutor::Stats_t& q = in.queue;
    json queue = json::object();
    queue["lowPriorityQueueDepth"] = q.lowPriorityDepth;
    queue["lowPriorityQueueMaxDepth"] = q.lowPriorityMaxDepth;
    queue["lowPriorityQueueFailures"] = q.lowPriorityQueueSubmitFailures;
    queue["normalPriorityQueueDepth"] = q.normalPriorityDepth;
    queue["normalPriorityQueueMaxDepth"] = q.normalPriorityMaxDepth;
    queue["normalPriorityQueueFailures"] = q.normalPriorityQueueSubmitFailures;
    queue["wakeUps"] = q.wakeups;
    queue["spuriousWakeups"] = q.spuriousWakeups;
    queue["minExecNanos"] = q.ops.minExecTimeNanos;
    queue["maxExecNanos"] = q.ops.maxExecTimeNanos;
    queue["avgExecNanos"] = q.ops.avgExecTimeNanos;
    queue["ops"] = rates(q.ops.opsExecuted, s._queueRate, s._queueRateEma);
    root["queue"] = std::move(queue);

    json groups = json::object();
    groups["count"] = static_cast<uint64_t>(trackers.groups().size());
    // Without the flag the "detail" key is absent; with it and no groups it is an empty array.
    if (in.includeGroupDetail)
    {
        json detail = json::array();
        for (const auto& g : trackers.groups())
        {
            const GroupTracker& t = *g.second;
            json e = json::object();
            e["id"] = t._id;
            e["name"] = t._name;
            // Written as the enum's number, so renumbering the states changes what readers of the
            // report see.
            e["state"] = static_cast<int32_t>(t._state);
            e["rxTraffic"] = traffic(t._stats.rxTraffic);
            e["txTraffic"] = traffic(t._stats.txTraffic);
            detail.push_back(std::move(e));
        }
        groups["detail"] = std::move(detail);
    }
    root["groups"] = std::move(groups);

    json bridges = json::object();
    bridges["count"] = static_cast<uint64_t>(trackers.bridges().size());
    if (in.includeBridgeDetail)
    {
        json detail = json::array();
        for (const auto& b : trackers.bridges())
        {
            const BridgeTracker& t = *b.second;
            json e = json::object();
            e["id"] = t._id;
            e["name"] = t._name;
            e["state"] = static_cast<int32_t>(t._state);
            // Has an effect only together with includeBridgeDetail, as there is no entry to add to
            // otherwise.
            if (in.includeBridgeGroupDetail)
            {
                e["groups"] = t._bridge.groups;
            }
            detail.push_back(std::move(e));
        }
        bridges["detail"] = std::move(detail);
    }
    root["bridges"] = std::move(bridges);

    // Texts are the document's own, read as strict UTF-8; replace keeps a report coming should one
    // ever not be.
    return root.dump(-1, ' ', false, json::error_handler_t::replace);
}
