#pragma once

#include <cstdio>
#include <string>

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
