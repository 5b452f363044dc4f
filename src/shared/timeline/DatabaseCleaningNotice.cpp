/*
 * Keeps the owner's callback in one atomic pointer, where a later set replaces the earlier one.
 */
#include "DatabaseCleaningNotice.h"

#include <atomic>

namespace TimelineDatabase
{
    namespace
    {
        std::atomic<CleaningNotice_t> g_cleaningNotice{nullptr};
    }

    void setCleaningNotice(CleaningNotice_t fn)
    {
        g_cleaningNotice.store(fn);
    }

    void notifyNeedsCleaning()
    {
        // A single load serves both test and call, so a concurrent reset to null cannot come
        // between them.
        CleaningNotice_t fn = g_cleaningNotice.load();
        if (fn != nullptr)
        {
            fn();
        }
    }
}
