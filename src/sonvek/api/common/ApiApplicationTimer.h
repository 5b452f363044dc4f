#pragma once

class Engine;

namespace SonvekApi
{
    // A started engine takes the application timer the host registered before a stop or a shutdown:
    // the engine's stop lets go of its timers, while the host's registration stands until the host
    // removes it. Runs on "apiCallQ", after the engine has started.
    void reattachApplicationTimer(Engine* e);
}
