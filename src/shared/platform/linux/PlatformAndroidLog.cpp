#include "PlatformAndroidLog.h"

#include <cstdio>

namespace
{
    char priorityLetter(int priority)
    {
        switch (priority)
        {
            case PLATFORM_LOG_VERBOSE: return 'V';
            case PLATFORM_LOG_DEBUG: return 'D';
            case PLATFORM_LOG_INFO: return 'I';
            case PLATFORM_LOG_WARN: return 'W';
            case PLATFORM_LOG_ERROR: return 'E';
            case PLATFORM_LOG_FATAL: return 'F';
            default: return '?';
        }
    }
}

extern "C" void PlatformLogWrite(int priority, const char* tag, const char* text)
{
    // One stdio call per line: the stream lock keeps lines from different threads whole.
    fprintf(stderr, "%c %s: %s\n", priorityLetter(priority), tag ? tag : "", text ? text : "");
}
