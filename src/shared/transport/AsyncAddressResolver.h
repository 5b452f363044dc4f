#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Resolves one host name on a detached thread of its own, so that a caller can poll for the answer
// with a limit of its choosing and walk away when it passes. The caller and the thread each hold a
// reference; whichever releases last deletes the object.
class AsyncAddressResolver
{
public:
    typedef enum
    {
        rsInProgress = 0,
        rsSuccess = 1,
        rsFail = 2
    } State_t;

    // Keeps copies of the name and of the families to collect, in order of preference.
    AsyncAddressResolver(const char* nm, std::vector<int>* familyOrder);

    // Creates a resolver holding two references (the caller's and its thread's) and starts the
    // thread detached. When maxRunning() lookups are still running (callers walk away from a slow
    // lookup, the system resolver does not), the resolver comes back already failed: the names
    // asked for may come from the network, so their threads must not grow without bound.
    static AsyncAddressResolver* resolve(const char* nm, std::vector<int>* familyOrder);

    // The process-wide bound on lookup threads still running, and what it has refused so far.
    static void setMaxRunning(unsigned limit);
    static unsigned maxRunning();
    static unsigned running();
    static uint64_t refusedCount();
    static constexpr unsigned DEFAULT_MAX_RUNNING = 64;

    // The thread body: collects the addresses, sets the final state, drops the thread's reference.
    static void resolverThread(AsyncAddressResolver* inf);

    // Reads the state; on rsSuccess also copies the addresses into resolvedAddrVec.
    State_t getResult(std::vector<sockaddr_storage>* resolvedAddrVec);

    // Drops the caller's reference.
    void release();

    virtual ~AsyncAddressResolver();
    virtual void addRef();
    virtual void releaseRef();

    AsyncAddressResolver(const AsyncAddressResolver&) = delete;
    AsyncAddressResolver& operator=(const AsyncAddressResolver&) = delete;

    std::string _nm;
    std::vector<sockaddr_storage> _addrVec;     // guarded by _lock
    std::recursive_mutex _lock;                 // guards _addrVec and _state
    State_t _state = rsInProgress;              // guarded by _lock
    std::thread _resolverThread;                // detached once started
    std::atomic<int> _refCount{1};
    std::vector<int> _familyOrder;
};
