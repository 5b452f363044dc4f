#pragma once

// The Utils helper family, split by area.
#include "UtilsClock.h"
#include "UtilsText.h"
#include "UtilsFiles.h"
#include "UtilsNet.h"
#include "UtilsHttp.h"
