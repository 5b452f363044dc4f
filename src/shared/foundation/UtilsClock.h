#pragma once

#include <cstddef>
#include <cstdint>

namespace Utils
{
    // Monotonic (steady) clock.
    uint64_t getTickNanos();
    uint64_t getTickMicros();
    uint64_t getTickMs();

    // Milliseconds of the system clock since the Unix epoch.
    uint64_t getWallclockMs();

    // Sets the calling thread's niceness to -19; always returns false.
    bool moveCurrentThreadToHighestPriority();

    int getProcessId();

    // False when the variable is unset. A value that does not fit in buffSize bytes is cut and
    // terminated.
    bool copyEnvVar(const char* varName, char* buff, size_t buffSize);
}
