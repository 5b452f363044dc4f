#include "ApiSubscribers.h"

#include "CallbackEventConsumer.h"

namespace
{
    CallbackEventConsumer g_callbackTable;
}

MyEngineNotifications g_en(g_callbackTable);
MyGroupNotifications g_gn(g_callbackTable);
MyBridgeNotifications g_bn(g_callbackTable);
MyKestrixNotifications g_kxn(g_callbackTable);
