#include "ApiSubscribers.h"

#include "CallbackEventConsumer.h"
#include "NeverDestroyed.h"

// Never destroyed: a host that ends its process inside a callback leaves the engine raising events
// past the library's static destructors.
namespace
{
    NeverDestroyed<CallbackEventConsumer> g_callbackTable;
    NeverDestroyed<MyEngineNotifications> g_engineEvents(g_callbackTable.object);
    NeverDestroyed<MyGroupNotifications> g_groupEvents(g_callbackTable.object);
    NeverDestroyed<MyBridgeNotifications> g_bridgeEvents(g_callbackTable.object);
    NeverDestroyed<MyKestrixNotifications> g_kestrixEvents(g_callbackTable.object);
}

MyEngineNotifications& g_en = g_engineEvents.object;
MyGroupNotifications& g_gn = g_groupEvents.object;
MyBridgeNotifications& g_bn = g_bridgeEvents.object;
MyKestrixNotifications& g_kxn = g_kestrixEvents.object;
