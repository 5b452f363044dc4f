#pragma once

// The store tells its owner that it has changed the primary database's tables, so the owner can
// compact the database later. The owner sets the function (the engine's hook table points it at
// the API's notice); with none set the notice goes nowhere. Callable from any thread.
namespace TimelineDatabase
{
    typedef void (*CleaningNotice_t)();

    void setCleaningNotice(CleaningNotice_t fn);
    void notifyNeedsCleaning();
}
