// The one instantiation of what JsonInstances.h declares.
#include "JsonInstances.h"

SV_JSON_INSTANCES()
