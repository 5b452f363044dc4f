#pragma once

#include "ILogger.h"

#include <cstdio>
#include <string>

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

namespace LeafLog
{
    constexpr size_t PEER_TEXT_LOG_CAP = 120;

    // Text a peer chose goes into our log only capped and with every byte outside printable ASCII
    // escaped, so it can neither flood the log nor forge lines or terminal sequences in it.
    inline std::string peerText(const std::string& text)
    {
        std::string out;
        const size_t n = (text.size() < PEER_TEXT_LOG_CAP) ? text.size() : PEER_TEXT_LOG_CAP;
        out.reserve(n + 32);
        for (size_t i = 0; i < n; i++)
        {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c >= 0x7f || c == '\\')
            {
                char esc[8];
                snprintf(esc, sizeof(esc), "\\x%02x", c);
                out += esc;
            }
            else
            {
                out += static_cast<char>(c);
            }
        }
        if (text.size() > n)
            out += "...(" + std::to_string(text.size()) + " bytes)";
        return out;
    }
}
