// The documents an application hands over with its devices and recordings: audio and network
// device descriptors and file recording requests.

#include "ConfigurationObjects.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::checkStableRoundTrip<ConfigurationObjects::AudioDeviceDescriptor>(data, size);
    FuzzSupport::checkStableRoundTrip<ConfigurationObjects::FileRecordingRequest>(data, size);

    // Read only; its text form must still be made from whatever was read.
    const std::string input = FuzzSupport::text(data, size);
    ConfigurationObjects::NetworkDeviceDescriptor n;
    if (n.deserialize(input.c_str()))
        (void)n.toString();
    return 0;
}
