// Presence records as they are read from the network.

#include "ConfigurationObjects.h"
#include "FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using ConfigurationObjects::PresenceDescriptor;
    FuzzSupport::checkStableRoundTrip<PresenceDescriptor>(
        data, size, [](PresenceDescriptor& p, const char* text) {
            if (!p.deserialize(text, true))
                return false;
            // No received record may pass for the local node's own.
            if (p.self)
                abort();
            return true;
        });
    return 0;
}
