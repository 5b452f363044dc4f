// Stands in for the reconciliation of bridges and groups with the engine until it is built: the
// housekeeping pass calls it when a configuration check is due, and there are no trackers yet to
// reconcile or to forget at stop.
#include "BridgeServer.h"

#include "Log.h"

namespace
{
    const char* const TAG = "BridgeServer";
}

void BridgeServer::checkOnBridges()
{
    LOG_D(TAG, "checkOnBridges: no bridges are tracked in this build");
}

void BridgeServer::checkOnGroups()
{
    LOG_D(TAG, "checkOnGroups: no groups are tracked in this build");
}

void BridgeServer::doCleanup()
{
}
