#include "JavaSubscribers.h"

#include "JavaEventConsumer.h"

namespace
{
    JavaEventConsumer g_javaHost;
}

MyEngineNotifications g_en(g_javaHost);
MyGroupNotifications g_gn(g_javaHost);
MyBridgeNotifications g_bn(g_javaHost);
MyKestrixNotifications g_kxn(g_javaHost);
