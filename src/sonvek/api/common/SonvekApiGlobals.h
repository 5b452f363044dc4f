#pragma once

#include "SonvekInterface.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

class Engine;
class TaskExecutor;

// Process state of the API layer. The lifecycle calls are made one at a time by the host; the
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
    // The library's version text, as the version banner and the version call give it.
    constexpr const char* VERSION = "1.255.9095";

    bool isInitialized();
    // The frame's checks: false after logging "not initialized in %s" / "not started in %s" (not
    // while the library unloads).
    bool initializationCheck(const char* callName);
    bool startedCheck(const char* callName);
    // Both checks in order (the second only when the call needs a started engine): SONVEK_RESULT_OK
    // or the code of the first that fails.
    int stateCheck(const char* callName, bool needsStarted = true);

    // A queued call: its task runs on "apiCallQ" and reaches the engine when there is one. A task the
    // queue refuses is destroyed with its copies, and the caller hears failure rather than waiting
    // for an event that cannot come.
    int queueEngineCall(const char* name, std::function<void(Engine*)> op);
    int queueEngineCall(const char* name, std::function<void(Engine*)> op, int flags);

    // A host's text as the task's own copy; null reads as empty.
    inline std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }

    // A queued call's copy of the host's bytes until the engine takes it. The queue may copy or drop
    // the task; whichever copy of it goes last frees the bytes unless the engine has taken them.
    // No bytes (null, or a size of 0) hold nothing and hand over null.
    class OwnedBytes
    {
    public:
        OwnedBytes(const uint8_t* src, size_t size)
            : _bytes((src != nullptr && size != 0) ? new uint8_t[size] : nullptr)
        {
            if (_bytes != nullptr)
            {
                std::memcpy(_bytes, src, size);
            }
        }
        ~OwnedBytes() { delete[] _bytes; }
        OwnedBytes(const OwnedBytes&) = delete;
        OwnedBytes& operator=(const OwnedBytes&) = delete;

        uint8_t* take()
        {
            uint8_t* b = _bytes;
            _bytes = nullptr;
            return b;
        }

    private:
        uint8_t* _bytes;
    };
}
