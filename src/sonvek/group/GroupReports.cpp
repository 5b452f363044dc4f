/*
 * Keeps a group's receive error counts and turns them into log lines and JSON reports for the
 * engine, together with traffic statistics and a running power figure for PCM audio. An error
 * result enters through accountReceiveResult, which raises one counter in the health report and,
 * when the throttle allows, logs the error and sends the whole report. Counters keep growing
 * between reports and go back to zero when resetForJoin replaces the report. Power tracking stands
 * apart from this: a tracker object exists just while tracking is on, so its presence is the
 * on/off state.
 */
#include "GroupReports.h"

#include "GroupContext.h"
#include "IGroupEngine.h"
#include "InboundRtpProcessor.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsClock.h"
#include "WindowedPcmPower.h"

#include <cstdio>
#include <ctime>

namespace
{
    const char* TAG = "Group";

    constexpr uint64_t HEALTH_REPORT_INTERVAL_MS = 30000;
    constexpr uint32_t POWER_WINDOW_SAMPLES = 500;

    // Mean of the squared samples, without a square root. A sum of squares of 25 over 2 samples
    // gives 12.5, because both operands become double before the division.
    double meanSquare(const AudioUtils::WindowedPcmPower* tracker)
    {
        // No tracker and a tracker not yet fed both read as 0, which also keeps the division below
        // away from a zero count.
        if (tracker == nullptr || tracker->getCurrentSampleCount() == 0)
        {
            return 0;
        }
        return static_cast<double>(tracker->getSumSquares()) / static_cast<double>(tracker->getCurrentSampleCount());
    }

    // Switching on twice keeps the existing tracker and its samples; switching off discards them,
    // so the next start begins with an empty window.
    void track(std::unique_ptr<AudioUtils::WindowedPcmPower>& tracker, bool trackIt)
    {
        if (!trackIt)
        {
            tracker.reset();
        }
        else if (tracker == nullptr)
        {
            tracker.reset(new AudioUtils::WindowedPcmPower(POWER_WINDOW_SAMPLES));
        }
    }
}

GroupReports::GroupReports(GroupContext& ctx) : _ctx(ctx)
{
}

// Defaulted here and not in the header, because unique_ptr needs the complete WindowedPcmPower
// type to delete it and the header just forward-declares it.
GroupReports::~GroupReports() = default;

// Clearing the notification time lets the first error after a join be reported at once. The power
// trackers are left as they are, so tracking carries on across a join.
void GroupReports::resetForJoin()
{
    _healthReport = ConfigurationObjects::GroupHealthReport();
    _lastHealthReportNotification = 0;
}

void GroupReports::generateHealthReport()
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    // Filled in on each report, since resetForJoin replaces the whole struct and the id with it.
    _healthReport.id = _ctx.id();
    // The serialized string is a temporary that lives until this call returns, so the pointer must
    // not be kept beyond it.
    _ctx.engine()->onGroupHealthReport(_ctx.id().c_str(), _healthReport.serializeWrapped(-1).c_str(), nullptr);
}

void GroupReports::generateStatsReport(const ConfigurationObjects::TrafficCounter& rx,
                                       const ConfigurationObjects::TrafficCounter& tx)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    ConfigurationObjects::GroupStats stats;
    stats.id = _ctx.id();
    stats.rxTraffic = rx;
    stats.txTraffic = tx;
    _ctx.engine()->onGroupStatsReport(_ctx.id().c_str(), stats.serializeWrapped(-1).c_str(), nullptr);
}

