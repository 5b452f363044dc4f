#pragma once

#include "ILogger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#define SV_CAPTURE_LINE(lvl)             \
    do                                   \
    {                                    \
        va_list a;                       \
        va_start(a, format);             \
        add(lvl, tag, format, a);        \
        va_end(a);                       \
    } while (0)

// The one logger fake of the tests. It publishes itself as the process logger for its lifetime
// (restoring the one it replaced) and keeps every line whole, however long, with its level and tag.
// It records whatever it is handed: the level set here is only what the code under test reads
// through proceedAtLevel, so a test of that code's own level check is not hidden by the fake.
class CapturingLogger : public ILogger
{
public:
    struct Line
    {
        Level level;
        std::string tag;
        std::string text;
        int64_t ms = 0;             // since the logger was made
    };

    explicit CapturingLogger(Level max = debug) : _previous(g_logger), _born(std::chrono::steady_clock::now())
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

    // A copy, so a test can read it while other threads still log.
    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> g(_m);
        return _lines;
    }

    std::vector<std::string> texts(Level level)
    {
        std::lock_guard<std::mutex> g(_m);
        std::vector<std::string> out;
        for (const auto& l : _lines)
            if (l.level == level)
                out.push_back(l.text);
        return out;
    }

    // Lines whose text holds the needle, at any level.
    size_t count(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(_m);
        return countLocked(needle);
    }

    // Lines at one level whose text holds the needle.
    size_t count(Level level, const std::string& needle)
    {
        std::lock_guard<std::mutex> g(_m);
        size_t n = 0;
        for (const auto& l : _lines)
            n += (l.level == level && l.text.find(needle) != std::string::npos);
        return n;
    }

    // Lines at one level, under exactly this tag, whose text holds the needle.
    size_t count(Level level, const std::string& tag, const std::string& needle)
    {
        std::lock_guard<std::mutex> g(_m);
        size_t n = 0;
        for (const auto& l : _lines)
            n += (l.level == level && l.tag == tag && l.text.find(needle) != std::string::npos);
        return n;
    }

    // The last n lines as text, one per line with its time in milliseconds, to show with a failure.
    std::string tail(size_t n = 150)
    {
        std::lock_guard<std::mutex> g(_m);
        std::string out;
        for (size_t i = _lines.size() > n ? _lines.size() - n : 0; i < _lines.size(); i++)
            out += std::to_string(_lines[i].ms) + " " + _lines[i].tag + ": " + _lines[i].text + "\n";
        return out;
    }

    bool contains(const std::string& needle) { return count(needle) > 0; }
    bool contains(Level level, const std::string& needle) { return count(level, needle) > 0; }

    // Lines whose tag or text holds the needle.
    size_t countInTagOrText(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(_m);
        size_t n = 0;
        for (const auto& l : _lines)
            n += (l.tag.find(needle) != std::string::npos || l.text.find(needle) != std::string::npos);
        return n;
    }

    // True once `times` lines holding the needle have been logged; false when the time runs out.
    bool waitFor(const std::string& needle, int timeoutMs, size_t times = 1)
    {
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                            [&] { return countLocked(needle) >= times; });
    }

    // True once a line at this level holding the needle has been logged.
    bool waitFor(Level level, const std::string& needle, int timeoutMs)
    {
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& l : _lines)
                if (l.level == level && l.text.find(needle) != std::string::npos)
                    return true;
            return false;
        });
    }

    // Also writes every line to stderr at once, as "L/tag: text": a child process about to die by a
    // signal leaves its parent the lines it logged.
    void echoToStderr() { _echo = true; }

    void clear()
    {
        std::lock_guard<std::mutex> g(_m);
        _lines.clear();
    }

private:
    size_t countLocked(const std::string& needle) const
    {
        size_t n = 0;
        for (const auto& l : _lines)
            n += (l.text.find(needle) != std::string::npos);
        return n;
    }

    void add(Level level, const char* tag, const char* format, va_list a)
    {
        va_list copy;
        va_copy(copy, a);
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0)
            vsnprintf(&text[0], text.size() + 1, format, a);
        if (_echo)
        {
            static const char LETTERS[] = "FEWID";
            fprintf(stderr, "%c/%s: %s\n", LETTERS[level], tag ? tag : "", text.c_str());
            fflush(stderr);
        }
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _born).count();
        std::lock_guard<std::mutex> g(_m);
        _lines.push_back(Line{level, tag ? tag : "", std::move(text), ms});
        _cv.notify_all();
    }

    ILogger* _previous;                 // borrowed: restored as the process logger on destruction
    const std::chrono::steady_clock::time_point _born;
    std::mutex _m;                      // guards _lines while other threads may log
    std::condition_variable _cv;        // signalled on every line, for waitFor
    std::vector<Line> _lines;
    std::atomic<bool> _echo{false};
};

#undef SV_CAPTURE_LINE
