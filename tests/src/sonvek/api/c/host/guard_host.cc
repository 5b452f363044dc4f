// A plain C++ host of the bridge service library that keeps its engine in a static guard object, as
// hosts written in C++ do: the guard starts the engine, and its destructor (which runs as the process
// ends, after main returns) stops the engine, waits for the stopped event and shuts it down. It sees
// only the public C headers.
//
//   guard_host <policy-file> <identity-file> <temp-dir>
//
// The destructor writes "guard_host: stop <rc>, stopped event after <ms> ms, shutdown <rc>" (-1 ms:
// no event came within 10 s). Status 0 once main has returned; 2 bad arguments or files, 1 a call that
// answered otherwise than expected.

#include "SonvekInterface.h"
#include "host_files.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{
    std::mutex g_lock;
    std::condition_variable g_changed;
    bool g_started = false;
    bool g_stopped = false;

    void onStarted(const char*)
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_started = true;
        g_changed.notify_all();
    }

    void onStopped(const char*)
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_stopped = true;
        g_changed.notify_all();
    }

    class EngineGuard
    {
    public:
        bool begin(const char* policy, const char* identity, const char* tempDir)
        {
            SonvekEvents_t events;
            std::memset(&events, 0, sizeof events);
            events.PFN_SONVEK_ENGINE_STARTED = onStarted;
            events.PFN_SONVEK_ENGINE_STOPPED = onStopped;
            if (sonvekRegisterEventCallbacks(&events) != SONVEK_RESULT_OK ||
                sonvekInitialize(policy, identity, tempDir) != SONVEK_RESULT_OK)
            {
                return false;
            }
            _begun = true;
            if (sonvekStart() != SONVEK_RESULT_OK)
            {
                return false;
            }
            std::unique_lock<std::mutex> g(g_lock);
            return g_changed.wait_for(g, std::chrono::seconds(30), [] { return g_started; });
        }

        ~EngineGuard()
        {
            if (!_begun)
            {
                return;
            }
            const auto asked = std::chrono::steady_clock::now();
            const int stopRc = sonvekStop();
            long long after = -1;
            {
                std::unique_lock<std::mutex> g(g_lock);
                if (stopRc == SONVEK_RESULT_OK &&
                    g_changed.wait_for(g, std::chrono::seconds(10), [] { return g_stopped; }))
                {
                    after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  asked)
                                .count();
                }
            }
            const int shutdownRc = sonvekShutdown();
            std::fprintf(stderr, "guard_host: stop %d, stopped event after %lld ms, shutdown %d\n", stopRc, after,
                         shutdownRc);
        }

    private:
        bool _begun = false;
    };

    EngineGuard g_guard;
}

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "guard_host: usage: guard_host <policy-file> <identity-file> <temp-dir>\n");
        return 2;
    }
    char* policy = readFile(argv[1]);
    char* identity = readFile(argv[2]);
    if (policy == nullptr || identity == nullptr)
    {
        std::fprintf(stderr, "guard_host: cannot read the policy or the identity\n");
        return 2;
    }
    const bool begun = g_guard.begin(policy, identity, argv[3]);
    std::free(policy);
    std::free(identity);
    if (!begun)
    {
        std::fprintf(stderr, "guard_host: the engine did not start\n");
        return 1;
    }
    std::fprintf(stderr, "guard_host: main returns with the engine running\n");
    return 0;
}
