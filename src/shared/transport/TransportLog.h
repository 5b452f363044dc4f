#pragma once

#include "ILogger.h"

// Level check first, so a suppressed line costs one comparison and its arguments are not evaluated.
#define SV_TLOG(lvl, fn, tag, ...)                                       \
    do                                                                   \
    {                                                                    \
        if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::lvl)) \
            g_logger->fn(tag, __VA_ARGS__);                              \
    } while (0)

#define SV_TLOGD(tag, ...) SV_TLOG(debug, d, tag, __VA_ARGS__)
#define SV_TLOGW(tag, ...) SV_TLOG(warning, w, tag, __VA_ARGS__)
#define SV_TLOGE(tag, ...) SV_TLOG(error, e, tag, __VA_ARGS__)
#define SV_TLOGF(tag, ...) SV_TLOG(fatal, f, tag, __VA_ARGS__)
