// The peering document as the relay server takes it from its file or command: the text up to its
// first NUL is loaded, checked and compared with the document in force. What is taken must hold
// only enabled peers with an id, an address and a port, and the same text again is no change.
#include "Kestrix.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace
{
    Kestrix* server()
    {
        static ConfigurationObjects::KestrixServer cfg;
        static Kestrix* kx = new Kestrix(&cfg);
        return kx;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Kestrix* kx = server();
    kx->peeringSource().forgetTextInForce();
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    ConfigurationObjects::PeeringConfiguration doc;
    if (!kx->peeringSource().loadPeeringConfigurationFromJson(text, &doc))
    {
        return 0;
    }
    for (const auto& p : doc.peers)
    {
        if (!p.enabled || p.id.empty() || p.host.address.empty() || p.host.port < 1 || p.host.port > 65535 ||
            p.protocol != ConfigurationObjects::Kestrix::kxpTlsTcp)
        {
            __builtin_trap();
        }
    }
    ConfigurationObjects::PeeringConfiguration again;
    if (kx->peeringSource().loadPeeringConfigurationFromJson(text, &again))
    {
        __builtin_trap();
    }
    return 0;
}
