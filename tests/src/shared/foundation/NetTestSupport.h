#pragma once

#include <sched.h>
#include <sys/mount.h>

#include "ILogger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs body on a thread of its own inside fresh namespaces, so a test can shape interfaces or the
// hosts file without touching the rest of the suite. Threads and child processes that body starts
// inherit the namespaces. False when the namespaces cannot be made here (the test then skips).
template <typename F>
bool runInPrivateNamespaces(int cloneFlags, const std::string& hostsFile, F body)
{
    bool made = false;
    std::thread t([&] {
        if (unshare(cloneFlags) != 0)
            return;
        if (cloneFlags & CLONE_NEWNS)
        {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return;
            if (!hostsFile.empty() && mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
                return;
        }
        made = true;
        body();
    });
    t.join();
    return made;
}

// Runs a shell command and returns its standard output.
inline std::string commandOutput(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

#define SV_CAPTURE_LINE(lvl)                      \
    do                                   \
    {                                    \
        va_list a;                       \
        va_start(a, format);             \
        add(lvl, tag, format, a);        \
        va_end(a);                       \
    } while (0)

// Publishes itself as the process logger for its lifetime and keeps every line whole, however
// long, with its level and tag.
class CapturingLogger : public ILogger
{
public:
    struct Line
    {
        Level level;
        std::string tag;
        std::string text;
    };

    explicit CapturingLogger(Level max) : _previous(g_logger)
    {
        setMaxLevel(max);
        g_logger = this;
    }
    ~CapturingLogger() override { g_logger = _previous; }

    void d(const char* tag, const char* format, ...) override { SV_CAPTURE_LINE(debug); }
    void i(const char* tag, const char* format, ...) override { SV_CAPTURE_LINE(info); }
    void w(const char* tag, const char* format, ...) override { SV_CAPTURE_LINE(warning); }
    void e(const char* tag, const char* format, ...) override { SV_CAPTURE_LINE(error); }
    void f(const char* tag, const char* format, ...) override { SV_CAPTURE_LINE(fatal); }

    size_t count(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(_m);
        size_t n = 0;
        for (const auto& l : lines)
            n += (l.text.find(needle) != std::string::npos);
        return n;
    }

    std::vector<Line> lines;

private:
    void add(Level level, const char* tag, const char* format, va_list a)
    {
        va_list copy;
        va_copy(copy, a);
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(static_cast<size_t>(n), '\0');
        vsnprintf(&text[0], text.size() + 1, format, a);
        std::lock_guard<std::mutex> g(_m);
        lines.push_back(Line{level, tag, text});
    }

    ILogger* _previous;
    std::mutex _m;                      // guards lines while other threads may log
};

#undef SV_CAPTURE_LINE
