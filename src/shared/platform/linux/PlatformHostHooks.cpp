/*
 * Keeps the hook table behind one mutex and hands out copies, so hooks can be called with the lock
 * released.
 */
#include "PlatformHostHooks.h"

#include <mutex>

namespace
{
    std::mutex g_hooksLock;             // guards g_hooks
    PlatformHostHooks_t g_hooks;
}

PlatformHostHooks_t PlatformGetHostHooks()
{
    std::lock_guard<std::mutex> g(g_hooksLock);
    return g_hooks;
}

void PlatformSetHostHooks(const PlatformHostHooks_t& hooks)
{
    std::lock_guard<std::mutex> g(g_hooksLock);
    g_hooks = hooks;
}

void PlatformEditHostHooks(const std::function<void(PlatformHostHooks_t&)>& edit)
{
    std::lock_guard<std::mutex> g(g_hooksLock);
    // Runs with the lock held: edit must not call these functions, as the mutex is not recursive.
    edit(g_hooks);
}
