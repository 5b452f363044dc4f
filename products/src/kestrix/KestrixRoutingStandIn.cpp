// Stands in for the routing core until the routing, mesh and media issues build it: connections are
// forgotten when they end, and the operations the host calls answer as a server without streams,
// peers or a media socket would.
#include "Kestrix.h"

#include "ILogger.h"
#include "ReferencedBuffer.h"

#include <regex.h>

#include <cstdio>

namespace
{
    const char* const TAG = "Kestrix";
}

void Kestrix::onConnectionClosed(uint64_t id)
{
    if (!_te.submit(
            "onConnectionClosed",
            [this, id]() {
                _te.addToCounter(qocConnection, 1);
                auto it = _connections.find(id);
                if (it == _connections.end())
                {
                    return;
                }
                IConnection* c = it->second;
                _connections.erase(it);
                _linkGraphNeedsUpdating = true;
                _routeMapNeedsUpdating = true;
                c->cleanup();
            },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, OPS_BUCKET_CONNECTIONS))
    {
        if (g_logger) g_logger->f(TAG, "TaskExecutor enqueue failure for onConnectionClosed()");
    }
}

void Kestrix::onInboundPeerConnectionEstablished(uint64_t /*id*/)
{
}

void Kestrix::onInboundPeerConnectionLost(uint64_t id)
{
    onConnectionClosed(id);
}

void Kestrix::onOutboundPeerConnectionEstablished(uint64_t /*id*/)
{
}

void Kestrix::onOutboundPeerConnectionLost(uint64_t /*id*/)
{
}

bool Kestrix::onPacketReceived(uintptr_t /*ctx*/, ReferencedBuffer* pRb)
{
    if (pRb != nullptr)
    {
        pRb->__release_a_reference();
    }
    return true;
}

bool Kestrix::validateExtendedGroupRestrictions()
{
    for (const auto& egr : _configuration.extendedGroupRestrictions)
    {
        for (const auto& list : egr.restrictions)
        {
            for (const std::string& e : list.elements)
            {
                regex_t re;
                if (regcomp(&re, e.c_str(), REG_EXTENDED | REG_NOSUB) == 0)
                {
                    regfree(&re);
                }
                else
                {
                    if (g_logger)
                        g_logger->f(TAG, "extendedGroupRestriction regex string is invalid [%s] - cannot continue operation",
                                    e.c_str());
                    return false;
                }
            }
        }
    }
    return true;
}

bool Kestrix::isGroupAllowed(const char* /*id*/)
{
    return true;
}

bool Kestrix::isDomainAllowed(const char* /*domainName*/)
{
    return true;
}

bool Kestrix::isMulticastReflectionAllowed(const char* /*rxAddress*/, int /*rxPort*/, const char* /*txAddress*/,
                                           int /*txPort*/)
{
    return false;
}

uint16_t Kestrix::wireUpRegistration(const char*, bool, IConnection*, SendSubscriptionToPeersType_t*, const char*, int,
                                     const char*, int, uint16_t, const char*,
                                     const std::vector<ConfigurationObjects::NetworkAddress>*,
                                     ConfigurationObjects::KestrixReflector::DirectionRestriction_t)
{
    return 0;
}

bool Kestrix::openUdpStreamingSocket()
{
    return false;
}

void Kestrix::checkOnPendingOutbounds()
{
}

void Kestrix::sendPeerRoundtripRequests()
{
}

void Kestrix::unwindPeerConnectionRegistrations(IConnection* /*connection*/)
{
}

void Kestrix::processPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration& /*pc*/)
{
}

void Kestrix::cleanupPeers()
{
    for (auto& kv : _peerConnectionsMap)
    {
        delete kv.second;
    }
    _peerConnectionsMap.clear();
}

void Kestrix::devTest(int /*n*/)
{
}

void Kestrix::produceStatusReportIfNeeded()
{
}

void Kestrix::produceLinkGraphIfNeeded()
{
}

void Kestrix::produceRouteMapIfNeeded()
{
}

void Kestrix::startStreamStatsExportTimer()
{
}

void Kestrix::showStats()
{
    printf("connections=%zu total=%llu denied=%llu\n", _connections.size(), (unsigned long long)_totalConnections.load(),
           (unsigned long long)_deniedConnections.load());
}

void Kestrix::showConnections()
{
}

void Kestrix::showRouting()
{
}

void Kestrix::showConfiguration()
{
}

void Kestrix::showQueueFunctionCounts()
{
}
