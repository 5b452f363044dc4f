// Group descriptors arrive from the network and from the host application.

#include "ConfigurationObjects.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::checkStableRoundTrip<ConfigurationObjects::Group>(data, size);
    // Descriptors are logged through the redacting writer.
    ConfigurationObjects::redactSecrets(FuzzSupport::text(data, size), -1);
    return 0;
}
