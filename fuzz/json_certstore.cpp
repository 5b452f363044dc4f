// The document held inside a certificate store file.

#include "ConfigurationObjects.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::checkStableRoundTrip<ConfigurationObjects::CertStore>(data, size);
    ConfigurationObjects::redactSecrets(FuzzSupport::text(data, size), -1);
    return 0;
}
