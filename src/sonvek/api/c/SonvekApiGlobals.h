#pragma once

#include "SonvekInterface.h"

#include <atomic>
#include <cstddef>

class Engine;
class TaskExecutor;

// Process state of the C API layer. The lifecycle calls are made one at a time by the host; the
// pointers below are atomics all the same, because the frame's checks read them from any thread.
extern std::atomic<bool> g_libraryInitCalled;
extern std::atomic<bool> g_unloading;
extern std::atomic<TaskExecutor*> g_apiCallTaskExecutor;        // "apiCallQ"
extern std::atomic<TaskExecutor*> g_notificationTaskExecutor;   // "apiNotificationQ"
extern std::atomic<Engine*> g_pEngine;

// The two event switches: both must be on when a delivery task runs.
extern std::atomic<bool> g_moduleAllowsNotifications;
extern std::atomic<bool> g_appAllowsNotifications;

namespace SonvekApi
{
    constexpr const char* TAG = "====SonvekInterface====";
    constexpr size_t EVENT_FIELD_COUNT = sizeof(SonvekEvents_t) / sizeof(void (*)());

    // The library's copy of the application's table is kept field by field in atomics, so a
    // delivery reads one whole pointer while a registration replaces the table.
    void storeEvents(const SonvekEvents_t& events);
    void (*loadEventField(size_t offset))();

    template <typename FN>
    FN eventField(size_t offset)
    {
        return reinterpret_cast<FN>(loadEventField(offset));
    }

    bool isInitialized();
    // The frame's checks: false after logging "not initialized in %s" / "not started in %s".
    bool initializationCheck(const char* callName);
    bool startedCheck(const char* callName);
}

// Reads the field of g_events when the delivery runs, not when the event was queued.
#define SV_EVENT_FIELD(FIELD) SonvekApi::eventField<FIELD>(offsetof(SonvekEvents_t, FIELD))
