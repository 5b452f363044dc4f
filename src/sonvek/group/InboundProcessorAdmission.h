#pragma once

#include <atomic>
#include <cstdint>

// How many inbound RTP processors (the per-talker jitter buffer and decoder of a group) the process
// admits at once, and how many it admitted and refused since the engine last started. The engine's
// start sets the limit and zeroes the counts; the processors count themselves in and out.

// 0: no limit.
extern std::atomic<uint32_t> g_maxActiveRtpProcessors;
// Processors alive now: their constructor adds one, their destructor takes one.
extern std::atomic<uint32_t> g_countOfInboundProcessors;
extern std::atomic<uint64_t> g_newInboundProcessorsAllowed;
extern std::atomic<uint64_t> g_newInboundProcessorsDenied;

// May a new processor be created now? Reserves nothing: the count rises only when one is built.
bool allowNewRtpProcessor();
void notifyNewInboundProcessorAllowed();
void notifyNewInboundProcessorDenied();
