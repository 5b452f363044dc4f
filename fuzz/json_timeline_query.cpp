#include "ConfigurationObjects.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::checkStableRoundTrip<ConfigurationObjects::TimelineQueryParameters>(data, size);
    return 0;
}
