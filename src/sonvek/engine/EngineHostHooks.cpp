/*
 * Holds one process-wide table of callbacks behind a mutex; callers take a copy under the lock and
 * call through that copy, so a hook may itself read or replace the table without deadlock.
 */
#include "EngineHostHooks.h"

#include "DatabaseCleaningNotice.h"

#include <mutex>

namespace
{
    std::mutex g_hooksLock;             // guards g_hooks
    EngineHostHooks_t g_hooks;
}

EngineHostHooks_t EngineGetHostHooks()
{
    std::lock_guard<std::mutex> g(g_hooksLock);
    return g_hooks;
}

void EngineSetHostHooks(const EngineHostHooks_t& hooks)
{
    {
        std::lock_guard<std::mutex> g(g_hooksLock);
        g_hooks = hooks;
    }
    // Runs after the inner scope has ended, so g_hooksLock is not held during the call.
    TimelineDatabase::setCleaningNotice(hooks.notifyDatabaseNeedsCleaning);
}

void notifyInterfaceThatEngineHasStopped()
{
    EngineHostHooks_t h = EngineGetHostHooks();
    if (h.notifyInterfaceThatEngineHasStopped != nullptr)
    {
        h.notifyInterfaceThatEngineHasStopped();
    }
}

void logArguments(const char* func, const char* cls, const char* json)
{
    EngineHostHooks_t h = EngineGetHostHooks();
    if (h.logArguments != nullptr)
    {
        h.logArguments(func, cls, json);
    }
}
