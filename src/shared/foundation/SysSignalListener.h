#pragma once

#include <atomic>
#include <semaphore.h>
#include <string>
#include <thread>

namespace Sys
{
    typedef void (*PFN_SIGNAL_LISTENER_CALLBACK)(const void* context);

    // Calls back once for each post of a named POSIX semaphore, on its own thread
    // "sigListener:<name>"; owners post the real work to their own queue.
    class SignalListener
    {
    public:
        SignalListener();
        virtual ~SignalListener();

        // Replaces a running listener. Creates the semaphore (owner only) when absent; false when
        // it cannot be opened.
        bool start(const char* name, PFN_SIGNAL_LISTENER_CALLBACK cb, const void* ctx);
        // Joins the thread, closes the semaphore and removes its name. Returns promptly even when
        // another process listening on the same name took the post that wakes this listener.
        void stop();

    private:
        void runListener();

        PFN_SIGNAL_LISTENER_CALLBACK _cb = nullptr;
        const void* _ctx = nullptr;
        std::string _objectName;
        std::thread _slThread;
        std::atomic<bool> _slRunning{false};
        sem_t* _semHandle = nullptr;
    };
}
