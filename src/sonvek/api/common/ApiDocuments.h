#pragma once

#include <cstddef>

namespace SonvekApi
{
    // Where a document the host gave cannot be read: the parser's byte position, so a log line can say
    // where without showing the text (policies, identities and signing requests can hold private
    // keys). 0 when the text reads as JSON; null reads as empty.
    size_t parseErrorPosition(const char* text);
}
