#include "LoadableModule.h"

#include "ILogger.h"
#include "LibraryLifecycle.h"
#include "Log.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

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
    _dlHandle = dlopen(_em.file.c_str(), RTLD_LAZY);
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

    unload();
    return false;
}

void LoadableModule::unload()
{
    if (_dlHandle != nullptr)
    {
        // Closed inside the library's own unload, the engine's thread would wait for the loader's
        // lock, which the host's dlclose holds while it waits for that thread: the module stays mapped
        // (a later load of it finds it there).
        if (!LibraryLifecycle::unloading())
        {
            dlclose(_dlHandle);
        }
        _dlHandle = nullptr;
    }
    _moduleDescriptor = nullptr;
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
