// TLS settings and the restriction lists they carry; the same input goes to both readers.

#include "ConfigurationObjects.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::checkStableRoundTrip<ConfigurationObjects::Tls>(data, size);
    FuzzSupport::checkStableRoundTrip<ConfigurationObjects::StringRestrictionList>(data, size);
    return 0;
}
