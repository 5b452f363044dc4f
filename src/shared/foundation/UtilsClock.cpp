/*
 * Reads the steady clock for intervals and the system clock for calendar time, and wraps a few
 * calls about the running process. The microsecond and millisecond ticks are cut down from a
 * nanosecond reading, so the three tick functions share one origin and can be compared once
 * scaled.
 */
#include "UtilsClock.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Utils
{
    uint64_t getTickNanos()
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

    uint64_t getTickMicros()
    {
        return getTickNanos() / 1000;
    }

    uint64_t getTickMs()
    {
        return getTickNanos() / 1000000;
    }

    uint64_t getWallclockMs()
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    }

    bool moveCurrentThreadToHighestPriority()
    {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -19);
        return false;
    }

    int getProcessId()
    {
        return static_cast<int>(getpid());
    }

    bool copyEnvVar(const char* varName, char* buff, size_t buffSize)
    {
        if (varName == nullptr || buff == nullptr || buffSize == 0)
        {
            return false;
        }
        const char* v = getenv(varName);
        if (v == nullptr)
        {
            return false;
        }
        size_t n = strlen(v);
        // A value longer than the buffer is cut so that the terminator still fits: with buffSize
        // 4, "hello" gives n = 3 and the buffer holds "hel".
        if (n >= buffSize)
        {
            n = buffSize - 1;
        }
        memcpy(buff, v, n);
        buff[n] = 0;
        return true;
    }
}
