// Tagged values ("name=value") in header texts. Input: one byte giving the room for the value, the
// name up to the first NUL, then the header text.

#include "FuzzSupport.h"
#include "UtilsText.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t room = data[0];
    const std::string rest = FuzzSupport::text(data + 1, size - 1);
    const size_t nul = rest.find('\0');
    const std::string name = rest.substr(0, nul);
    const std::string header = (nul == std::string::npos) ? std::string() : rest.substr(nul + 1);

    // Exactly the room given, so a write past it is caught.
    std::unique_ptr<char[]> val(new char[room]);
    bool found = false;
    size_t n = Utils::extractTaggedHeaderValue(header.c_str(), name.c_str(), val.get(), room, &found);
    if (n > room || (n > 0 && !found))
        FuzzSupport::fail("the value does not fit the rules", name, header);
    return 0;
}
