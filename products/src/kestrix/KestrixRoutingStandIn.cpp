// Stands in for the mesh and media halves of the routing core until their issues build them:
// connections are forgotten when they end (their streams withdrawn), and the operations the host
// calls answer as a server without peers, a media socket or reports would.
#include "Kestrix.h"

#include "ILogger.h"
#include "ReferencedBuffer.h"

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
                removeAllConnectionStreamTokens(c);
                forgetUdpMediaSession(id);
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
    TaskExecutor::Stats_t st;
    _te.getStats(&st);
    printf("connections=%zu total=%llu denied=%llu submitFailures=%llu droppedStreamMessages=%llu\n", _connections.size(),
           (unsigned long long)_totalConnections.load(), (unsigned long long)_deniedConnections.load(),
           (unsigned long long)(st.lowPriorityQueueSubmitFailures + st.normalPriorityQueueSubmitFailures),
           (unsigned long long)_droppedStreamMessages.load());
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
