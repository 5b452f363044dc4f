// The relay server console's reading of input lines.
#include "entry/KestrixEntry.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    std::string shell;
    int devTest = -1;
    ConsoleCommand_t c = consoleParse(line.c_str(), shell, devTest);
    // devTest starts at -1, so a ccDevTest result that leaves it unset traps just like one that
    // sets a negative number; other results may leave it alone.
    if (c == ccDevTest && devTest < 0)
    {
        __builtin_trap();
    }
    if (c == ccShell && shell.size() > 1022)
    {
        __builtin_trap();
    }
    return 0;
}
