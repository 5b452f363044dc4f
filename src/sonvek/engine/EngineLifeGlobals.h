#pragma once

#include <atomic>
#include <cstdint>

// Wall-clock milliseconds of the last engine start; the status report's uptime counts from it.
extern std::atomic<uint64_t> g_processStartTs;
