// The bridge service console's input: bytes cut into lines however they arrive. Lines hold no line
// end and never pass the limit, the cut does not depend on how the input is split, and each line
// maps to one command.
#include "BridgeConsole.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
    std::vector<std::string> lines(const std::string& input, size_t chunk)
    {
        BridgeConsole::LineReader r;
        std::vector<std::string> out;
        for (size_t at = 0; at < input.size(); at += chunk)
            r.feed(input.data() + at, std::min(chunk, input.size() - at));
        r.finish();
        std::string line;
        while (r.next(line))
            out.push_back(line);
        return out;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the size of the pieces the rest arrives in.
    const size_t chunk = 1 + data[0] % 17;
    const std::string input = FuzzSupport::text(data + 1, size - 1);

    const std::vector<std::string> whole = lines(input, input.size() + 1);
    const std::vector<std::string> pieces = lines(input, chunk);
    if (whole != pieces)
        FuzzSupport::fail("the lines depend on how the input arrives", input, std::to_string(chunk));
    for (const std::string& l : whole)
    {
        if (l.size() > BridgeConsole::MAX_LINE_CHARS)
            FuzzSupport::fail("a line past the limit", input, l);
        if (l.find('\n') != std::string::npos)
            FuzzSupport::fail("a line end inside a line", input, l);
        BridgeConsole::Command_t c = BridgeConsole::parse(l);
        if (c == BridgeConsole::ccQuit && l != "q")
            FuzzSupport::fail("a line other than \"q\" quits", input, l);
        if (c == BridgeConsole::ccEmpty && !l.empty())
            FuzzSupport::fail("a line with text is taken as empty", input, l);
    }
    return 0;
}
