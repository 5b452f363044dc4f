/*
 * Compares the number of live processors with the limit in force, and tallies the verdicts its
 * callers report, all in atomics.
 */
#include "InboundProcessorAdmission.h"

std::atomic<uint32_t> g_maxActiveRtpProcessors{0};
std::atomic<uint32_t> g_countOfInboundProcessors{0};
std::atomic<uint64_t> g_newInboundProcessorsAllowed{0};
std::atomic<uint64_t> g_newInboundProcessorsDenied{0};

uint32_t effectiveMaxActiveRtpProcessors()
{
    const uint32_t limit = g_maxActiveRtpProcessors.load();
    return (limit != 0) ? limit : DEFAULT_MAX_ACTIVE_RTP_PROCESSORS;
}

bool allowNewRtpProcessor()
{
    // At the default limit, a count of 255 still admits one more and 256 admits none.
    return g_countOfInboundProcessors.load() < effectiveMaxActiveRtpProcessors();
}

void notifyNewInboundProcessorAllowed()
{
    g_newInboundProcessorsAllowed.fetch_add(1);
}

void notifyNewInboundProcessorDenied()
{
    g_newInboundProcessorsDenied.fetch_add(1);
}
