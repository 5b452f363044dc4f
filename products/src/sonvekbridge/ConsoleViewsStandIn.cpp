// Stands in for the bridge server's console views until they are built: the console's "cfg", "s" and
// "b" say so instead of printing a view.
#include "BridgeServer.h"

#include <cstdio>

void BridgeServer::showStats()
{
    printf("statistics are not part of this build\n");
}

void BridgeServer::showBridges()
{
    printf("the table of bridges is not part of this build\n");
}

void BridgeServer::showConfiguration()
{
    printf("the configuration view is not part of this build\n");
}
