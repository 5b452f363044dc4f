// The whole engine policy, every section included.

#include "ConfigurationObjects.h"
#include "FuzzSupport.h"

namespace
{
    void fillIn(ConfigurationObjects::NetworkAddress& a, const char* address, int32_t port)
    {
        if (a.address.empty())
            a.address = address;
        if (a.port < 1)
            a.port = port;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using ConfigurationObjects::EnginePolicy;
    FuzzSupport::checkStableRoundTrip<EnginePolicy>(
        data, size, [](EnginePolicy& p, const char* text) { return p.deserialize(text); },
        [](EnginePolicy& p) {
            // The SSDP and SAP readers fill in an empty address; a document without those sections
            // never runs them, so its empty addresses come back filled in once written and read.
            fillIn(p.discovery.ssdp.address, "255.255.255.255", 1900);
            fillIn(p.discovery.sap.address, "224.2.127.254", 9875);
        });
    ConfigurationObjects::redactSecrets(FuzzSupport::text(data, size), 4);
    return 0;
}
