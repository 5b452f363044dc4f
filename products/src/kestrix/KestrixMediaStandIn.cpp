// Stands in for the media half of forwarding until the UDP media path and multicast reflection are
// built: every client is served over its TLS link, no stream gets a reflector, and no media
// information is sent.
#include "Kestrix.h"

std::atomic<bool> g_ignoreUdpTraffic{false};

bool Kestrix::isUdpMediaPathAvailable()
{
    return false;
}

void Kestrix::prepareUdpForwarding(ReferencedBuffer* /*rb*/)
{
}

bool Kestrix::isClientServedByUdp(IConnection* /*client*/)
{
    return false;
}

bool Kestrix::forwardToUdpClient(IConnection* /*client*/, ReferencedBuffer* /*rb*/)
{
    return false;
}

bool Kestrix::forwardToReflector(UdpSocketConnection* /*reflector*/, ReferencedBuffer* /*rb*/)
{
    return false;
}

UdpSocketConnection* Kestrix::createReflector(const char* /*key*/, uint16_t /*token*/, const char* /*mcRxAddr*/,
                                              int /*mcRxPort*/, const char* /*mcTxAddr*/, int /*mcTxPort*/,
                                              const char* /*mcInterfaceName*/,
                                              const std::vector<ConfigurationObjects::NetworkAddress>* /*pAdditionalTx*/,
                                              ConfigurationObjects::KestrixReflector::DirectionRestriction_t)
{
    return nullptr;
}

void Kestrix::destroyReflector(UdpSocketConnection* /*reflector*/)
{
}

void Kestrix::sendServerMediaStreamingInfo(uint64_t /*connectionId*/)
{
}

void Kestrix::closeUdpStreamingSocketForTest()
{
}

void Kestrix::forgetUdpMediaSession(uint64_t /*connectionId*/)
{
}