// Each case picks a counter and prepares its message; the shared code after the switch does the
// counting and the throttled reporting. A new result needs both set in its case, as neither has a
// usable default.
void GroupReports::accountReceiveResult(int processResult, size_t detail)
{
    typedef InboundRtpProcessor Irp;
    SV_ASSERT_ON_QUEUE(_ctx.te());
    void* self = _ctx.group();
    uint64_t* counter = nullptr;
    char message[128];
    switch (processResult)
    {
        case Irp::prNotRtp:
            counter = &_healthReport.notRtpErrors;
            snprintf(message, sizeof(message), "{%p} not RTP", self);
            break;
        case Irp::prDecryptionFailed:
            counter = &_healthReport.decryptionErrors;
            snprintf(message, sizeof(message), "{%p} failed to decrypt inbound packet of %zu bytes", self, detail);
            break;
        case Irp::prUnsupportedDecoder:
            counter = &_healthReport.unsupportDecoderErrors;
            snprintf(message, sizeof(message), "{%p} cannot locate decoder for payload type %u", self,
                     static_cast<unsigned>(detail));
            break;
        case Irp::prDecodeFailed:
            counter = &_healthReport.decoderFailures;
            snprintf(message, sizeof(message), "{%p} cannot decode payload", self);
            break;
        case Irp::prCannotAllocatePacket:
            counter = &_healthReport.inboundRtpPacketAllocationFailures;
            snprintf(message, sizeof(message), "{%p} cannot allocate RTP packet", self);
            break;
        case Irp::prCannotLoadRtp:
            counter = &_healthReport.inboundRtpPacketLoadFailures;
            snprintf(message, sizeof(message), "{%p} cannot load RTP packet", self);
            break;
        case Irp::prDecoderStartFailed:
            counter = &_healthReport.decoderStartFailures;
            snprintf(message, sizeof(message), "{%p} cannot start decoder", self);
            break;
        case Irp::prLatePacketDiscarded:
            counter = &_healthReport.latePacketsDiscarded;
            snprintf(message, sizeof(message), "{%p} late packet discarded", self);
            break;
        case Irp::prJitterBufferFailedInsertion:
            counter = &_healthReport.jitterBufferInsertionFailures;
            snprintf(message, sizeof(message), "{%p} jitter buffer insertion failure", self);
            break;
        case Irp::prCannotDeserializePresence:
            counter = &_healthReport.presenceDeserializationFailures;
            snprintf(message, sizeof(message), "{%p} failed to deserialize presence data", self);
            break;
        case Irp::prGeneralFailure:
        // Failed transformations have no counter of their own and are added to the general errors.
        case Irp::prTransformationFailed:
            counter = &_healthReport.generalErrors;
            snprintf(message, sizeof(message), "{%p} general error", self);
            break;
        case Irp::prCannotAllocateInboundProcessor:
            counter = &_healthReport.inboundRtpProcessorAllocationFailures;
            snprintf(message, sizeof(message), "{%p} cannot allocate RTP processor", self);
            break;
        default:
            // Results not listed above leave here, before the null counter could be dereferenced,
            // and touch neither the counts nor the throttle.
            return;
    }

    (*counter)++;
    const uint64_t now = Utils::getTickMs();
    // Zero means nothing was reported since the join. With errors at 1000, 20000 and 31000 ms, the
    // first is reported, the second is just counted, and the third is reported because 31000 -
    // 1000 reaches 30000. The report then carries the counts of all three.
    if (_lastHealthReportNotification == 0 || now - _lastHealthReportNotification >= HEALTH_REPORT_INTERVAL_MS)
    {
        LOG_E(TAG, "%s", message);
        _lastHealthReportNotification = now;
        generateHealthReport();
    }
    _healthReport.lastErrorTs = now;
}

void GroupReports::countPresenceDeserializationFailure()
{
    // Presence errors share the audio errors' throttle and clock: one line per 30 s whatever arrives.
    accountReceiveResult(InboundRtpProcessor::prCannotDeserializePresence, 0);
}

void GroupReports::trackInputPcmPower(bool trackIt)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    track(_inputPcmPowerTracker, trackIt);
}

void GroupReports::trackInputPcmPower(const int16_t* samples, size_t count)
{
    // Callers may pass samples whether or not tracking is on; without a tracker they are ignored.
    if (_inputPcmPowerTracker != nullptr && samples != nullptr)
    {
        _inputPcmPowerTracker->feed(samples, count);
    }
}

double GroupReports::getInputPcmPower() const
{
    return meanSquare(_inputPcmPowerTracker.get());
}

void GroupReports::trackOutputPcmPower(bool trackIt)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    track(_outputPcmPowerTracker, trackIt);
}

double GroupReports::getOutputPcmPower() const
{
    return meanSquare(_outputPcmPowerTracker.get());
}
