#pragma once

// The calls the engine makes up into the API layer that carries it (the C API in the bridge
// service, the Java binding in the engine library). The API layer installs its table at library
// initialisation; tests may install their own. A null member does nothing.
// Runs on: any thread; the table is copied under its lock and each hook runs without it.
struct EngineHostHooks_t
{
    // The stop task has taken the engine down: raise the engine-stopped event, set the run state.
    void (*notifyInterfaceThatEngineHasStopped)() = nullptr;

    // Logs a call's configuration argument when argument logging is on for its class. The engine
    // passes only redacted texts.
    void (*logArguments)(const char* func, const char* cls, const char* json) = nullptr;

    // The primary database wants compacting (the timeline store changed its tables).
    void (*notifyDatabaseNeedsCleaning)() = nullptr;
};

// A copy of the current table; safe from any thread.
EngineHostHooks_t EngineGetHostHooks();

// Replaces the table, and points the timeline store's cleaning notice at the new
// notifyDatabaseNeedsCleaning.
void EngineSetHostHooks(const EngineHostHooks_t& hooks);

void notifyInterfaceThatEngineHasStopped();
void logArguments(const char* func, const char* cls, const char* json);
