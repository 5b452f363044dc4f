#pragma once

#include <cstddef>

// The platform layer: plain C symbols that the rest of the system calls for what the operating
// system provides. This folder holds the Linux build of the calls that need nothing of ours; the
// platform services that log (process hooks, echo canceller, secret store, trusted roots) are in
// PlatformServices.h, one layer above the logger.

extern bool g_debugBreakOnAbort;

extern "C" {

// Names the calling thread; the kernel keeps at most 15 characters.
void PlatformSetThreadName(const char* nm);

// Marks the calling thread as one the library started itself: called first thing by each of them,
// beside naming it. A thread of the host's never carries the mark, whatever its name.
void PlatformMarkLibraryThread();

// True on a thread that PlatformMarkLibraryThread marked: one the library may wait for when it
// stops, where a host's exit() inside a callback leaves the library running under it.
bool PlatformOnLibraryThread();

// Zeroes buffSize bytes of buff, then copies the calling thread's name into it, terminated.
void PlatformGetThreadName(char* buff, size_t buffSize);

// Traps into a debugger when g_debugBreakOnAbort is set, otherwise aborts the process.
void PlatformAbort();

}
