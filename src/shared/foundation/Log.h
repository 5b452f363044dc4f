#pragma once

#include "ILogger.h"

// True when the process logger writes lines of this level (an ILogger::Level): guards work done
// only to build a line, such as formatting into a buffer first.
#define LOG_ENABLED(level) (g_logger != nullptr && g_logger->proceedAtLevel(level))

// The one family of logging macros. The level is tested first, so a suppressed line costs one
// comparison and its arguments are never evaluated or formatted.
#define SV_LOG_AT(lvl, fn, tag, ...)          \
    do                                        \
    {                                         \
        if (LOG_ENABLED(ILogger::lvl))        \
            g_logger->fn(tag, __VA_ARGS__);   \
    } while (0)

#define LOG_D(tag, ...) SV_LOG_AT(debug, d, tag, __VA_ARGS__)
#define LOG_I(tag, ...) SV_LOG_AT(info, i, tag, __VA_ARGS__)
#define LOG_W(tag, ...) SV_LOG_AT(warning, w, tag, __VA_ARGS__)
#define LOG_E(tag, ...) SV_LOG_AT(error, e, tag, __VA_ARGS__)
#define LOG_F(tag, ...) SV_LOG_AT(fatal, f, tag, __VA_ARGS__)
