#include "LoadableModule.h"

#include "ILogger.h"
#include "Log.h"
#include "NeverDestroyed.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{
const char* const TAG = "Lm";
const char* const ENTRY_SYMBOL = "SonvekLM_XVT";
constexpr size_t MODULE_VT_MIN_SIZE = 512;
constexpr size_t MAX_LOG_BUFFER_SIZE = 32768;

// Modules may log from any thread and share the one formatting buffer. The process logger's lock
// is taken inside this one, never the other way round.
std::mutex g_loggingLock;
char g_loggingBuff[MAX_LOG_BUFFER_SIZE + 1];    // guarded by g_loggingLock

struct KeptLibrary_t
{
    std::string file;
    void* handle;
};

// The module libraries let go, oldest first. Never destroyed: an engine left running at the process's
// end may still let one go.
struct KeptLibraries_t
{
    std::mutex lock;                            // guards libraries; never held across a loader call
    std::vector<KeptLibrary_t> libraries;
};

KeptLibraries_t& kept()
{
    static NeverDestroyed<KeptLibraries_t> k;
    return k.object;
}

void* takeKept(const std::string& file)
{
    KeptLibraries_t& k = kept();
    std::lock_guard<std::mutex> g(k.lock);
    for (auto it = k.libraries.begin(); it != k.libraries.end(); ++it)
    {
        if (it->file == file)
        {
            void* handle = it->handle;
            k.libraries.erase(it);
            return handle;
        }
    }
    return nullptr;
}

// Closes the oldest libraries let go until at most `keep` remain.
void closeKeptBeyond(size_t keep)
{
    std::vector<void*> closing;
    {
        KeptLibraries_t& k = kept();
        std::lock_guard<std::mutex> g(k.lock);
        while (k.libraries.size() > keep)
        {
            closing.push_back(k.libraries.front().handle);
            k.libraries.erase(k.libraries.begin());
        }
        // The list lives in the library's own storage and is never destroyed: emptied, it gives its
        // block back, so an unloaded library leaves none behind.
        if (k.libraries.empty())
        {
            std::vector<KeptLibrary_t>().swap(k.libraries);
        }
    }
    for (void* handle : closing)
        dlclose(handle);
}
}

LoadableModule::LoadableModule()
{
    memset(&_engineVt, 0, sizeof(_engineVt));
    _em.clear();
}

LoadableModule::~LoadableModule()
{
    unload();
}

bool LoadableModule::load()
{
    if (_dlHandle != nullptr)
        unload();

    PFN_EXVT entry = nullptr;
    _dlHandle = takeKept(_em.file);
    if (_dlHandle == nullptr)
    {
        // The loader's lock is taken here anyway: room is made among the libraries kept.
        closeKeptBeyond(KEPT_LIBRARIES - 1);
        _dlHandle = dlopen(_em.file.c_str(), RTLD_LAZY);
    }
    if (_dlHandle == nullptr)
    {
        LOG_F(TAG, "dlopen('%s') failed, errno=%d", _em.file.c_str(), errno);
    }
    else if ((entry = reinterpret_cast<PFN_EXVT>(dlsym(_dlHandle, ENTRY_SYMBOL))) == nullptr)
    {
        LOG_F(TAG, "cannot load symbol '%s', errno=%d", ENTRY_SYMBOL, errno);
    }
    else
    {
        _engineVt.vtSize = sizeof(EngineVT_t);
        _engineVt.pfnLogger = evt_Logger;
        _moduleVt.ensureSufficientSpaceExists(MODULE_VT_MIN_SIZE);
        // A module that writes a shorter table than its reader expects leaves null entries, not
        // leftovers.
        memset(_moduleVt.getBuffer(), 0, _moduleVt.getByteCapacity());
        if (entry(&_engineVt, _moduleVt.getBuffer(), _moduleVt.getByteCapacity()) == 0)
            return true;
        LOG_F(TAG, "%s() failed in '%s'", ENTRY_SYMBOL, _em.file.c_str());
    }

    // A library that cannot be used is not kept: it is closed here, beside the open.
    if (_dlHandle != nullptr)
    {
        dlclose(_dlHandle);
        _dlHandle = nullptr;
    }
    _moduleDescriptor = nullptr;
    return false;
}

void LoadableModule::unload()
{
    if (_dlHandle != nullptr)
    {
        KeptLibraries_t& k = kept();
        std::lock_guard<std::mutex> g(k.lock);
        k.libraries.push_back(KeptLibrary_t{_em.file, _dlHandle});
        _dlHandle = nullptr;
    }
    _moduleDescriptor = nullptr;
}

void LoadableModule::closeKeptLibraries()
{
    closeKeptBeyond(0);
}

size_t LoadableModule::keptLibraryCount()
{
    KeptLibraries_t& k = kept();
    std::lock_guard<std::mutex> g(k.lock);
    return k.libraries.size();
}

void evt_Logger(int level, const char* tag, const char* format, ...)
{
    // Module levels: 2 and 4 are debug, 3 is info, anything else is an error.
    const ILogger::Level at = (level == 2 || level == 4) ? ILogger::debug
                              : (level == 3)             ? ILogger::info
                                                         : ILogger::error;
    if (!LOG_ENABLED(at))
        return;

    std::lock_guard<std::mutex> g(g_loggingLock);

    g_loggingBuff[0] = 0;
    if (format != nullptr)
    {
        va_list args;
        va_start(args, format);
        vsnprintf(g_loggingBuff, MAX_LOG_BUFFER_SIZE, format, args);
        va_end(args);
    }
    if (tag == nullptr)
        tag = "";

    switch (at)
    {
        case ILogger::debug:
            LOG_D(tag, "%s", g_loggingBuff);
            break;
        case ILogger::info:
            LOG_I(tag, "%s", g_loggingBuff);
            break;
        default:
            LOG_E(tag, "%s", g_loggingBuff);
            break;
    }
}
