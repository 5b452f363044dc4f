#pragma once

#include "SonvekInterface.h"

#include <cstddef>

// The application's callback table. The library's copy is kept field by field in atomics, so a
// delivery reads one whole pointer while a registration replaces the table.
namespace SonvekApi
{
    constexpr size_t EVENT_FIELD_COUNT = sizeof(SonvekEvents_t) / sizeof(void (*)());

    void storeEvents(const SonvekEvents_t& events);
    void (*loadEventField(size_t offset))();

    template <typename FN>
    FN eventField(size_t offset)
    {
        return reinterpret_cast<FN>(loadEventField(offset));
    }
}

// Reads the field of the table when the delivery runs, not when the event was queued.
#define SV_EVENT_FIELD(FIELD) SonvekApi::eventField<FIELD>(offsetof(SonvekEvents_t, FIELD))
