#include "FuzzSupport.h"
#include "UtilsText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = FuzzSupport::text(data, size);
    Utils::Timepoint_t tp;
    if (!Utils::timepointFromIso8601(text, &tp))
        return 0;
    // Only real calendar times are taken, so writing one gives back the date and time read.
    const std::string written = Utils::timepointStringIso8601(tp);
    if (written.compare(0, 19, text, 0, 19) != 0)
        FuzzSupport::fail("the time written differs from the time read", text, written);
    return 0;
}
