#pragma once

// Wire bytes for the RTP tests: packets written as runs of bytes joined together, and the talker
// alias as the transmit state holds it.

#include "RtpUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace RtpTestBytes
{
    typedef std::vector<uint8_t> Bytes;

    inline Bytes cat(std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (const Bytes& p : parts)
        {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    }

    // The talker alias as the transmit state holds it: blank padded, and with a specializer the
    // text cut to 13 bytes, a zero byte and the specializer big-endian.
    inline _SonvekAlias_t txAlias(const std::string& s, bool withSpecializer = false, uint16_t specializer = 0)
    {
        _SonvekAlias_t a;
        RtpUtils::clearAlias(&a);
        size_t n = std::min<size_t>(s.size(), 16);
        if (withSpecializer)
        {
            n = std::min<size_t>(n, 13);
            a.id[n] = 0;
            a.id[n + 1] = static_cast<uint8_t>(specializer >> 8);
            a.id[n + 2] = static_cast<uint8_t>(specializer);
        }
        memcpy(a.id, s.data(), n);
        return a;
    }
}
