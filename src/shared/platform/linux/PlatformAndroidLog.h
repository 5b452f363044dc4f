#pragma once

// The platform log device. Android builds hand lines to the system log; this Linux build prints them
// to stderr as "<priority letter> <tag>: <text>" followed by a newline.

extern "C" {

// Priorities of the platform log device.
enum
{
    PLATFORM_LOG_VERBOSE = 2,
    PLATFORM_LOG_DEBUG = 3,
    PLATFORM_LOG_INFO = 4,
    PLATFORM_LOG_WARN = 5,
    PLATFORM_LOG_ERROR = 6,
    PLATFORM_LOG_FATAL = 7
};

void PlatformLogWrite(int priority, const char* tag, const char* text);

}
