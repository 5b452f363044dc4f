/*
 * Names, logs and stores the run state held in g_globalVars, which is left alone while those
 * globals do not exist.
 */
#include "ApiRunState.h"

#include "Log.h"
#include "SonvekApiGlobals.h"

namespace SonvekApi
{
    // Takes an int, so a value outside the enum can still be named.
    const char* runStateName(int rs)
    {
        switch (rs)
        {
            case rsStopped: return "rsStopped";
            case rsStarting: return "rsStarting";
            case rsStarted: return "rsStarted";
            case rsStopping: return "rsStopping";
            default: return "***UNKNOWN***";
        }
    }

    void changeRunState(RunState_t newState)
    {
        if (g_globalVars == nullptr)
        {
            return;
        }
        RunState_t current = g_globalVars->runState.load();
        // Only the log line depends on this test; the store below happens even when unloading.
        if (current != newState && !g_unloading.load())
        {
            LOG_I(TAG, "run state transitioning from %s to %s", runStateName(current), runStateName(newState));
        }
        g_globalVars->runState.store(newState);
    }

    void changeRunStateUnlessStopped(RunState_t newState)
    {
        // The null test must come first, as the second half dereferences the pointer.
        if (g_globalVars == nullptr || g_globalVars->runState.load() == rsStopped)
        {
            return;
        }
        changeRunState(newState);
    }
}
