// The whole engine policy, every section included.

#include "ConfigurationObjects.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::checkStableRoundTrip<ConfigurationObjects::EnginePolicy>(data, size);
    ConfigurationObjects::redactSecrets(FuzzSupport::text(data, size), 4);
    return 0;
}
