#pragma once

#include "ILogger.h"

#define SV_LEAF_TAG "Leaf"

// Level check first, so a suppressed line costs one comparison and its arguments are not evaluated.
#define SV_LLOG(lvl, fn, ...)                                              \
    do                                                                     \
    {                                                                      \
        if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::lvl)) \
            g_logger->fn(SV_LEAF_TAG, __VA_ARGS__);                        \
    } while (0)

#define SV_LLOGD(...) SV_LLOG(debug, d, __VA_ARGS__)
#define SV_LLOGI(...) SV_LLOG(info, i, __VA_ARGS__)
#define SV_LLOGW(...) SV_LLOG(warning, w, __VA_ARGS__)
#define SV_LLOGE(...) SV_LLOG(error, e, __VA_ARGS__)
