#pragma once

#include <string>

// Texts that cross into an engine task are copied first: the caller's pointers are lent for the
// call only, and a null text becomes the empty one.
namespace EngineText
{
    inline std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }
}
