/*
 * Formats log calls into a list held in memory, which tests query or wait on from other threads.
 * The five level methods pass their arguments to add(), which appends a line under _m and wakes
 * the waiters; lines(), count() and waitFor() take the same mutex. The list is not cleared, so
 * counts cover the logger's whole life.
 */
#pragma once

#include "ILogger.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// A synchronous logger for tests: keeps every formatted line and lets a test wait for one.
class RecordingLogger : public ILogger
{
public:
    struct Line
    {
        Level level;
        std::string tag;
        std::string text;
    };

    RecordingLogger() { setMaxLevel(debug); }

    void d(const char* tag, const char* format, ...) override
    {
        va_list a;
        va_start(a, format);
        add(debug, tag, format, a);
        va_end(a);
    }
    void i(const char* tag, const char* format, ...) override
    {
        va_list a;
        va_start(a, format);
        add(info, tag, format, a);
        va_end(a);
    }
    void w(const char* tag, const char* format, ...) override
    {
        va_list a;
        va_start(a, format);
        add(warning, tag, format, a);
        va_end(a);
    }
    void e(const char* tag, const char* format, ...) override
    {
        va_list a;
        va_start(a, format);
        add(error, tag, format, a);
        va_end(a);
    }
    void f(const char* tag, const char* format, ...) override
    {
        va_list a;
        va_start(a, format);
        add(fatal, tag, format, a);
        va_end(a);
    }

    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> g(_m);
        return _lines;
    }

    std::vector<std::string> texts(Level level)
    {
        std::vector<std::string> out;
        // lines() locks _m itself and hands back a copy; holding _m here as well would deadlock.
        for (const auto& l : lines())
        {
            if (l.level == level)
            {
                out.push_back(l.text);
            }
        }
        return out;
    }

    size_t count(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(_m);
        size_t n = 0;
        for (const auto& l : _lines)
        {
            // Counts lines, not occurrences: one line holding needle twice adds 1.
            n += (l.text.find(needle) != std::string::npos);
        }
        return n;
    }

    // True once `times` lines containing needle have been logged.
    bool waitFor(const std::string& needle, int timeoutMs, size_t times = 1)
    {
        std::unique_lock<std::mutex> g(_m);
        // The condition is tested before the first wait, so earlier lines count too: with one
        // match already logged and times = 2, one more is enough. The wait releases _m, which lets
        // add() in.
        return _cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const auto& l : _lines)
            {
                n += (l.text.find(needle) != std::string::npos);
            }
            return n >= times;
        });
    }

private:
    void add(Level level, const char* tag, const char* format, va_list a)
    {
        if (!proceedAtLevel(level))
        {
            return;
        }
        char buf[4096];
        // Longer text is cut to 4095 characters plus the terminating zero, so a needle beyond that
        // is not found.
        vsnprintf(buf, sizeof(buf), format, a);
        std::lock_guard<std::mutex> g(_m);
        _lines.push_back(Line{level, tag ? tag : "", buf});
        // Waiters may look for different needles, so all of them must recheck.
        _cv.notify_all();
    }

    std::mutex _m;                      // guards _lines
    std::condition_variable _cv;
    std::vector<Line> _lines;
};

// Publishes a logger in g_logger for one scope and restores the previous one.
class ScopedGlobalLogger
{
public:
    // _previous is read before the body overwrites g_logger. The logger is not owned and must
    // outlive the scope; nested scopes have to end in reverse order.
    explicit ScopedGlobalLogger(ILogger* logger) : _previous(g_logger) { g_logger = logger; }
    ~ScopedGlobalLogger() { g_logger = _previous; }

private:
    ILogger* _previous;
};
