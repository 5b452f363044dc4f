/*
 * Names and marks the calling thread and ends or traps the process on request. The mark lives in
 * thread-local storage, so it needs no lock and concerns only the thread that set it.
 */
#include "Platform.h"

#include <pthread.h>
#include <signal.h>
#include <cstdlib>
#include <cstring>

bool g_debugBreakOnAbort = false;

namespace
{
    // Starts false on each new thread and is not inherited from the thread that created it.
    thread_local bool t_libraryThread = false;
}

extern "C" void PlatformMarkLibraryThread()
{
    t_libraryThread = true;
}

extern "C" bool PlatformOnLibraryThread()
{
    return t_libraryThread;
}

extern "C" void PlatformSetThreadName(const char* nm)
{
    // Linux refuses names longer than 15 characters outright, so cut them here.
    char name[16];
    memset(name, 0, sizeof(name));
    if (nm != nullptr)
    {
        strncpy(name, nm, sizeof(name) - 1);
    }
    pthread_setname_np(pthread_self(), name);
}

extern "C" void PlatformGetThreadName(char* buff, size_t buffSize)
{
    if (buff == nullptr || buffSize == 0)
    {
        return;
    }
    memset(buff, 0, buffSize);
    char name[16];
    memset(name, 0, sizeof(name));
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0)
    {
        return;
    }
    // The last byte stays zero from the memset: with buffSize 4, audio is returned as aud.
    strncpy(buff, name, buffSize - 1);
}

extern "C" void PlatformAbort()
{
    if (g_debugBreakOnAbort)
    {
        raise(SIGTRAP);
        // Reached when a debugger passes over the trap, so callers may continue after this call.
        return;
    }
    abort();
}
