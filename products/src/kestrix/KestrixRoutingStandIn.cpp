// Stands in for the reports until their issue builds them: the operations the host calls answer as a
// server without reports would.
#include "Kestrix.h"

#include "ILogger.h"

#include <cstdio>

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
