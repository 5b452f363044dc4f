#pragma once

#include "TaskExecutor.h"

#include <cassert>

// A part that runs on one queue states it at its entry points; debug builds check the calling thread.
#define SV_ASSERT_ON_QUEUE(te) assert((te) != nullptr && (te)->isCurrentThread())
