#pragma once

#include "ApiEngineLife.h"

// Library entry and exit of the C API. The bridge service library calls these from its load and
// unload code; test programs call them themselves.
namespace SonvekApi
{
    // The one-time set-up of the shared layer with the C API's subscribers. A second call returns
    // true and changes nothing.
    bool libraryInit();
    // Stops a running engine (waiting for it), shuts the API down and undoes libraryInit; a shutdown
    // in progress on another thread is waited for first. Made where the engine cannot be stopped (on
    // the library's own threads), it leaves the engine and everything its threads use in place for
    // the rest of the process.
    void libraryUnload();
}
