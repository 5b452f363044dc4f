#pragma once

// Configuration, description, request and report objects of the engine and its services: plain
// values that convert to and from JSON text (see ConfigurationObjectsBase.h for the conventions).
// The area headers below are in dependency order.

#include "ConfigurationObjectsBase.h"
#include "ConfigurationObjectsGroup.h"
#include "ConfigurationObjectsTlsCerts.h"
#include "ConfigurationObjectsPolicy.h"
#include "ConfigurationObjectsEnginePolicy.h"
#include "ConfigurationObjectsEvents.h"
