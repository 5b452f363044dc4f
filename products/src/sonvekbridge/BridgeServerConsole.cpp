// The console's views of the bridge server. The table is built on "bridgeSrvMainQ", where the trackers
// change, and written straight to standard output.
#include "BridgeServer.h"

#include "BridgeConsoleViews.h"

#include <cstdio>
#include <string>

void BridgeServer::showStats()
{
}

void BridgeServer::showConfiguration()
{
}

void BridgeServer::showBridges()
{
    _te.submit("showBridges", [this] {
        const std::string table = BridgeConsoleViews::bridgesTable(_trackers);
        fwrite(table.data(), 1, table.size(), stdout);
        fflush(stdout);
    });
}
