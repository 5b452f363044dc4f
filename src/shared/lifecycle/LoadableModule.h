#pragma once

#include "ConfigurationObjectsPolicy.h"
#include "SmartBuffer.h"
#include "SonvekLm.h"

#include <sys/types.h>
#include <time.h>

// One module library loaded at run time: opens it, exchanges tables with its entry and lets it go
// again. No lock of its own: the owner drives it from one queue.
//
// A library let go stays mapped, and the next load of the same file takes it up again while the file
// is still the one that was opened; a file replaced since (renamed over, or overwritten in place) is
// opened afresh, the library kept for it closed first, as the loader would answer a new open of the
// same name with that library. A library is opened from a private copy of its file where it can, so
// a file overwritten in place changes nothing this process has mapped. Closing a library needs the
// loader's lock, which a host's dlclose of this library holds while its unload waits for the engine's
// stop, so a stop closes nothing. Libraries are closed only where the loader's lock is taken anyway (a
// load of a replaced file; a load of a file not kept, once KEPT_LIBRARIES are kept, closes the one let
// go longest ago) and by closeKeptLibraries, which the library's own teardown runs.
class LoadableModule
{
public:
    LoadableModule();
    virtual ~LoadableModule();

    LoadableModule(const LoadableModule&) = delete;
    LoadableModule& operator=(const LoadableModule&) = delete;

    // Module libraries let go and kept mapped, at most.
    static constexpr size_t KEPT_LIBRARIES = 16;

    // Opens the library named by the module's file (or takes it up again) and takes its table; false
    // (logged, let go) on any failure.
    virtual bool load();
    // Lets the library go; safe to repeat.
    virtual void unload();

    // Closes every library let go. Only where no unload of this library can be waiting for the
    // caller: the library's own teardown, or a program that loads modules itself.
    static void closeKeptLibraries();
    // The libraries let go and not yet closed.
    static size_t keptLibraryCount();

    // What tells one file from another under the same name: a file replaced by rename is another
    // inode, one overwritten in place (as cp does) keeps its inode but not its size or times.
    struct FileIdentity_t
    {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};

        bool sameFile(const FileIdentity_t& o) const;
    };

    LmVTBase_t* getModuleVt() { return reinterpret_cast<LmVTBase_t*>(_moduleVt.getBuffer()); }
    EngineVT_t* getEngineVt() { return &_engineVt; }
    void setModuleDescriptor(void* d) { _moduleDescriptor = d; }
    void* getModuleDescriptor() { return _moduleDescriptor; }
    ConfigurationObjects::ExternalModule* getEm() { return &_em; }
    void setEm(const ConfigurationObjects::ExternalModule* em) { _em = *em; }

private:
    void* _dlHandle = nullptr;                  // owned: let go by unload()
    int _copyFd = -1;                           // the copy the library was opened from, or -1
    bool _identified = false;                   // _identity is the file's as it was opened
    FileIdentity_t _identity;
    SmartBuffer<unsigned char> _moduleVt;       // the module's table, written by its entry
    EngineVT_t _engineVt;
    void* _moduleDescriptor = nullptr;          // borrowed: the owner frees what it points to
    ConfigurationObjects::ExternalModule _em;
};

// The log function handed to modules: formats the line (cut at 32,767 characters) and writes it to
// the process logger at the level the module's level maps to.
void evt_Logger(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
