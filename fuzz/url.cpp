// Relay and service URLs from configuration and from peers.

#include "FuzzSupport.h"
#include "UtilsHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string proto, host, path;
    int port = -1;
    Utils::parseUrl(FuzzSupport::text(data, size), proto, host, port, path);
    Utils::getProtocolFromString(proto);
    return 0;
}
