#include "LoadableModule.h"

#include "ILogger.h"
#include "Log.h"
#include "NeverDestroyed.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

LoadableModule::FileIdentity_t identityFrom(const struct stat& st)
{
    LoadableModule::FileIdentity_t id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

// The file's identity now; false when it cannot be read by its name.
bool identityOf(const std::string& file, LoadableModule::FileIdentity_t& id)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return false;
    id = identityFrom(st);
    return true;
}

// A library as this file opens it: from a copy of the module's file where it can. The loader then
// maps the copy, which no one else writes, so a module file overwritten in place (as cp does, which
// even takes back the pages a mapping had copied for itself) cannot change the code of a library this
// process has mapped and will still close. The copy is a memory file named after the module's file,
// opened through /proc; where that cannot be done, the file itself is opened.
struct Opened_t
{
    void* handle = nullptr;
    int copyFd = -1;                            // the copy's descriptor, kept with the library
};

std::string copyName(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Whether the loader has a library of that name: one it may not unload stays after its close, and
// would answer a later open of the same name. Read from the loader's list, without opening anything.
bool nameTaken(const std::string& name)
{
    struct Search_t
    {
        const char* name;
        bool found;
    } search{name.c_str(), false};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            Search_t* s = static_cast<Search_t*>(data);
            s->found = s->found || (info->dlpi_name != nullptr && strcmp(info->dlpi_name, s->name) == 0);
            return 0;
        },
        &search);
    return search.found;
}

void closeLibrary(const Opened_t& opened)
{
    dlclose(opened.handle);
    if (opened.copyFd >= 0)
        close(opened.copyFd);
}

// A new memory file holding what fd reads; -1 when it cannot be made.
int copyOf(int fd, const std::string& file)
{
    const int copy = static_cast<int>(syscall(SYS_memfd_create, file.substr(0, 240).c_str(), MFD_CLOEXEC));
    if (copy < 0)
        return -1;
    char buf[65536];
    while (true)
    {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0)
            return copy;
        if (n < 0 && errno == EINTR)
            continue;
        ssize_t done = 0;
        while (n > 0 && done < n)
        {
            const ssize_t w = write(copy, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += w;
        }
        if (n < 0 || done < n)
        {
            close(copy);
            return -1;
        }
    }
}

// Opens the module's file. identity: the file as it was copied; identified false when the file cannot
// be read by its name (the loader looks for such a name on its own search path), so that a later file
// of that name cannot be told from this one.
Opened_t openLibrary(const std::string& file, LoadableModule::FileIdentity_t& identity, bool& identified)
{
    Opened_t opened;
    identified = false;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0)
    {
        identified = true;
        identity = identityFrom(st);
        opened.copyFd = copyOf(fd, file);
    }
    if (fd >= 0)
        close(fd);
    if (opened.copyFd >= 0)
    {
        const std::string name = copyName(opened.copyFd);
        opened.handle = nameTaken(name) ? nullptr : dlopen(name.c_str(), RTLD_LAZY);
        if (opened.handle != nullptr)
            return opened;
        close(opened.copyFd);
        opened.copyFd = -1;
    }
    opened.handle = dlopen(file.c_str(), RTLD_LAZY);
    return opened;
}

struct KeptLibrary_t
{
    std::string file;
    bool identified;
    LoadableModule::FileIdentity_t identity;    // of the file as it was opened
    Opened_t opened;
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

// The library kept for the file, taken up again while the file is still the one that was opened
// (identity: the file as it is now, null when it cannot be read). A library kept for a file replaced
// since is handed back in stale instead, to be closed before the file is opened again.
Opened_t takeKept(const std::string& file, const LoadableModule::FileIdentity_t* identity, Opened_t& stale)
{
    KeptLibraries_t& k = kept();
    std::lock_guard<std::mutex> g(k.lock);
    for (auto it = k.libraries.begin(); it != k.libraries.end(); ++it)
    {
        if (it->file == file)
        {
            const Opened_t opened = it->opened;
            const bool same = it->identified && identity != nullptr && it->identity.sameFile(*identity);
            k.libraries.erase(it);
            if (same)
                return opened;
            stale = opened;
            return Opened_t();
        }
    }
    return Opened_t();
}

// Closes the oldest libraries let go until at most `keep` remain.
void closeKeptBeyond(size_t keep)
{
    std::vector<Opened_t> closing;
    {
        KeptLibraries_t& k = kept();
        std::lock_guard<std::mutex> g(k.lock);
        while (k.libraries.size() > keep)
        {
            closing.push_back(k.libraries.front().opened);
            k.libraries.erase(k.libraries.begin());
        }
        // The list lives in the library's own storage and is never destroyed: emptied, it gives its
        // block back, so an unloaded library leaves none behind.
        if (k.libraries.empty())
        {
            std::vector<KeptLibrary_t>().swap(k.libraries);
        }
    }
    for (const Opened_t& o : closing)
        closeLibrary(o);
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
    FileIdentity_t now;
    const bool readable = identityOf(_em.file, now);
    Opened_t stale;
    const Opened_t taken = takeKept(_em.file, readable ? &now : nullptr, stale);
    if (taken.handle != nullptr)
    {
        _dlHandle = taken.handle;
        _copyFd = taken.copyFd;
        _identified = true;
        _identity = now;
    }
    else
    {
        // The loader's lock is taken here anyway: a library kept for a replaced file is closed before
        // the file is opened again, and room is made among the libraries kept.
        if (stale.handle != nullptr)
            closeLibrary(stale);
        closeKeptBeyond(KEPT_LIBRARIES - 1);
        const Opened_t opened = openLibrary(_em.file, _identity, _identified);
        _dlHandle = opened.handle;
        _copyFd = opened.copyFd;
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
        closeLibrary(Opened_t{_dlHandle, _copyFd});
    _dlHandle = nullptr;
    _copyFd = -1;
    _moduleDescriptor = nullptr;
    return false;
}

void LoadableModule::unload()
{
    if (_dlHandle != nullptr)
    {
        KeptLibraries_t& k = kept();
        std::lock_guard<std::mutex> g(k.lock);
        k.libraries.push_back(KeptLibrary_t{_em.file, _identified, _identity, Opened_t{_dlHandle, _copyFd}});
        _dlHandle = nullptr;
        _copyFd = -1;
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

bool LoadableModule::FileIdentity_t::sameFile(const FileIdentity_t& o) const
{
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
}
