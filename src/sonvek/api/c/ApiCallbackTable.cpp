/*
 * Splits the application's callback struct into one atomic slot per function pointer; a reader
 * during a replacement may see new early fields beside old later ones.
 */
#include "ApiCallbackTable.h"

#include <atomic>
#include <cstring>

namespace
{
    typedef void (*AnyFn_t)();
    std::atomic<AnyFn_t> g_eventFields[SonvekApi::EVENT_FIELD_COUNT];
}

namespace SonvekApi
{
    void storeEvents(const SonvekEvents_t& events)
    {
        AnyFn_t fields[EVENT_FIELD_COUNT];
        static_assert(sizeof(fields) == sizeof(SonvekEvents_t), "the table is a run of function pointers");
        memcpy(fields, &events, sizeof(fields));
        for (size_t i = 0; i < EVENT_FIELD_COUNT; i++)
        {
            g_eventFields[i].store(fields[i]);
        }
    }

    void (*loadEventField(size_t offset))()
    {
        // With 8-byte pointers, offset 16 is slot 2.
        return g_eventFields[offset / sizeof(AnyFn_t)].load();
    }
}
