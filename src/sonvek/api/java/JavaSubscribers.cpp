#include "JavaSubscribers.h"

#include "JavaEventConsumer.h"
#include "NeverDestroyed.h"

// Never destroyed: a host that ends its process while the engine runs leaves it raising events past
// the library's static destructors.
namespace
{
    NeverDestroyed<JavaEventConsumer> g_javaHost;
    NeverDestroyed<MyEngineNotifications> g_engineEvents(g_javaHost.object);
    NeverDestroyed<MyGroupNotifications> g_groupEvents(g_javaHost.object);
    NeverDestroyed<MyBridgeNotifications> g_bridgeEvents(g_javaHost.object);
    NeverDestroyed<MyKestrixNotifications> g_kestrixEvents(g_javaHost.object);
}

MyEngineNotifications& g_en = g_engineEvents.object;
MyGroupNotifications& g_gn = g_groupEvents.object;
MyBridgeNotifications& g_bn = g_bridgeEvents.object;
MyKestrixNotifications& g_kxn = g_kestrixEvents.object;
