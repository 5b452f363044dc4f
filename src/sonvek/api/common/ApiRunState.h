#pragma once

#include "GlobalVars.h"

namespace SonvekApi
{
    // "rsStopped" .. "rsStopping"; "***UNKNOWN***" for any other value.
    const char* runStateName(int rs);
    // Logs "run state transitioning from %s to %s" when the state changes (not while unloading).
    void changeRunState(RunState_t newState);
    // The stop paths: nothing is logged or changed when the state is already stopped.
    void changeRunStateUnlessStopped(RunState_t newState);
}
