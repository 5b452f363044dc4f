#pragma once

#include <atomic>
#include <cstdint>

// How many inbound RTP processors (the per-talker jitter buffer and decoder of a group) the process
// admits at once, and how many it admitted and refused since the engine last started. The engine's
// start sets the limit and zeroes the counts; the processors count themselves in and out.

// 0: the default ceiling below. Every processor holds a jitter buffer and a decoder, and anyone on
// the network can invent SSRCs: without a ceiling a flood of them takes the process's memory.
extern std::atomic<uint32_t> g_maxActiveRtpProcessors;
constexpr uint32_t DEFAULT_MAX_ACTIVE_RTP_PROCESSORS = 256;

// The limit in force: the setting, or the default ceiling when it is 0.
uint32_t effectiveMaxActiveRtpProcessors();
// Processors alive now: their constructor adds one, their destructor takes one.
extern std::atomic<uint32_t> g_countOfInboundProcessors;
extern std::atomic<uint64_t> g_newInboundProcessorsAllowed;
extern std::atomic<uint64_t> g_newInboundProcessorsDenied;

// May a new processor be created now? Reserves nothing: the count rises only when one is built.
bool allowNewRtpProcessor();
void notifyNewInboundProcessorAllowed();
void notifyNewInboundProcessorDenied();
