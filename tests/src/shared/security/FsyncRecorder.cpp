/*
 * Puts its own fsync in front of the C library's, so calls that reach it are noted and then passed
 * on. start() empties the list and turns recording on, stop() turns it off and returns a copy, and
 * one mutex guards the state they share with fsync.
 */
#include "FsyncRecorder.h"

#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>

namespace
{
    std::mutex g_lock;                                  // guards the three below
    bool g_recording = false;
    std::string g_watched;
    std::vector<FsyncRecorder::Record> g_records;
}

namespace FsyncRecorder
{
    void start(const std::string& watchedPath)
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_records.clear();
        g_watched = watchedPath;
        g_recording = true;
    }

    std::vector<Record> stop()
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_recording = false;
        return g_records;
    }
}

extern "C" int fsync(int fd)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_recording)
        {
            struct stat st;
            struct stat w;
            if (fstat(fd, &st) == 0)
            {
                ino_t watched = (stat(g_watched.c_str(), &w) == 0) ? w.st_ino : 0;
                g_records.push_back({st.st_ino, S_ISDIR(st.st_mode), watched});
            }
        }
    }
    using Fn = int (*)(int);
    // RTLD_NEXT looks past this definition; an ordinary lookup could find it again and recurse.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    return real != nullptr ? real(fd) : -1;
}
