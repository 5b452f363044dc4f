#pragma once

// Reading the bridging file: whole, under an exclusive lock, and only up to a size bound, so that a
// file of any size costs at most the bound in memory and time.

#include <cstdint>
#include <string>

namespace BridgingFile
{
    // The file's text up to its first zero byte. False, with the reason logged under the file's
    // path (the system's reason, an empty file, or its size and the bound), when the file cannot be
    // read, is empty or holds more than maxBytes.
    bool read(const char* fn, int64_t maxBytes, std::string& text);
}
