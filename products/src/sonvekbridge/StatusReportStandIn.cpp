// Stands in for the bridge status report until it is built: the housekeeping pass asks for a report
// while the engine runs, and none is written.
#include "BridgeServer.h"

void BridgeServer::produceStatusReportIfNeeded()
{
}

void BridgeServer::resetStats()
{
}
