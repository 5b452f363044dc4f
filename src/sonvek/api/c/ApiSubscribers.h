#pragma once

#include "MyAudioRecordingNotifications.h"
#include "MyBridgeNotifications.h"
#include "MyEngineNotifications.h"
#include "MyGroupNotifications.h"
#include "MyKestrixNotifications.h"

// The C API's subscriber instances: the engine's events reach the application's callback table.
extern MyEngineNotifications& g_en;
extern MyGroupNotifications& g_gn;
extern MyBridgeNotifications& g_bn;
extern MyKestrixNotifications& g_kxn;
