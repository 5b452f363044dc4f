#pragma once

#include "MyBridgeNotifications.h"
#include "MyEngineNotifications.h"
#include "MyGroupNotifications.h"
#include "MyKestrixNotifications.h"

// The Java binding's subscriber instances: the engine's events reach the host's engine object.
extern MyEngineNotifications& g_en;
extern MyGroupNotifications& g_gn;
extern MyBridgeNotifications& g_bn;
extern MyKestrixNotifications& g_kxn;
